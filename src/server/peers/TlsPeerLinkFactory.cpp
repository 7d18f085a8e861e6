/*
 * Builds one outbound link from a peer entry: it settles the certificate, prepares a TLS context
 * and, for QUIC, client settings, then creates the Connection and copies the peer's dialling
 * options onto it. The link is returned marked down with a first dial time set; nothing is dialled
 * here. A step that fails logs an error and yields null.
 */
#include "server/peers/TlsPeerLinkFactory.h"

#include <string>

#include "config/CorvaneServer.h"
#include "server/links/Connection.h"
#include "server/links/LinkTable.h"
#include "server/peers/PeerRules.h"
#include "server/tls/ServerTls.h"
#include "shared/Certificates.h"
#include "shared/ILogger.h"
#include "shared/TlsContexts.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";
constexpr const char* kWebSocketSubprotocol = "tvs-corvane-v1";

} // namespace

// The peer is changed in place: a missing certificate or websocket path is filled in, and the
// caller sees the result.
RefPtr<IConnection> TlsPeerLinkFactory::createOutboundPeerLink(ConfigurationObjects::CorvanePeer& peer)
{
    // Certificate and key are replaced as a pair. A peer with a certificate but no key gets both
    // from the server, since half of each would not match.
    if (peer.certificate.certificate.empty() || peer.certificate.key.empty())
    {
        peer.certificate.certificate = _configuration.certificate.certificate;
        peer.certificate.key = _configuration.certificate.key;
    }
    // These point into the peer's own strings, so peer.id and peer.host.address must not be
    // modified while the function runs.
    const char* id = peer.id.c_str();
    const char* address = peer.host.address.c_str();
    SSL_CTX* context = Crypto::createSslCtx(_tls.getClientMethod());
    if (context == nullptr)
    {
        CV_LOGE(kTag, "createSslCtx() failed for outbound connection to [%s @ '%s':%d]", id, address, peer.host.port);
        return nullptr;
    }
    // Zero means no pin. Otherwise the lowest and highest version are the same, so the handshake
    // can settle on that version only.
    if (_tls.getPinnedVersion() != 0)
    {
        SSL_CTX_set_min_proto_version(context, _tls.getPinnedVersion());
        SSL_CTX_set_max_proto_version(context, _tls.getPinnedVersion());
    }
    _tls.applyVerification(context);
    // The store still belongs to the context, as SSL_CTX_get_cert_store adds no reference, so it
    // is not freed here.
    if (_configuration.tls.verifyPeers)
        Crypto::appendCachedCaCertificates(SSL_CTX_get_cert_store(context));
    std::string error;
    // From here until a link holds the context, each early return has to free it, or it leaks.
    if (!Crypto::setSslCtxCertificate(context, peer.certificate.certificate.c_str(), peer.certificate.key.c_str(),
                                      error))
    {
        CV_LOGE(kTag, "loadTlsCtxCertificateFromBuffers() failed for outbound connection to [%s @ '%s':%d]", id,
                address, peer.host.port);
        SSL_CTX_free(context);
        return nullptr;
    }
    // Stays null for other protocols, and is passed to the link as null then.
    std::shared_ptr<const QuicTlsSettings> quic;
    if (peer.protocol == ConfigurationObjects::peerProtocolQuic)
    {
        // Presents the peer entry's own identity, as the TLS context does.
        if (!QuicPeerClients::isAvailable())
        {
            CV_LOGE(kTag, "createSslCtx() failed for outbound connection to [%s @ '%s':%d]", id, address,
                    peer.host.port);
            SSL_CTX_free(context);
            return nullptr;
        }
        quic = _quicClients.settingsFor(peer.certificate.certificate, peer.certificate.key, error);
        if (!quic)
        {
            CV_LOGE(kTag, "loadTlsCtxCertificateFromBuffers() failed for outbound connection to [%s @ '%s':%d]", id,
                    address, peer.host.port);
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    CV_LOGI(kTag, "adding peer connection [%s @ '%s':%d] sni='%s' with certificate\n%s", id, address, peer.host.port,
            peer.sni.c_str(), Crypto::describeCertificateText(peer.certificate.certificate.c_str()).c_str());

    // The link takes a reference of its own on the context.
    Connection* made = new Connection(context, _links.nextId(), -1, &_owner, nullptr);
    made->setRequestLimit(RequestGauge::limitUnder(_configuration.limits.lowPriorityQueueThreshold));
    made->setQuicClientSettings(std::move(quic));
    RefPtr<IConnection> link = RefPtr<IConnection>::adopt(made);
    // Gives up this function's own reference; the link's keeps the context alive, so later returns
    // must not free it again.
    SSL_CTX_free(context);

    link->setFarEndId(peer.id);
    link->setRemoteHost(peer.host.address);
    link->setRemotePort(peer.host.port);
    link->setSni(peer.sni.c_str());
    link->setType(ctPeerOutbound);
    link->setNextDialTime(
        PeerRules::firstDialTime(_configuration.id, peer.id, static_cast<uint64_t>(Utils::steadyNowMs())));
    link->setRedialStepMs(0);
    link->setConnectionTimeoutSecs(peer.connectionTimeoutSecs);
    link->setForceIsMeshLeaf(peer.forceIsMeshLeaf);
    link->setOutboundLeafPolicy(static_cast<int>(peer.outboundLeafPolicy));
    link->setLinkUp(false);
    link->setTransportProtocol(peer.protocol);
    link->setVerifyPeerCertificates(_configuration.tls.verifyPeers);
    if (peer.protocol == ConfigurationObjects::peerProtocolWebsocket)
    {
        link->setIsWebSocket(true);
        // 0 follows the server's setting, 1 and 2 override it: with requireTls true, policy 0 uses
        // TLS and policy 2 does not.
        switch (peer.outboundWebSocketTlsPolicy)
        {
        case 0:
            link->setUseTlsForWebSocket(_configuration.websocket.requireTls);
            break;
        case 1:
            link->setUseTlsForWebSocket(true);
            break;
        case 2:
            link->setUseTlsForWebSocket(false);
            break;
        default:
            CV_LOGE(kTag, "invalid outbound WebSocket TLS policy for peer [%s]", id);
            // The link already exists here, so it is stopped before the local reference to it is
            // dropped.
            link->stop();
            return nullptr;
        }
        if (peer.path.empty())
            peer.path = kWebSocketSubprotocol;
        link->setWebSocketPath(peer.path);
    }
    return link;
}

// Gives the name of the setting that keeps this peer from being dialled, or an empty string when
// there is none. A QUIC peer gets the empty string here; whether QUIC is available is tested when
// its link is made.
std::string TlsPeerLinkFactory::switchedOffTransportSetting(const ConfigurationObjects::CorvanePeer& peer) const
{
    // Websocket peers are dialled through the websocket transport, which
    // runs only when enabled ("listenPort" 0 dials without listening).
    if (peer.protocol == ConfigurationObjects::peerProtocolWebsocket && !_configuration.websocket.enabled)
        return "websocket.enabled";
    return std::string();
}
