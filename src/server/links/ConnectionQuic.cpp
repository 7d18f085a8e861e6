#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/x509.h>

#include "server/links/Connection.h"
#include "shared/Certificates.h"
#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"

namespace
{
constexpr const char* kTag = "Connection";
} // namespace

void Connection::setKeyingMaterial(const uint8_t* material, size_t length)
{
    std::memset(_keyingMaterial, 0, sizeof(_keyingMaterial));
    if (material != nullptr)
        std::memcpy(_keyingMaterial, material, std::min(length, sizeof(_keyingMaterial)));
}

void Connection::attachQuicConnection(QuicSession* session, event_base* base)
{
    _quicSession = RefPtr<QuicSession>(session);
    _eventBase = base;
    _transportProtocol = tpQuic;
    _socketFamily = session->remoteFamily();
    // From here the session hands over what it received so far.
    session->setSink(this);
}

void Connection::writeQuic(ReferencedBuffer* frame)
{
    // The session takes the frame whole; the output limit was applied by the
    // caller, in whole frames, as on TLS links.
    const SmartBuffer<unsigned char>& bytes = frame->payload();
    if (!_quicSession->queueFrame(bytes.data(), bytes.size(), false, 0))
        CV_LOGD(kTag, "{%p} QUIC write after the connection ended", this);
}

void Connection::stopQuic()
{
    if (_quicSession == nullptr)
        return;
    RefPtr<QuicSession> session = std::move(_quicSession);
    _quicSession = nullptr;
    session->setSink(nullptr);
    // An accepted connection ends through its listener, which owns it; a
    // dialled one owns its socket and goes now.
    session->close();
    if (_type == ctPeerOutbound)
        session->shutdown();
}

void Connection::checkQuicHandshake(QuicSession& session)
{
    setKeyingMaterial(session.keyingMaterial(), kQuicKeyingMaterialLength);
    const std::string address = session.remoteAddressText();
    ConfigurationObjects::CertificateDescriptor description;
    bool described = false;
    const std::vector<std::vector<uint8_t>> chain = session.farEndCertificates();
    if (!chain.empty())
    {
        const unsigned char* cursor = chain.front().data();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(chain.front().size()));
        if (certificate != nullptr)
        {
            described = Crypto::fillCertificateDescriptor(certificate, description);
            X509_free(certificate);
        }
    }
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        _address = address;
        _farEndCertificate = described ? description : ConfigurationObjects::CertificateDescriptor();
        _hasFarEndCertificate = described;
    }
    _linkUp = true;
    CV_LOGD(kTag, "{%p} QUIC handshake complete id=%lu peer=%s", this, static_cast<unsigned long>(_id),
            address.c_str());
    if (_type == ctPeerOutbound)
        _server->onOutboundPeerConnectionEstablished(_id);
}

void Connection::onQuicHandshakeDone(QuicSession& session)
{
    checkQuicHandshake(session);
}

bool Connection::onQuicStreamBytes(QuicSession&, const uint8_t* bytes, size_t count)
{
    if (!_running)
        return false;
    return feedReceivedBytes(bytes, count);
}

void Connection::onQuicSessionEnded(QuicSession&)
{
    if (_running)
        close();
}
