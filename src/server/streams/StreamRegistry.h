#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/links/IConnection.h"
#include "shared/ReferenceCountedObject.h"

class UdpSocketConnection;

// A subscribed peer link and the token under which that peer knows the stream.
struct PeerRouteEntry
{
    RefPtr<IConnection> link;
    uint16_t peerToken = 0;
};

// Everything that takes part in one stream, and its traffic.
struct StreamRoute
{
    bool isStatic = false;
    // Each link appears at most once; the route holds one reference on each.
    std::vector<RefPtr<IConnection>> clients;
    std::vector<PeerRouteEntry> peers;
    // Owned by the reflector table, not by the route.
    UdpSocketConnection* reflector = nullptr;
    std::string multicastRxAddress;
    int32_t multicastRxPort = 0;
    std::string multicastTxAddress;
    int32_t multicastTxPort = 0;
    std::string key;
    uint64_t rxBlobs = 0;
    uint64_t rxBytes = 0;
    uint64_t txBlobs = 0;
    uint64_t txBytes = 0;

    bool hasMulticastAddressing() const
    {
        return !multicastRxAddress.empty() || !multicastTxAddress.empty() || multicastRxPort != 0 ||
               multicastTxPort != 0;
    }
    // Whether the link with this id takes part as a client or a subscribed peer.
    bool hasParticipant(uint64_t linkId) const;
};

// What the registry needs of the subsystems around it. Every call runs on
// the registry's thread. Each default is what the call means while the
// subsystem it reaches (UDP media, peers, reflectors) does not run: nothing
// to re-evaluate, no peer to tell, no reflector.
class IStreamRegistryHooks
{
  public:
    virtual ~IStreamRegistryHooks() = default;
    // A client joined or left a route: its UDP fan-out is re-evaluated.
    virtual void onClientRoutesChanged(IConnection*) {}
    // A peer link is about to be added: entries of the same far end on other
    // links are dropped first.
    virtual void removeDuplicatePeerRoutingEntries(const std::string&, IConnection*) {}
    // The route has no reflector yet; attaches or creates one when the
    // registration's addressing asks for it. fromConfiguration: the addressing
    // is a static reflector's, not a link's.
    virtual void attachReflector(uint16_t /*token*/, StreamRoute& /*route*/, const std::string& /*rxAddress*/,
                                 int32_t /*rxPort*/, const std::string& /*txAddress*/, int32_t /*txPort*/,
                                 bool /*fromConfiguration*/, const std::string& /*interfaceName*/,
                                 const std::vector<std::string>& /*extraDestinations*/,
                                 int32_t /*directionRestriction*/)
    {
    }
    // A participant left and the remaining demand changed the scope in which
    // linked peers are told to unsubscribe (1 every peer, 2 peers of the own
    // domain, 3 peers of other domains).
    virtual void sendPeerUnsubscriptions(int /*scope*/, const std::string& /*key*/, uint16_t /*token*/,
                                         uint64_t /*removedLinkId*/)
    {
    }
    // A client registered the stream: linked peers other than excluded are
    // subscribed to it.
    virtual void announceStreamToPeers(const std::string& /*key*/, uint16_t /*token*/, IConnection* /*excluded*/) {}
    // The stream has no participants left: drops one use of its reflector.
    // True when the reflector still uses the token, which then stays taken.
    virtual bool dropReflectorUse(const std::string& /*key*/) { return false; }
};

