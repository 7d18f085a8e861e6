#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/PeeringConfiguration.h"
#include "server/Subsystem.h"
#include "server/links/IConnection.h"
#include "server/peers/IPeerLinkFactory.h"
#include "server/peers/PeerCommands.h"
#include "server/peers/PeerConnectionTracker.h"
#include "server/peers/PeeringText.h"
#include "server/peers/PeeringWatcher.h"
#include "server/reports/PeerSnapshot.h"
#include "shared/ReferenceCountedObject.h"

class BufferPool;
class DomainTable;
class GroupRestrictions;
class IEventBaseSource;
class LinkTable;
class ReportSchedule;
class ServerStatistics;
class StreamRegistry;
class TaskExecutor;

namespace ProtocolUtils
{
class InboundMessage;
}

// The server's links to other servers: one tracker per known peer, the
// outbound links they dial, the hello exchange in both directions, the
// stream subscriptions exchanged with linked peers, their blocked tokens,
// the round trips timed to them, the loop-detection checks passed along the
// mesh, and the peering documents that say which peers to dial.
//
// Owned by "cvMainQ": every method but those marked otherwise runs there.
// prepare runs on the starting thread before any link exists, release after
// "cvMainQ" has stopped. The peering text guards itself.
class PeerLinks : public Subsystem
{
  public:
    // multicastAllowed: the server's multicast permission of subscriptions.
    // admitsOneMoreLink: the admission check for a link that is already in
    // the link table (it must not count itself). owner is told of links lost
    // as their transport would tell it, so that the loss runs as its own task.
    // commandQueue runs the round-trip thresholds' commands.
    PeerLinks(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links, StreamRegistry& registry,
              const GroupRestrictions& restrictions, const DomainTable& domains, ServerStatistics& statistics,
              ReportSchedule& reports, BufferPool& bufferPool, IEventBaseSource& eventBases, IConnectionOwner& owner,
              IPeerLinkFactory& factory, TaskExecutor& commandQueue, std::function<bool()> admitsOneMoreLink,
              std::function<bool(const char*, int, const char*, int)> multicastAllowed,
              PeeringWatcher::Apply postApply);
    ~PeerLinks() override;

    // Trackers for the peers of the configuration's own peering member.
    bool prepare() override;
    // On the starting thread: the peering watcher.
    void start() override;
    // On the stopping thread, before the links stop: no document arrives
    // after it returns.
    void stopWatcher() { _watcher.stop(); }
    // On the stopping thread: a running threshold command is cut short and
    // waiting ones do not start.
    void stopCommands() { _commands.stop(); }
    // The configuration-check signal's thread.
    void onConfigurationCheckSignal() { _watcher.onCheckSignal(); }
    // Stops every outbound link; until the next prepare, a link reported
    // established is left stopped and out of the link table.
    void stop() override;
    // Drops every tracker and the references it holds.
    void release() override;

    // Housekeeping's dialling step.
    void connectOutboundPeersWhenDue(uint64_t nowMs);

