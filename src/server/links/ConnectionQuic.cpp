/*
 * Runs a link's frames over a QUIC session, whether the session was accepted elsewhere and
 * attached or is dialled here. A dial goes from connectQuic through the asynchronous name lookup
 * to dialQuic, and the session then calls back with the handshake, received bytes and its end.
 * Received bytes go to the same frame parser that the other transports use. The session pointer is
 * shared under _quicLock, while the far end's address and certificate are kept under _setsLock.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <event2/event.h>
#include <openssl/x509.h>

#include "config/TransportSettings.h"
#include "server/links/Connection.h"
#include "server/links/IConnectionOwner.h"
#include "shared/Certificates.h"
#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"

namespace
{
constexpr const char* kTag = "Connection";
} // namespace

// The link's fields are filled in before setSink, because the session may call back into the link
// from that point.
void Connection::attachQuicConnection(QuicSession* session, event_base* base)
{
    {
        std::lock_guard<std::mutex> guard(_quicLock);
        _quicSession = RefPtr<QuicSession>(session);
    }
    _eventBase = base;
    _transportProtocol = tpQuic;
    _socketFamily = session->remoteFamily();
    // From here the session hands over what it received so far.
    session->setSink(this);
}

// Returns a counted reference, so the session outlives a stopQuic that clears the field meanwhile.
RefPtr<QuicSession> Connection::quicSession()
{
    std::lock_guard<std::mutex> guard(_quicLock);
    return _quicSession;
}

void Connection::writeQuic(QuicSession* session, ReferencedBuffer* frame)
{
    // The session takes the frame whole; the output limit was applied by the
    // caller, in whole frames, as on TLS links.
    const SmartBuffer<unsigned char>& bytes = frame->payload();
    // A refused frame is dropped with only a log line; the caller isn't told.
    if (!session->queueFrame(bytes.data(), bytes.size(), false, 0))
        CV_LOGD(kTag, "{%p} QUIC write after the connection ended", this);
}

void Connection::stopQuic()
{
    RefPtr<QuicSession> session;
    {
        std::lock_guard<std::mutex> guard(_quicLock);
        // Taken out under the lock but used after it, so session calls never run with _quicLock
        // held. The field ends up null, which makes a second stop return early.
        session = std::move(_quicSession);
        _quicSession = nullptr;
    }
    if (session == nullptr)
        return;
    // Detached before the close, so that ending the session here isn't reported back to this link.
    session->setSink(nullptr);
    // An accepted connection ends through its listener, which owns it; a
    // dialled one owns its socket and goes now.
    session->close();
    if (_type == ctPeerOutbound)
        session->shutdown();
}

// The link's own settings win over the server's; null means neither has any, which connectQuic
// refuses.
const QuicTlsSettings* Connection::quicClientSettings()
{
    return _quicClientSettings ? _quicClientSettings.get() : _server->getQuicClientSettings();
}

// True means only that the lookup started. A later failure to resolve or dial ends the link
// through close().
bool Connection::connectQuic()
{
    const QuicTlsSettings* settings = quicClientSettings();
    if (settings == nullptr)
    {
        CV_LOGE(kTag, "{%p} QUIC not available for outbound to %s:%d", this, getRemoteHost().c_str(), getRemotePort());
        return false;
    }
    if (_eventBase == nullptr)
    {
        CV_LOGE(kTag, "{%p} missing SSL_CTX or event_base for QUIC outbound", this);
        return false;
    }
    // A re-dialled link starts clean: nothing of the last session is left.
    stopQuic();
    _linkUp = false;
    setKeyingMaterial(nullptr, 0);
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        _farEndCertificate.reset();
    }
    // Drops any partial frame, which would otherwise be joined to the new session's first bytes.
    _parser.reset();
    // Set before the lookup, since its poll may dial on the loop's thread before this method
    // returns.
    _running = true;
    const std::string host = getRemoteHost();
    if (!resolveThenDial(host))
    {
        CV_LOGE(kTag, "{%p} QUIC resolve failed for '%s'", this, host.c_str());
        _running = false;
        return false;
    }
    return true;
}

void Connection::dialQuic(const sockaddr_storage& resolved)
{
    sockaddr_storage address = resolved;
    const int port = getRemotePort();
    // The lookup asks for AF_INET only, so the IPv4 layout fits; port 4433 (0x1151) is stored as
    // bytes 11 51.
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
    std::string error;
    const std::string host = getRemoteHost();
    const std::string sni = getSni();
    // With no SNI set, the host name that was dialled is used as the server name.
    const std::string serverName = sni.empty() ? host : sni;
    RefPtr<QuicSession> session =
        QuicSession::dial(*quicClientSettings(), _eventBase, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in),
                          serverName, _server->getTcpTxOptions().ttl, this, error);
    if (session == nullptr)
    {
        CV_LOGE(kTag, "{%p} %s to %s:%d", this, error.c_str(), host.c_str(), port);
        close();
        return;
    }
    _socketFamily = AF_INET;
    // No stop can come meanwhile: stop waits for the poll that runs this.
    std::lock_guard<std::mutex> guard(_quicLock);
    _quicSession = session;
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
        // d2i_X509 advances the pointer it is given, hence a separate cursor.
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
        // Null when the chain is empty or its first certificate can't be parsed or described,
        // replacing any earlier description.
        _farEndCertificate.reset(described ? new ConfigurationObjects::CertificateDescriptor(description) : nullptr);
    }
    // Raised after the keying material, address and certificate are stored, as the server's
    // callback below may read them.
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
    // Bytes arriving once the link has stopped running never reach the parser.
    if (!_running)
        return false;
    return feedReceivedBytes(bytes, count);
}

void Connection::onQuicSessionEnded(QuicSession&)
{
    if (_running)
        close();
}