// The registry of streams: stream keys, their 16-bit tokens and one route per
// token.
//
// Owned by "cvMainQ": only tasks running there touch it, and it has no lock.
// Invariants: a token is in _routingMap only while it is in _usedTokens and
// mapped by _streamTokens; _usedTokens, _streamTokens and _tokenKeys change
// together, so a token finds its key without a scan (a closing link gives
// back every token it holds in one task on "cvMainQ"). _peerEntries lists,
// for every peer link with an entry in some route's peers, exactly the tokens
// of those routes, so a peer's entries are found without walking every route
// (a peer may subscribe thousands of new streams in one message, each of
// which looks for entries of the same far end on other links).
class StreamRegistry
{
  public:
    // Never handed out: it stands for "no token" on links (the end of a
    // link's token list) and in replies.
    static constexpr uint16_t kNoToken = 0;
    // Streams one client link may hold at once; further registrations are
    // refused. Keeps one link from taking the token space of everybody.
    static constexpr size_t kMaxStreamsPerLink = 4096;
    // Streams one peer link may hold at once, a quarter of the token space; a
    // subscription to a further stream is refused. A peer carries the streams
    // of all its clients, so it gets more than one client, but never so many
    // that clients here find no free token.
    static constexpr size_t kMaxStreamsPerPeerLink = 16384;

    explicit StreamRegistry(IStreamRegistryHooks& hooks) : _hooks(hooks) {}
    StreamRegistry(const StreamRegistry&) = delete;
    StreamRegistry& operator=(const StreamRegistry&) = delete;

    // New tokens continue after this value.
    void seedTokenCounter(uint16_t value) { _tokenCounter = value; }
    void setOwnDomain(DomainId domain) { _ownDomain = domain; }

    // The key's token, or a new one (created true). kNoToken when every
    // token is taken.
    std::pair<uint16_t, bool> getOrCreateStreamToken(const std::string& key);

    // Enters a participant (a client or peer link, or none for a static
    // reflector) into the key's route, creating token and route as needed.
    // kNoToken when no token is free.
    uint16_t addStreamParticipant(const std::string& key, bool isStatic, IConnection* link,
                                  const std::string& rxAddress, int32_t rxPort, const std::string& txAddress,
                                  int32_t txPort, uint16_t peerToken, const std::string& interfaceName,
                                  const std::vector<std::string>& extraDestinations, int32_t directionRestriction);

    // Takes the link out of the token's route; a route left without
    // participants is erased and its token released, unless it is static or
    // its reflector is still in use.
    void removeConnectionStreamToken(IConnection* link, uint16_t token);

    void releaseStreamToken(uint16_t token);

    // Drops every route (and the references they hold); tokens stay taken.
    void clearRoutes()
    {
        _peerEntries.clear();
        _routingMap.clear();
    }

    StreamRoute* findRoute(uint16_t token);
    bool isTokenUsed(uint16_t token) const { return _usedTokens.count(token) != 0; }
    // kNoToken when the key has none.
    uint16_t findToken(const std::string& key) const;
    size_t routeCount() const { return _routingMap.size(); }
    size_t tokenCount() const { return _usedTokens.size(); }
    const std::unordered_map<uint16_t, StreamRoute>& routes() const { return _routingMap; }
    // For the statistics export, which resets the routes' counters.
    std::unordered_map<uint16_t, StreamRoute>& routes() { return _routingMap; }
    const std::set<uint16_t>& usedTokens() const { return _usedTokens; }
    const std::unordered_map<std::string, uint16_t>& streamTokens() const { return _streamTokens; }
    // Each peer link listed in some route's peers, with the tokens of those
    // routes. A link is valid while listed: the routes hold it.
    using PeerEntries = std::unordered_map<IConnection*, std::unordered_set<uint16_t>>;
    const PeerEntries& peerEntries() const { return _peerEntries; }
    // Whether the peer link may enter the key's route: it is there already,
    // or it holds fewer than kMaxStreamsPerPeerLink routes.
    bool peerMayHold(IConnection* link, const std::string& key) const;
    IStreamRegistryHooks& hooks() { return _hooks; }

  private:
    void forgetPeerEntry(IConnection* link, uint16_t token);

    IStreamRegistryHooks& _hooks;
    DomainId _ownDomain = 0;

    uint16_t _tokenCounter = 0;
    std::set<uint16_t> _usedTokens;
    std::unordered_map<std::string, uint16_t> _streamTokens;
    std::unordered_map<uint16_t, std::string> _tokenKeys;
    std::unordered_map<uint16_t, StreamRoute> _routingMap;
    PeerEntries _peerEntries;
};
