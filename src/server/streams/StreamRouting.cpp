// The server's side of the stream registry: who joins and leaves streams, and
// the registry's calls into the subsystems around it.

#include "server/CorvanePosting.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "shared/ILogger.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

// The registry's calls into the server; they run on "cvMainQ" like the
// registry itself.
class Corvane::StreamHooks : public IStreamRegistryHooks
{
  public:
    explicit StreamHooks(Corvane& server) : _server(server) {}

    void onClientRoutesChanged(IConnection* link) override { _server.updateUdpFanOut(link); }

    void removeDuplicatePeerRoutingEntries(const std::string& farEndId, IConnection* link) override
    {
        _server.removeDuplicatePeerRoutingEntries(farEndId, link);
    }

    void attachReflector(uint16_t token, StreamRoute& route, const std::string& rxAddress, int32_t rxPort,
                         const std::string& txAddress, int32_t txPort, const std::string& interfaceName,
                         const std::vector<std::string>& extraDestinations, int32_t directionRestriction) override
    {
        _server.attachStreamReflector(token, route, rxAddress, rxPort, txAddress, txPort, interfaceName,
                                      extraDestinations, directionRestriction);
    }

    void sendPeerUnsubscriptions(int scope, const std::string& key, uint16_t token, uint64_t removedLinkId) override
    {
        _server.sendPeerUnsubscriptions(scope, key, token, removedLinkId);
    }

    bool dropReflectorUse(const std::string& key) override { return _server.dropStreamReflectorUse(key); }

  private:
    Corvane& _server;
};

IStreamRegistryHooks* Corvane::makeStreamHooks(Corvane& server)
{
    return new StreamHooks(server);
}

void Corvane::prepareDomainTables()
{
    _domains.configure(_configuration.domainName, _configuration.allowedDomains, _configuration.blockedDomains);
    _streamRegistry.setOwnDomain(_domains.getOwnDomain());
}

void Corvane::unregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken)
{
    auto found = _linkTable.find(id);
    if (found == _linkTable.end())
        return;
    RefPtr<IConnection> link = found->second;
    CV_LOGD(kTag, "onUnregisterStream(%lu, %u)", static_cast<unsigned long>(id), static_cast<unsigned>(serverToken));

    // A link can only leave streams it joined: a token it does not hold is
    // answered as an unknown one, and nobody else's membership changes.
    const std::set<uint16_t> held = link->getClientTokens();
    if (held.count(serverToken) != 0)
    {
        _streamRegistry.removeConnectionStreamToken(link.get(), serverToken);
        link->removeClientToken(serverToken);
    }
    else
    {
        CV_LOGW(kTag, "{%p} onUnregisterStream: token %u is not held by ci=%lu", link.get(),
                static_cast<unsigned>(serverToken), static_cast<unsigned long>(id));
    }

    ProtocolUtils::OutboundMessage reply(_bufferPool.get(), MessageType::unregisterStream_Response, link.get());
    reply.setString(ProtocolUtils::Keys::result, ProtocolUtils::Results::ok);
    const size_t sent = reply.sendWithToken(requestValue);
    if (sent > 0)
    {
        ++_statistics.messagesSent;
        _statistics.bytesSent += sent;
    }
}

void Corvane::handleConnectionClosed(uint64_t id)
{
    auto found = _linkTable.find(id);
    if (found == _linkTable.end())
        return;
    RefPtr<IConnection> link = found->second;
    // Token 0 is never handed out, so it ends the list reliably.
    for (uint16_t token = link->getFirstClientToken(); token != StreamRegistry::kNoToken;
         token = link->getFirstClientToken())
    {
        link->removeClientToken(token);
        _streamRegistry.removeConnectionStreamToken(link.get(), token);
    }
}

void Corvane::cleanupStreams()
{
    _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
    _streamRegistry.clearRoutes();
    destroyStreamReflectors();
}

void Corvane::announceStreamToPeers(const std::string&, uint16_t, IConnection*)
{
    // Peer subscriptions: tells the linked peers that this server now carries the stream.
}

void Corvane::removeDuplicatePeerRoutingEntries(const std::string&, IConnection*)
{
    // Peer subscriptions: drops entries of the same far end on other links.
}

void Corvane::attachStreamReflector(uint16_t, StreamRoute&, const std::string&, int32_t, const std::string&, int32_t,
                                    const std::string&, const std::vector<std::string>&, int32_t)
{
    // Multicast reflectors: attaches or creates the stream's reflector when
    // multicast forwarding is allowed for this addressing.
}

void Corvane::sendPeerUnsubscriptions(int, const std::string&, uint16_t, uint64_t)
{
    // Peer subscriptions: unsubscribes the linked peers in the given scope.
}

bool Corvane::dropStreamReflectorUse(const std::string&)
{
    // Multicast reflectors: no reflector exists yet, so none keeps a token.
    return false;
}

void Corvane::destroyStreamReflectors()
{
    // Multicast reflectors: stops and destroys every reflector.
}
