/*
 * Maps stream keys to 16-bit tokens and tokens to routes, and keeps both in step as links join and
 * leave. Joining goes from key to token to route, then lists the link as client or peer and offers
 * the route to the reflector hook. Leaving runs the other way: the link is unlisted, the remaining
 * demand decides which peers are told to unsubscribe, and an empty non-static route is erased. The
 * hooks are called in the middle of these steps, so the order of map changes around them matters.
 */
#include "server/streams/StreamRegistry.h"

#include <algorithm>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "StreamRegistry";

// Token values a registration may be given: every 16-bit value but kNoToken.
constexpr size_t kUsableTokenCount = 65535;

} // namespace

// Compares link ids, not pointers, and scans both lists, so the cost grows with the number of
// participants.
bool StreamRoute::hasParticipant(uint64_t linkId) const
{
    for (const RefPtr<IConnection>& client : clients)
    {
        if (client->getId() == linkId)
            return true;
    }
    for (const PeerRouteEntry& peer : peers)
    {
        if (peer.link->getId() == linkId)
            return true;
    }
    return false;
}

// The key is looked up before the capacity check, so a known stream still gets its token when all
// 65535 values are taken; only a new key is then refused.
std::pair<uint16_t, bool> StreamRegistry::getOrCreateStreamToken(const std::string& key)
{
    auto known = _streamTokens.find(key);
    if (known != _streamTokens.end())
        return {known->second, false};

    // With every usable value taken the search below would never end.
    if (_usedTokens.size() >= kUsableTokenCount)
        return {kNoToken, false};

    // Rising from the last value tried, never from the lowest free one, so a
    // released token is not handed to the next new stream at once.
    do
    {
        // The 16-bit counter wraps: after 65535 comes 0, which is kNoToken and is skipped, so the
        // search goes on at 1. With the counter at 7 and tokens 8 and 9 in use, the new token is
        // 10.
        ++_tokenCounter;
    } while (_tokenCounter == kNoToken || _usedTokens.count(_tokenCounter) != 0);

    _usedTokens.insert(_tokenCounter);
    _streamTokens.emplace(key, _tokenCounter);
    _tokenKeys.emplace(_tokenCounter, key);
    return {_tokenCounter, true};
}

// A link at the limit may still repeat a subscription it already has, because that adds no entry.
// With 16384 tokens held, a key whose token is among them passes, while an unknown key or another
// stream's key does not.
bool StreamRegistry::peerMayHold(IConnection* link, const std::string& key) const
{
    auto held = _peerEntries.find(link);
    if (held == _peerEntries.end() || held->second.size() < kMaxStreamsPerPeerLink)
        return true;
    const uint16_t token = findToken(key);
    return token != kNoToken && held->second.count(token) != 0;
}

