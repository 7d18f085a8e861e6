/*
 * Keeps a connection's addressing as text: one main transmit target plus a list of further ones,
 * which the methods here extend, copy out and search.
 */
#include "shared/IDatagramSocketConnection.h"

IDatagramSocketConnection::IDatagramSocketConnection(const char* name, int bufferMode, IPacketReceiver* receiver,
                                                     uint64_t cookie)
    : _name(name != nullptr ? name : "?"), _bufferMode(bufferMode), _receiver(receiver), _cookie(cookie)
{
    // Set in the body because _tag is declared before _name, so an initializer would read _name
    // before it is constructed.
    _tag = "dgs." + _name;
}

std::string IDatagramSocketConnection::describe()
{
    return _rxAddress + ":" + std::to_string(_rxPort) + "/" + _txAddress + ":" + std::to_string(_txPort);
}

void IDatagramSocketConnection::addAdditionalTx(const std::string& address, int port)
{
    AdditionalTx entry;
    entry.address = address;
    entry.port = port;
    _additionalTx.push_back(entry);
}

void IDatagramSocketConnection::getAdditionalTx(std::vector<TxTarget>& out)
{
    out.clear();
    for (const AdditionalTx& entry : _additionalTx)
        out.push_back(TxTarget{entry.address, entry.port});
}

// Compares address text exactly and ignores ports, so another spelling of the same address does
// not match.
bool IDatagramSocketConnection::hasTxAddress(const char* address)
{
    // Without this test an empty address would match a _txAddress that was not set.
    if (address == nullptr || address[0] == '\0')
        return false;
    if (_txAddress == address)
        return true;
    for (const AdditionalTx& entry : _additionalTx)
    {
        if (entry.address == address)
            return true;
    }
    return false;
}
