#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

class IPacketReceiver;
class IPooledPacket;
class ReferencedBuffer;

// The settings and operations of a datagram socket connection. Settings are
// made by the owner before start and read only by start.
class IDatagramSocketConnection
{
  public:
    // Buffer modes: what the transmit queue holds.
    static constexpr int kModePackets = 0; // IPooledPacket, given back with IPooledObject::release
    static constexpr int kModeBuffers = 1; // ReferencedBuffer, the queue holds its own reference

    struct TxTarget
    {
        std::string address;
        int port = -1;
    };

    IDatagramSocketConnection(const char* name, int bufferMode, IPacketReceiver* receiver, uint64_t cookie);
    virtual ~IDatagramSocketConnection() = default;
    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;

    virtual void setNicName(const std::string& name) { _nicName = name; }
    virtual void setRxAddress(const std::string& address) { _rxAddress = address; }
    virtual void setRxPort(int port) { _rxPort = port; }
    virtual void setTxAddress(const std::string& address) { _txAddress = address; }
    virtual void setTxPort(int port) { _txPort = port; }
    virtual void setTxPriority(int kind) { _txPriority = kind; }
    virtual void setTtl(int ttl) { _ttl = ttl; }
    virtual void setAuxInt(int value) { _auxInt = value; }
    virtual void setTxOffset(uint64_t offset) { _txOffset = offset; }
    virtual void setAuxShort(uint16_t value) { _auxShort = value; }
    virtual uint16_t getAuxShort() { return _auxShort; }
    virtual void setAuxText(const std::string& text) { _auxText = text; }
    virtual std::string getAuxText() { return _auxText; }

    virtual bool start() = 0;
    virtual bool stop() = 0;

    // Callable from any thread. In packet mode the connection always takes
    // ownership of the packet: one it does not queue it gives back at once.
    virtual void sendIfNotEmpty(IPooledPacket* packet) = 0;
    virtual void send(IPooledPacket* packet) = 0;
    // Buffer mode: a queued buffer gets the connection's own reference; the
    // caller keeps and later releases its own.
    virtual void send(ReferencedBuffer* buffer) = 0;
    virtual bool isTxQueueEmpty() = 0;

    virtual int getAuxHandle() { return -1; }
    virtual void setTxEnabled(bool enabled) { _txEnabled = enabled; }
    virtual void setRxEnabled(bool enabled) { _rxEnabled = enabled; }
    virtual std::string describe();
    virtual int getRxSocket() { return -1; }
    virtual int getTxSocket() { return -1; }
    virtual void addAdditionalTx(const std::string& address, int port);
    virtual void getAdditionalTx(std::vector<TxTarget>& out);
    virtual bool hasTxAddress(const char* address);

    const std::string& getName() const { return _name; }
    int getAuxInt() const { return _auxInt; }

  protected:
    struct AdditionalTx
    {
        std::string address;
        int port = -1;
        sockaddr_storage resolved{};
        int resolvedLength = 0;
    };

    // Owned by the owner's thread; read by the event loop only while running.
    std::string _tag;
    uint16_t _auxShort = 0;
    std::string _auxText;
    std::string _name;
    int _bufferMode;
    IPacketReceiver* _receiver;
    uint64_t _cookie;
    std::string _nicName;
    std::string _rxAddress;
    std::string _txAddress;
    int _rxPort = -1;
    int _txPort = -1;
    int _auxInt = 30;
    int _txPriority = 3;
    int _ttl = -1;
    uint64_t _txOffset = 0;
    std::vector<AdditionalTx> _additionalTx;
    bool _txEnabled = true;
    bool _rxEnabled = true;
};