    // Link events, each with the link's connection id.
    void onOutboundPeerConnectionEstablished(uint64_t id);
    void onOutboundPeerConnectionLost(uint64_t id);
    void onInboundPeerConnectionEstablished(uint64_t id);
    // Before the caller drops the link from the table.
    void onInboundPeerConnectionLost(uint64_t id);
    void onPeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                     const std::string& domainName, DomainId domain);
    void onPeerHelloResponse(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                             const std::string& domainName, DomainId domain);
    void sendPeerHello(IConnection& link);

    // Peering documents. load: any thread; true when the text was accepted
    // (then out and generation are to be handed to applyPeering).
    bool loadPeeringText(const std::string& text, ConfigurationObjects::PeeringConfiguration& out, uint64_t& generation)
    {
        return _peeringText.load(text, out, generation);
    }
    // A document older than one already applied is dropped; generation 0
    // stands outside that order and is always applied.
    void applyPeering(ConfigurationObjects::PeeringConfiguration& peering, uint64_t generation);
    bool reconcilePeerTrackers(ConfigurationObjects::PeeringConfiguration& peering);
    const ConfigurationObjects::PeeringConfiguration& currentPeering() const { return _currentPeering; }

    // Subscriptions.
    void sendStreamTokenSubscriptionToPeer(const std::string* key, uint16_t token, IConnection& link);
    void sendStreamTokenSubscriptionToPeers(const std::string& key, uint16_t serverToken, IConnection* excluded,
                                            int scope);
    void sendStreamTokenUnsubscriptionToPeer(const std::string* key, uint16_t token, IConnection& link);
    // The registry's hook: a participant left and scope says which linked
    // peers are told.
    void sendPeerUnsubscriptions(int scope, const std::string& key, uint16_t token, uint64_t removedLinkId);
    void unsubscribePeerKey(IConnection& link, const std::string& key);
    void unsubscribeAllPeerKeys(IConnection& link);
    void removeDuplicatePeerRoutingEntries(const std::string& peerId, IConnection* kept);
    // Offers the first up peer link outside the own domain's non-leaf peers
    // the streams it lacks. It walks the link table until it finds one, so it
    // runs after a change of peer links, never for a client link's.
    void selectDomainTrafficFlowPeer();
    void onPeerSubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage& message);
    void onPeerUnsubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage& message);
    // blockStream when block, else unblockStream.
    void onPeerBlockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage& message, bool block);

    // Round-trip timing. Housekeeping's step, before dialling: a round trip
    // to every linked peer that announced "peerRt" and whose interval passed.
    void scheduleRoundtripRequests(uint64_t nowMs);
    void sendRoundtripRequest(IConnection& link);
    // A peer's answer as its link timed it: the threshold it falls under acts.
    void recordRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating);

    // Loop-detection checks. A received check is passed on to every other
    // linked peer with one more entry, or logged when its path already holds
    // the own id. Nothing originates checks and a found loop drops no link
    // (in a full mesh every check finds one and forwarding floods); the two
    // operations for that are kept for an operator's choice.
    void checkForLoop(uint64_t id, ProtocolUtils::InboundMessage& message);
    void sendLoopDetectionChecks();
    // Drops the live link of the peer that link id carries.
    void dropLoopedLink(uint64_t id);

    // Read-only views for reports and tests.
    const PeerConnectionTracker* findTracker(const std::string& id) const;
    size_t trackerCount() const { return _trackers.size(); }
    // On "cvMainQ": plain copies of every tracker and its live link, for the
    // reports to build from on another thread.
    PeerSnapshot snapshot() const;

  private:
    using TrackerPtr = std::unique_ptr<PeerConnectionTracker>;

    bool takeSubscriptionGroups(uint64_t id, ProtocolUtils::InboundMessage& message, RefPtr<IConnection>& link,
                                nlohmann::json& groups);
    PeerConnectionTracker* trackerByOutboundLink(uint64_t id);
    PeerConnectionTracker* trackerById(const std::string& id);
    std::unique_ptr<PeerConnectionTracker> createPeerTracker(ConfigurationObjects::CorvanePeer& peer);
    void dial(PeerConnectionTracker& tracker);
    void backOff(PeerConnectionTracker& tracker, IConnection& link, uint64_t nowMs);
    void handleOutboundLoss(PeerConnectionTracker& tracker, IConnection& link, bool sessionWasUp);
    // On "cvMainQ", at a duplicate hello: asks the live link for a round
    // trip, or ends it when an earlier one went unanswered for too long.
    void probeLiveLink(PeerConnectionTracker& tracker);
    void updatePeerTracker(PeerConnectionTracker& tracker, ConfigurationObjects::CorvanePeer& peer);
    void rebuildOutboundLink(PeerConnectionTracker& tracker, ConfigurationObjects::CorvanePeer& peer);
    void attachOutboundLink(PeerConnectionTracker& tracker, ConfigurationObjects::CorvanePeer& peer);
    void disposeOutboundLink(PeerConnectionTracker& tracker);
    void removeTracker(PeerConnectionTracker& tracker);
    bool sendGroups(IConnection& link, int opcode, nlohmann::json& groups);
    // The live links of linked peers that scope admits (1 every one, 2 those
    // of the own domain, 3 those of other domains), but the excluded id's.
    // Held, so that sending cannot free one while the list is walked.
    std::vector<RefPtr<IConnection>> linkedPeersInScope(int scope, uint64_t excludedId);
    bool hasDemandBeyond(uint16_t token, const IConnection& link);
    nlohmann::json subscriptionGroup(const std::string& key, uint16_t token);
    void markChanged();
    bool samePeerTarget(const ConfigurationObjects::CorvanePeer& a, const ConfigurationObjects::CorvanePeer& b) const;
    // Sends a loopDetectionCheck on link: path followed by this server's entry.
    void sendLoopCheck(IConnection& link, nlohmann::json path);
    void fillPeerCertificateDefaults(ConfigurationObjects::CorvanePeer& peer) const;

    // Constant after construction.
    LinkTable& _links;
    StreamRegistry& _registry;
    const GroupRestrictions& _restrictions;
    const DomainTable& _domains;
    ServerStatistics& _statistics;
    ReportSchedule& _reports;
    BufferPool& _bufferPool;
    IEventBaseSource& _eventBases;
    IConnectionOwner& _owner;
    IPeerLinkFactory& _factory;
    const std::function<bool()> _admitsOneMoreLink;
    const std::function<bool(const char*, int, const char*, int)> _multicastAllowed;
    const std::string _ownId;

    // Guards itself; any thread.
    PeeringText _peeringText;
    // Its own threads; started and stopped on the starting thread.
    PeeringWatcher _watcher;
    // Guards itself; submits on "cvMainQ", runs on the command queue.
    PeerCommands _commands;

    // Owned by "cvMainQ".
    std::unordered_map<std::string, TrackerPtr> _trackers;
    ConfigurationObjects::PeeringConfiguration _currentPeering;
    uint64_t _appliedGeneration = 0;
    // Set by stop, cleared by prepare. An outbound link's handshake can end
    // just before stop, and its report reach "cvMainQ" after the links were
    // dropped.
    bool _stopped = false;
};