uint16_t StreamRegistry::addStreamParticipant(const std::string& key, bool isStatic, IConnection* link,
                                              const std::string& rxAddress, int32_t rxPort,
                                              const std::string& txAddress, int32_t txPort, uint16_t peerToken,
                                              const std::string& interfaceName,
                                              const std::vector<std::string>& extraDestinations,
                                              int32_t directionRestriction)
{
    // Entries of the same far end on other links go before the route is
    // looked up: removing them may erase this very route, or its token.
    if (link != nullptr && link->getType() != ctClient && link->isPeer())
    {
        const uint16_t known = findToken(key);
        // A link that is already in the route is only repeating itself, so the duplicate search is
        // skipped for it.
        const StreamRoute* existing = known != kNoToken ? findRoute(known) : nullptr;
        const std::string farEndId = link->getFarEndId();
        if (!farEndId.empty() && (existing == nullptr || !existing->hasParticipant(link->getId())))
            _hooks.removeDuplicatePeerRoutingEntries(farEndId, link);
    }

    const std::pair<uint16_t, bool> assigned = getOrCreateStreamToken(key);
    const uint16_t token = assigned.first;
    if (token == kNoToken)
        return kNoToken;

    auto found = _routingMap.find(token);
    if (found != _routingMap.end() && assigned.second)
    {
        // A token handed out just now cannot have a route yet. The opposite case, a known token
        // without a route, is normal after clearRoutes and gets a fresh route below.
        CV_LOGF(kTag, "stream tokens and routing map are out of sync!");
        platformAbort();
    }
    if (found == _routingMap.end())
    {
        found = _routingMap.emplace(token, StreamRoute()).first;
        // Set on creation only: a later registration with another isStatic value does not change
        // the route's kind.
        found->second.isStatic = isStatic;
        found->second.key = key;
    }
    StreamRoute& route = found->second;

    // Addressing given by later participants is ignored.
    if (!rxAddress.empty() && !txAddress.empty() && rxPort > 0 && txPort > 0 && !route.hasMulticastAddressing())
    {
        // Taken over as a complete set or not at all: an rxPort of 5000 with a txPort of 0 stores
        // nothing, and a later participant can still supply the addressing.
        route.multicastRxAddress = rxAddress;
        route.multicastRxPort = rxPort;
        route.multicastTxAddress = txAddress;
        route.multicastTxPort = txPort;
    }

    if (link != nullptr)
    {
        if (link->getType() == ctClient)
        {
            auto listed = std::find_if(route.clients.begin(), route.clients.end(),
                                       [link](const RefPtr<IConnection>& client) { return client.get() == link; });
            if (listed == route.clients.end())
            {
                route.clients.emplace_back(link);
                _hooks.onClientRoutesChanged(link);
            }
        }
        else if (link->isPeer())
        {
            auto listed = std::find_if(route.peers.begin(), route.peers.end(),
                                       [link](const PeerRouteEntry& peer) { return peer.link.get() == link; });
            if (listed != route.peers.end())
            {
                // A peer may name one key any number of times in one message.
                if (link->admitFarEndWarning())
                    CV_LOGW(kTag, "attempt to reregister '%s' by %lu", Utils::loggable(key).c_str(),
                            static_cast<unsigned long>(link->getId()));
            }
            else
            {
                // Both lines belong together: peerMayHold counts the tokens in _peerEntries, and
                // removal clears them through forgetPeerEntry.
                route.peers.push_back(PeerRouteEntry{RefPtr<IConnection>(link), peerToken});
                _peerEntries[link].insert(token);
            }
        }
    }

    if (route.reflector == nullptr)
    {
        // Only the configuration's own static entries come without a link; a
        // link registering on a static route brings its own addressing.
        const bool fromConfiguration = isStatic && link == nullptr;
        // Called on each registration while the route has no reflector, with this call's own
        // addressing rather than the values stored in the route.
        _hooks.attachReflector(token, route, rxAddress, rxPort, txAddress, txPort, fromConfiguration, interfaceName,
                               extraDestinations, directionRestriction);
    }

    // A registration carrying a peer token is not entered in the link's client token list.
    if (link != nullptr && peerToken == 0)
        link->addClientToken(token);
    return token;
}

void StreamRegistry::removeConnectionStreamToken(IConnection* link, uint16_t token)
{
    auto mapped = _tokenKeys.find(token);
    if (mapped == _tokenKeys.end())
    {
        CV_LOGW(kTag, "removeConnectionStreamToken cannot find key for token %u", static_cast<unsigned>(token));
        return;
    }
    const std::string key = mapped->second;

    auto found = _routingMap.find(token);
    if (found == _routingMap.end())
        return;
    StreamRoute& route = found->second;

    // Held until the end: the route's reference may be the last but one.
    RefPtr<IConnection> removed(link);
    const uint64_t removedId = link->getId();
    if (link->getType() == ctClient)
    {
        auto listed = std::find_if(route.clients.begin(), route.clients.end(),
                                   [link](const RefPtr<IConnection>& client) { return client.get() == link; });
        if (listed != route.clients.end())
        {
            route.clients.erase(listed);
            _hooks.onClientRoutesChanged(link);
        }
    }
    else
    {
        auto listed = std::find_if(route.peers.begin(), route.peers.end(),
                                   [link](const PeerRouteEntry& peer) { return peer.link.get() == link; });
        if (listed != route.peers.end())
        {
            route.peers.erase(listed);
            forgetPeerEntry(link, token);
        }
    }

    // A static route outlives its last participant, and its peers get no unsubscription from here.
    if (route.isStatic)
        return;

    // The leaf test comes first, so a leaf of the own domain counts as a leaf. Remote peers are
    // counted by domain: three links into one foreign domain make remoteDomains.size() 1.
    size_t leafPeers = 0;
    size_t localDomainPeers = 0;
    std::set<DomainId> remoteDomains;
    for (const PeerRouteEntry& peer : route.peers)
    {
        if (peer.link->getId() == removedId)
            continue;
        if (peer.link->isMeshLeaf())
            ++leafPeers;
        else if (peer.link->getFarEndDomain() == _ownDomain)
            ++localDomainPeers;
        else
            remoteDomains.insert(peer.link->getFarEndDomain());
    }
    const size_t clients = route.clients.size();

    // Any client or leaf left keeps the scope at 0. Without them, two own-domain peers alone give
    // 2, one foreign domain alone gives 3, and an own-domain peer together with a foreign one
    // gives 0 again.
    int scope = 0;
    if (clients == 0 && leafPeers == 0 && localDomainPeers == 0 && remoteDomains.empty())
        scope = 1;
    else if (clients == 0 && leafPeers == 0 && localDomainPeers == 0 && remoteDomains.size() == 1)
        scope = 3;
    else if (clients == 0 && leafPeers == 0 && remoteDomains.empty())
        scope = 2;
    CV_LOGD(kTag,
            "removeConnectionStreamToken tt=%d, key=%s, clients=%zu, leafPeers=%zu, localDomainPeers=%zu, "
            "remoteDomainPeers=%zu",
            scope, Utils::loggable(key).c_str(), clients, leafPeers, localDomainPeers, remoteDomains.size());
    if (scope != 0)
        _hooks.sendPeerUnsubscriptions(scope, key, token, removedId);

    if (!route.clients.empty() || !route.peers.empty())
        return;

    CV_LOGD(kTag, "removeConnectionStreamToken detected that the stream is no longer in use");
    // When the reflector keeps the token, the key mapping stays too, so the next registration of
    // this key gets the same token with a new route.
    if (!_hooks.dropReflectorUse(key))
        releaseStreamToken(token);
    // Ends the life of the object behind the route reference, so nothing may use it after this.
    _routingMap.erase(token);
}

void StreamRegistry::forgetPeerEntry(IConnection* link, uint16_t token)
{
    auto entries = _peerEntries.find(link);
    if (entries == _peerEntries.end())
        return;
    entries->second.erase(token);
    // An empty set is removed with its key, because the link pointer is valid only while some
    // route holds the link.
    if (entries->second.empty())
        _peerEntries.erase(entries);
}

void StreamRegistry::releaseStreamToken(uint16_t token)
{
    _usedTokens.erase(token);
    auto mapped = _tokenKeys.find(token);
    if (mapped == _tokenKeys.end())
        return;
    // The key is read from the _tokenKeys entry, so that entry has to go last.
    _streamTokens.erase(mapped->second);
    _tokenKeys.erase(mapped);
}

StreamRoute* StreamRegistry::findRoute(uint16_t token)
{
    auto found = _routingMap.find(token);
    // The pointer stays good while other routes are added, but not past the erasure of this one.
    return found != _routingMap.end() ? &found->second : nullptr;
}

uint16_t StreamRegistry::findToken(const std::string& key) const
{
    auto found = _streamTokens.find(key);
    return found != _streamTokens.end() ? found->second : kNoToken;
}
