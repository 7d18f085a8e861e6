// The peer mesh: trackers, dialling and re-dialling, the hello exchange and
// the reconciliation of the trackers with a peering document.

#include "server/peers/PeerLinks.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/IEventBaseSource.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/peers/PeerRules.h"
#include "server/reports/ReportSchedule.h"
#include "server/streams/DomainTable.h"
#include "server/streams/GroupRestrictions.h"
#include "server/streams/StreamRegistry.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "server/wire/WireFrame.h"
#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";
constexpr const char* kWebSocketSubprotocol = "tvs-corvane-v1";

std::string upperCase(std::string text)
{
    // std::toupper takes values an unsigned char can hold; a plain char above 127 could arrive
    // negative, hence the lambda's parameter type.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The log formats print with %lu, which wants an unsigned long, and uint64_t is a different type
// on some platforms.
unsigned long asUl(uint64_t value)
{
    return static_cast<unsigned long>(value);
}

// One list for both directions: sendPeerHello and the answer in onPeerHello send it, so a peer
// reads the same capabilities whichever side dialled.
nlohmann::json peerCapabilities()
{
    return nlohmann::json::array({ProtocolUtils::Capabilities::peerRt, ProtocolUtils::Capabilities::api,
                                  ProtocolUtils::Capabilities::interDomainRouting1,
                                  ProtocolUtils::Capabilities::tokenBlocking});
}

} // namespace

const char* PeerConnectionTracker::stateName(int32_t state)
{
    // Indexed by the state's number, so the order must follow the State enum: 2 gives
    // "pcsLinkedOutbound", while -1 or 4 falls outside the range check and gives "unknown".
    static const char* const kNames[] = {"pcsNotLinked", "pcsInprogress", "pcsLinkedOutbound", "pcsLinkedInbound"};
    return state >= 0 && state <= pcsLinkedInbound ? kNames[state] : "unknown";
}

PeerLinks::PeerLinks(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links,
                     StreamRegistry& registry, const GroupRestrictions& restrictions, const DomainTable& domains,
                     ServerStatistics& statistics, ReportSchedule& reports, BufferPool& bufferPool,
                     IEventBaseSource& eventBases, IConnectionOwner& owner, IPeerLinkFactory& factory,
                     TaskExecutor& commandQueue, std::function<bool()> admitsOneMoreLink,
                     std::function<bool(const char*, int, const char*, int)> multicastAllowed,
                     PeeringWatcher::Apply postApply)
    : Subsystem(configuration), _links(links), _registry(registry), _restrictions(restrictions), _domains(domains),
      _statistics(statistics), _reports(reports), _bufferPool(bufferPool), _eventBases(eventBases), _owner(owner),
      _factory(factory), _admitsOneMoreLink(std::move(admitsOneMoreLink)),
      _multicastAllowed(std::move(multicastAllowed)), _ownId(configuration.id),
      _watcher(configuration, _peeringText, std::move(postApply)), _commands(commandQueue)
{
}

PeerLinks::~PeerLinks()
{
    release();
}

bool PeerLinks::prepare()
{
    _stopped = false;
    // A copy, because reconcilePeerTrackers writes into it: ids become upper case and certificate
    // defaults are filled in. _currentPeering then keeps that adjusted list. The trackers made
    // here are not dialled yet; that is left to connectOutboundPeersWhenDue.
    ConfigurationObjects::PeeringConfiguration peering = _configuration.peeringConfiguration;
    reconcilePeerTrackers(peering);
    _currentPeering = peering;
    return true;
}

void PeerLinks::start()
{
    // Clears the stop flag and the leftovers of an earlier run. With the flag still set,
    // runWaiting would take each command off the list and return without running it.
    _commands.reset();
    _watcher.start();
}

void PeerLinks::stop()
{
    // Set before the links are stopped, so that a dial which still completes is ignored by
    // onOutboundPeerConnectionEstablished and sends no hello. The trackers themselves stay until
    // release.
    _stopped = true;
    for (auto& entry : _trackers)
    {
        if (entry.second->outboundLink)
            entry.second->outboundLink->stop();
    }
}

void PeerLinks::release()
{
    _watcher.stop();
    _peeringText.forget();
    // The links are stopped here as well, since the destructor calls release without a stop having
    // to come first.
    for (auto& entry : _trackers)
    {
        if (entry.second->outboundLink)
            entry.second->outboundLink->stop();
    }
    _trackers.clear();
}

void PeerLinks::markChanged()
{
    _reports.markLinksChanged();
    _reports.markRoutesChanged();
}

// Walks the whole map, because it is keyed by peer id and not by link id. Null means that no
// tracker holds the link as its outbound one, for example because the tracker was removed while
// the link's loss was still to be reported.
PeerConnectionTracker* PeerLinks::trackerByOutboundLink(uint64_t id)
{
    for (auto& entry : _trackers)
    {
        if (entry.second->outboundLink && entry.second->outboundLink->getId() == id)
            return entry.second.get();
    }
    return nullptr;
}

PeerConnectionTracker* PeerLinks::trackerById(const std::string& id)
{
    // Matches the id exactly as given, so a caller must bring it in the case the map uses;
    // findTracker converts to upper case first.
    auto found = _trackers.find(id);
    return found != _trackers.end() ? found->second.get() : nullptr;
}

const PeerConnectionTracker* PeerLinks::findTracker(const std::string& id) const
{
    auto found = _trackers.find(upperCase(id));
    return found != _trackers.end() ? found->second.get() : nullptr;
}

void PeerLinks::fillPeerCertificateDefaults(ConfigurationObjects::CorvanePeer& peer) const
{
    // Certificate and key are replaced as a pair: a peer with a certificate but no key gets both
    // from the server's settings, since its own certificate would not match the server's key.
    if (peer.certificate.certificate.empty() || peer.certificate.key.empty())
    {
        peer.certificate.certificate = _configuration.certificate.certificate;
        peer.certificate.key = _configuration.certificate.key;
    }
}

bool PeerLinks::samePeerTarget(const ConfigurationObjects::CorvanePeer& a,
                               const ConfigurationObjects::CorvanePeer& b) const
{
    // Compares what a dial depends on. Timeout and leaf policies are left out, so a change in
    // those alone is set on the existing link. Both sides need their certificate defaults filled
    // in, or an empty certificate would differ from the same one filled in.
    return a.id == b.id && a.host.address == b.host.address && a.host.port == b.host.port && a.sni == b.sni &&
           a.protocol == b.protocol && a.path == b.path &&
           a.outboundWebSocketTlsPolicy == b.outboundWebSocketTlsPolicy &&
           a.certificate.certificate == b.certificate.certificate && a.certificate.key == b.certificate.key;
}

// The new tracker is not in _trackers yet: reconcilePeerTrackers adds it once the tracker it may
// replace is gone. Without a link there is no tracker at all, so the peer is not dialled until a
// later document brings it again.
std::unique_ptr<PeerConnectionTracker> PeerLinks::createPeerTracker(ConfigurationObjects::CorvanePeer& peer)
{
    RefPtr<IConnection> link = _factory.createOutboundPeerLink(peer);
    if (!link)
        return nullptr;
    std::unique_ptr<PeerConnectionTracker> tracker(new PeerConnectionTracker());
    tracker->id = peer.id;
    // Copied after the factory call, so the stored peer includes the certificate defaults that the
    // factory fills in; later documents are compared with this copy.
    tracker->peer = peer;
    tracker->outboundLink = link;
    return tracker;
}

// ---------------------------------------------------------------------------
// Dialling

void PeerLinks::connectOutboundPeersWhenDue(uint64_t nowMs)
{
    // Collected first: a failed start changes trackers while we walk them.
    std::vector<PeerConnectionTracker*> due;
    for (auto& entry : _trackers)
    {
        PeerConnectionTracker& tracker = *entry.second;
        if (tracker.state != PeerConnectionTracker::pcsNotLinked)
            continue;
        // A change that updatePeerTracker put aside while the outbound link was live is applied
        // here, now that the peer is not linked. If the factory makes no link, pendingConfigChange
        // stays set and outboundLink is null, so the next pass comes here again.
        if (tracker.pendingConfigChange && (!tracker.outboundLink || tracker.outboundLink != tracker.liveLink))
        {
            // A copy, because rebuildOutboundLink assigns its argument to tracker.peer and the
            // factory may change it before that.
            ConfigurationObjects::CorvanePeer peer = tracker.peer;
            rebuildOutboundLink(tracker, peer);
        }
        // The comparison is strict: a link with dial time 5000 is due at 5001, not at 5000. A dial
        // time of 0 is due on the first pass with a clock above zero.
        if (tracker.outboundLink && tracker.outboundLink->getNextDialTime() < nowMs)
            due.push_back(&tracker);
    }
    for (PeerConnectionTracker* tracker : due)
        dial(*tracker);
}

void PeerLinks::dial(PeerConnectionTracker& tracker)
{
    RefPtr<IConnection> link = tracker.outboundLink;
    // Set before start: onOutboundPeerConnectionEstablished stops a link whose tracker is not in
    // progress, and handleOutboundLoss picks its branch by this state. It also keeps the next pass
    // from dialling the peer a second time.
    tracker.state = PeerConnectionTracker::pcsInprogress;
    link->setDialInProgress(true);
    // A link keeps the event base of its first dial through later redials; the least loaded one is
    // picked just once for each link object.
    if (link->getEventBase() == nullptr)
        link->setEventBase(_eventBases.getLeastLoadedEventBase());
    if (!link->start())
    {
        // A link that could not even start is a failed attempt like any
        // other; left in progress, the tracker would never dial again.
        handleOutboundLoss(tracker, *link, false);
    }
}

// Computes the wait before the next dial from the step stored on the link. The random number goes
// into the delay but not into the stored step, so the spread of one wait does not carry over into
// the next.
void PeerLinks::backOff(PeerConnectionTracker&, IConnection& link, uint64_t nowMs)
{
    const uint64_t previous = link.getRedialStepMs();
    const uint64_t step =
        PeerRules::nextRedialStepMs(previous, _configuration.maxOutboundPeerConnectionIntervalDeltaSecs);
    const uint64_t delay = PeerRules::redialDelayMs(step, Crypto::randomUint64());
    CV_LOGD(kTag, "onOutboundPeerConnectionLost actual delay is %lums - deltas=%lu/%lu", asUl(delay), asUl(previous),
            asUl(step));
    link.setDialInProgress(false);
    link.setRedialStepMs(step);
    link.setNextDialTime(nowMs + delay);
}

void PeerLinks::onOutboundPeerConnectionEstablished(uint64_t id)
{
    if (_stopped)
        return;
    markChanged();
    PeerConnectionTracker* tracker = trackerByOutboundLink(id);
    if (tracker == nullptr)
        return;
    RefPtr<IConnection> link = tracker->outboundLink;
    // The answer to the dial came too late, for instance because the peer said hello on an inbound
    // link meanwhile and the tracker is pcsLinkedInbound. The link is stopped, so no second
    // session to the same peer begins.
    if (tracker->state != PeerConnectionTracker::pcsInprogress)
    {
        link->stop();
        return;
    }
    link->setDialInProgress(false);
    // The back-off starts afresh: after a later loss, backOff computes the step from 0 and not
    // from what earlier failures had reached.
    link->setRedialStepMs(0);
    link->setNextDialTime(0);
    // The streams this link asked for on an earlier session were asked of a
    // far end that is gone (a restarted one knows none of them): once
    // linked, it asks for every stream again.
    link->clearSubscribedToPeerKeys();
    // Whatever carries it, a link reported established is ready for the
    // hello; a transport that entered it in the table already is left there.
    if (!_links.find(id))
        _links.insert(link);
    // The tracker stays in pcsInprogress while the hello is under way; onPeerHelloResponse makes
    // it pcsLinkedOutbound. A close before that answer is what handleOutboundLoss sees as in
    // progress with the session up.
    CV_LOGD(kTag, "sending hello to peer %lu%s", asUl(id), transportLogSuffix(link->getTransportProtocol()));
    sendPeerHello(*link);
}

void PeerLinks::sendPeerHello(IConnection& link)
{
    nlohmann::json hello = nlohmann::json::object();
    hello[ProtocolUtils::Keys::id] = _ownId;
    hello[ProtocolUtils::Keys::name] = _configuration.name;
    const int policy = link.getOutboundLeafPolicy();
    // The peer's own policy comes before the server setting: 1 announces a leaf, 2 announces no
    // leaf, and any other value, such as 0, sends isMeshLeaf from the configuration.
    hello[ProtocolUtils::Keys::isMeshLeaf] = policy == 1 ? true : policy == 2 ? false : _configuration.isMeshLeaf;
    hello[ProtocolUtils::Keys::domainName] = _configuration.domainName;
    if (!_configuration.extraDomains.empty())
        hello[ProtocolUtils::Keys::extraDomains] = _configuration.extraDomains;
    hello[ProtocolUtils::Keys::capabilities] = peerCapabilities();
    if (!_restrictions.restrictionKeys().empty())
    {
        hello[ProtocolUtils::Keys::groupRestrictions] = {
            {ProtocolUtils::Keys::type, _configuration.groupRestrictions.type},
            {ProtocolUtils::Keys::elements, _restrictions.restrictionKeys()}};
    }
    // Done after the other keys are in, so that the size limit is checked against the whole hello
    // and not just a part of it.
    hello = PeerRules::withPeeringIfItFits(hello, PeerRules::peeringForHello(_peeringText.lastAccepted()),
                                           ProtocolUtils::kMaxFramePayload);

    ProtocolUtils::OutboundMessage message(&_bufferPool, MessageType::peerHello, &link);
    // Each top-level key of the hello becomes a field of the message, so a key added to the object
    // above is sent without a change here.
    for (auto it = hello.begin(); it != hello.end(); ++it)
        message.setJson(it.key().c_str(), it.value());
    _statistics.countSent(message.send());
}

// Settles a failed dial or a lost outbound session. An inbound link that carries the peer is left
// in charge; a session closed before its hello was answered gets a fixed short redial; the rest
// goes through backOff. sessionWasUp tells whether the link had reached the link table.
void PeerLinks::handleOutboundLoss(PeerConnectionTracker& tracker, IConnection& link, bool sessionWasUp)
{
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    // Both servers can apply this order to the same two ids and come to opposite answers, so the
    // delay for the first id falls on one side and their dials do not keep crossing.
    const bool ownFirst = PeerRules::ownIdSortsFirst(_ownId, tracker.id);
    link.stop();
    link.setLinkUp(false);
    switch (tracker.state)
    {
    // The peer is reached through its inbound link, so state, live link and failure count stay as
    // they are; this link merely stops counting as a dial under way.
    case PeerConnectionTracker::pcsLinkedInbound:
        link.setDialInProgress(false);
        if (ownFirst)
            link.setNextDialTime(now + PeerRules::kOwnIdFirstDialDelayMs);
        break;
    case PeerConnectionTracker::pcsInprogress:
    case PeerConnectionTracker::pcsLinkedOutbound:
    {
        // Read before the next line overwrites the state; the choice between short redial and
        // back-off depends on it.
        const bool wasInProgress = tracker.state == PeerConnectionTracker::pcsInprogress;
        tracker.state = PeerConnectionTracker::pcsNotLinked;
        tracker.clearLiveLink();
        tracker.lastRtRequestMs = 0;
        // The far end accepted the connection and then closed it without answering the hello, as
        // onPeerHello does with a duplicate. It probably has a link already, so the step goes back
        // to 0 and the failure count stays unchanged.
        if (wasInProgress && sessionWasUp)
        {
            CV_LOGI(kTag,
                    "outbound closed after TLS while in progress for [%s] - treating as already-linked, not a "
                    "failure",
                    tracker.id.c_str());
            link.setDialInProgress(false);
            link.setRedialStepMs(0);
            link.setNextDialTime(
                now + (ownFirst ? PeerRules::kOwnIdFirstDialDelayMs : PeerRules::kClosedAfterSessionRedialMs));
            break;
        }
        // Also counts the loss of a session that was fully linked, not just dials that failed.
        ++tracker.failedConnections;
        backOff(tracker, link, now);
        break;
    }
    default:
        // A loss reported for a peer that is already pcsNotLinked lengthens the wait but does not
        // add to failedConnections.
        backOff(tracker, link, now);
        break;
    }
    // Reached from every branch: whichever way the session ended, the streams wanted through this
    // link have to go with it.
    unsubscribeAllPeerKeys(link);
}

void PeerLinks::onOutboundPeerConnectionLost(uint64_t id)
{
    markChanged();
    RefPtr<IConnection> removed = _links.remove(id);
    // A link is in the table from the moment it was established, so finding it there tells a lost
    // session from a dial that never connected.
    const bool sessionWasUp = static_cast<bool>(removed);
    selectDomainTrafficFlowPeer();
    PeerConnectionTracker* tracker = trackerByOutboundLink(id);
    if (tracker == nullptr)
    {
        // A link whose tracker is gone leaves its streams and stops here.
        if (removed)
        {
            unsubscribeAllPeerKeys(*removed);
            removed->stop();
        }
        return;
    }
    RefPtr<IConnection> link = tracker->outboundLink;
    handleOutboundLoss(*tracker, *link, sessionWasUp);
}

void PeerLinks::onInboundPeerConnectionEstablished(uint64_t id)
{
    // No tracker is touched yet: which peer this is becomes known with its hello, in onPeerHello.
    markChanged();
    if (!_links.find(id))
        CV_LOGF(kTag, "inbound peer established but no connection object found!");
}

void PeerLinks::onInboundPeerConnectionLost(uint64_t id)
{
    markChanged();
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;
    link->setLinkUp(false);
    const std::string farEndId = link->getFarEndId();
    auto found = _trackers.find(farEndId);
    if (found != _trackers.end())
    {
        PeerConnectionTracker& tracker = *found->second;
        // Without an outbound link there is nothing to dial here, so the tracker goes with its
        // link, and the peer's next hello makes a new one.
        if (!tracker.outboundLink)
        {
            _trackers.erase(found);
        }
        else if (tracker.liveLink.get() == link.get())
        {
            // Reached when the lost link is the one that carries the peer. A duplicate that
            // onPeerHello reports lost has the same far end id but is not liveLink, so its end
            // must not unlink the peer.
            tracker.clearLiveLink();
            if (tracker.state == PeerConnectionTracker::pcsLinkedInbound)
                tracker.state = PeerConnectionTracker::pcsNotLinked;
            // The side whose id sorts first waits before dialling, which gives the other side time
            // to come back by itself. Where the own id does not sort first, the dial time already
            // on the link stands, and if it has passed, the next pass dials.
            if (tracker.state == PeerConnectionTracker::pcsNotLinked && PeerRules::ownIdSortsFirst(_ownId, tracker.id))
            {
                tracker.outboundLink->setNextDialTime(static_cast<uint64_t>(Utils::steadyNowMs()) +
                                                      PeerRules::kOwnIdFirstDialDelayMs);
                tracker.outboundLink->setDialInProgress(false);
            }
        }
        CV_LOGD(kTag, "inbound peer has dropped");
    }
    unsubscribeAllPeerKeys(*link);
    // The link is down now, so the choice passes it by; after its keys went,
    // so the next peer is not offered streams only this link wanted.
    selectDomainTrafficFlowPeer();
}

// ---------------------------------------------------------------------------
// The hello exchange

void PeerLinks::onPeerHelloResponse(uint64_t id, uint32_t, const std::string& farEndId, const std::string& name,
                                    const std::string& domainName, DomainId domain)
{
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;
    CV_LOGD(kTag, "onPeerHelloResponse(%lu, id=%s, mn=%s)", asUl(id), Utils::loggable(farEndId).c_str(),
            Utils::loggable(domainName).c_str());
    PeerConnectionTracker* tracker = trackerById(farEndId);
    // The id in the answer must belong to the tracker that dialled this very link. A server that
    // is configured under one id and answers with another fails this check.
    if (tracker == nullptr || tracker->outboundLink.get() != link.get())
    {
        // No tracker dials this link any more: it goes, and a tracker that
        // still owns it answers with its back-off instead of staying in
        // progress for good.
        link->setLinkUp(false);
        link->stop();
        _links.remove(id);
        // Looked up by link this time, since the id in the answer did not lead to the owner.
        // Passing false for sessionWasUp makes the owner count a failure and back off; the short
        // redial would soon meet the same mismatch again.
        PeerConnectionTracker* owner = trackerByOutboundLink(id);
        if (owner != nullptr)
            handleOutboundLoss(*owner, *link, false);
        return;
    }
    // Marked up before selectDomainTrafficFlowPeer runs below, because that choice passes over
    // links that are down.
    link->setLinkUp(true);
    tracker->domainName = domainName;
    tracker->farEndDomain = domain;
    tracker->name = name;
    selectDomainTrafficFlowPeer();

    // The peer's hello on an inbound link was accepted while this answer was on its way. The
    // inbound link stays, and this one ends without a failure count or back-off, since the peer is
    // linked.
    if (tracker->state == PeerConnectionTracker::pcsLinkedInbound)
    {
        CV_LOGD(kTag, "onPeerHelloResponse: outbound peer %s obsolete - already pcsLinkedInbound",
                Utils::loggable(farEndId).c_str());
        link->setLinkUp(false);
        link->setDialInProgress(false);
        link->stop();
        _links.remove(id);
        return;
    }
    // What remains is pcsNotLinked or pcsLinkedOutbound: an answer that no dial waits for, such as
    // a second one on a link already in use. The link is reported lost, which for a linked peer
    // ends its session too.
    if (tracker->state != PeerConnectionTracker::pcsInprogress)
    {
        CV_LOGW(kTag, "onPeerHelloResponse: outbound peer %s in unexpected state %d (%s) - dropping",
                Utils::loggable(farEndId).c_str(), tracker->state, PeerConnectionTracker::stateName(tracker->state));
        link->setLinkUp(false);
        _owner.onOutboundPeerConnectionLost(id);
        return;
    }
    // State and live link change together, as the tracker's invariant demands. setLiveLink also
    // forgets a probe sent on an earlier session.
    tracker->state = PeerConnectionTracker::pcsLinkedOutbound;
    tracker->setLiveLink(link.get());
    tracker->lastRtRequestMs = 0;
    removeDuplicatePeerRoutingEntries(farEndId, link.get());
    // With no tokens registered there is nothing to ask the peer for. What the link had asked for
    // on an earlier session was cleared when it was established, so those streams are asked for
    // again.
    if (_registry.tokenCount() != 0)
    {
        CV_LOGD(kTag, "onPeerHelloResponse sending outstanding subscriptions %s", Utils::loggable(farEndId).c_str());
        sendStreamTokenSubscriptionToPeer(nullptr, 0, *link);
    }
}

// Decides what becomes of an inbound link once its far end has named itself. A configured peer is
// accepted unless it is linked already, an unknown one gets a tracker of its own, and a second
// link of an unconfigured peer is dropped along with the first. Accepted links alone get an
// answer; refused and dropped ones are closed without one.
void PeerLinks::onPeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                            const std::string& domainName, DomainId domain)
{
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
    {
        CV_LOGW(kTag, "onPeerHello(%lu) - CONNECTION NOT FOUND", asUl(id));
        return;
    }
    CV_LOGD(kTag, "onPeerHello(%lu, id=%s)", asUl(id), Utils::loggable(farEndId).c_str());
    if (!_admitsOneMoreLink())
    {
        // Refused links leave the table too: nothing else would take them out.
        link->stop();
        _links.remove(id);
        return;
    }
    link->setLinkUp(true);

    bool reply = false;
    PeerConnectionTracker* tracker = trackerById(farEndId);
    if (tracker != nullptr && tracker->outboundLink)
    {
        tracker->domainName = domainName;
        tracker->farEndDomain = domain;
        // Both ends may dial at the same time. An own dial still in progress gives way to the link
        // on which the peer has already said hello.
        if (tracker->state == PeerConnectionTracker::pcsNotLinked ||
            tracker->state == PeerConnectionTracker::pcsInprogress)
        {
            tracker->state = PeerConnectionTracker::pcsLinkedInbound;
            tracker->setLiveLink(link.get());
            tracker->lastRtRequestMs = 0;
            IConnection& outbound = *tracker->outboundLink;
            // Taken out of the table and stopped right away. If the dial completes all the same,
            // onOutboundPeerConnectionEstablished finds the state changed and stops the link
            // again.
            _links.remove(outbound.getId());
            outbound.stop();
            outbound.setDialInProgress(false);
            removeDuplicatePeerRoutingEntries(farEndId, link.get());
            reply = true;
            CV_LOGD(kTag, "inbound peer has registered for %s - state = PeerConnectionTracker::pcsLinkedInbound",
                    Utils::loggable(farEndId).c_str());
        }
        else
        {
            // The peer is linked already, so the newcomer goes and the live link stays.
            // onInboundPeerConnectionLost leaves the tracker linked, because this link is not its
            // liveLink.
            link->setLinkUp(false);
            _owner.onInboundPeerConnectionLost(id);
            IConnection& outbound = *tracker->outboundLink;
            // An own dial that is still running beside a live inbound link is ended too, since the
            // peer needs no second link.
            if (tracker->liveLink.get() != &outbound && outbound.isDialInProgress())
            {
                _links.remove(outbound.getId());
                outbound.stop();
                outbound.setDialInProgress(false);
            }
            CV_LOGD(kTag, "duplicate inbound peer for %s while link established - dropping",
                    Utils::loggable(farEndId).c_str());
            // A peer that dials again may have lost the old session without this side noticing.
            // The round trip shows whether the live link still answers; the tracker keeps its link
            // id and time.
            probeLiveLink(*tracker);
        }
    }
    else if (tracker != nullptr)
    {
        // Neither link is kept. If the owner passes this report straight on to
        // onInboundPeerConnectionLost, the tracker is erased there, so nothing after this line may
        // use the tracker pointer.
        if (tracker->liveLink)
            _owner.onInboundPeerConnectionLost(tracker->liveLink->getId());
        link->setLinkUp(false);
        _owner.onInboundPeerConnectionLost(id);
    }
    else
    {
        // This tracker gets no outboundLink, which is how a peer that is not configured here is
        // told apart: it is never dialled, reconcilePeerTrackers does not mark it for removal, and
        // it is erased when its link is lost.
        std::unique_ptr<PeerConnectionTracker> created(new PeerConnectionTracker());
        created->id = farEndId;
        created->name = name;
        created->domainName = domainName;
        created->farEndDomain = domain;
        created->state = PeerConnectionTracker::pcsLinkedInbound;
        created->setLiveLink(link.get());
        _trackers.emplace(farEndId, std::move(created));
        removeDuplicatePeerRoutingEntries(farEndId, link.get());
        reply = true;
        CV_LOGD(kTag,
                "previously unknown inbound peer has registered for %s - state = "
                "PeerConnectionTracker::pcsLinkedInbound",
                Utils::loggable(farEndId).c_str());
    }
    if (!reply)
    {
        selectDomainTrafficFlowPeer();
        return;
    }

    ProtocolUtils::OutboundMessage message(&_bufferPool, MessageType::peerHello_Response, link.get());
    message.setString(ProtocolUtils::Keys::result, ProtocolUtils::Results::ok);
    message.setString(ProtocolUtils::Keys::id, _ownId);
    message.setString(ProtocolUtils::Keys::name, _configuration.name);
    message.setJson(ProtocolUtils::Keys::capabilities, peerCapabilities());
    // The plain server setting, without the override in sendPeerHello: the leaf policy read there
    // belongs to links that this server dials.
    message.setJson(ProtocolUtils::Keys::isMeshLeaf, _configuration.isMeshLeaf);
    message.setString(ProtocolUtils::Keys::domainName, _configuration.domainName);
    // requestValue came with the hello and goes back with the answer, so that the far end can
    // match the two.
    _statistics.countSent(message.sendWithToken(requestValue));
    // Only after the reply: the far end takes subscriptions only on a link
    // whose hello exchange it has completed.
    selectDomainTrafficFlowPeer();
    sendStreamTokenSubscriptionToPeer(nullptr, 0, *link);
}

// ---------------------------------------------------------------------------
// Peering documents and reconciliation

void PeerLinks::applyPeering(ConfigurationObjects::PeeringConfiguration& peering, uint64_t generation)
{
    // Documents can arrive out of order, so a numbered one must be newer than the last applied:
    // after 7, both 6 and 7 are dropped and 8 is taken. Generation 0 has no place in that order;
    // it is applied each time and leaves _appliedGeneration alone.
    if (generation != 0 && generation <= _appliedGeneration)
    {
        CV_LOGD(kTag, "dropping peering configuration %lu: %lu was applied already", asUl(generation),
                asUl(_appliedGeneration));
        return;
    }
    if (generation != 0)
        _appliedGeneration = generation;
    if (reconcilePeerTrackers(peering))
        _currentPeering = peering;
    _factory.onPeeringApplied(_currentPeering);
}

void PeerLinks::updatePeerTracker(PeerConnectionTracker& tracker, ConfigurationObjects::CorvanePeer& peer)
{
    // Defaults come before the comparison below. Otherwise a document that leaves certificate or
    // websocket path empty would look like a change against the stored peer, whose values are
    // filled in, and would cause a needless rebuild.
    fillPeerCertificateDefaults(peer);
    if (peer.protocol == ConfigurationObjects::peerProtocolWebsocket && peer.path.empty())
        peer.path = kWebSocketSubprotocol;
    const ConfigurationObjects::CorvanePeer& old = tracker.peer;
    // These settings need a new link object when they change; address, port, SNI and the others
    // can be set on the existing one. old refers to tracker.peer, so all comparing has to be done
    // before that is assigned.
    const bool sameTransport = peer.protocol == old.protocol && peer.path == old.path &&
                               peer.outboundWebSocketTlsPolicy == old.outboundWebSocketTlsPolicy &&
                               peer.certificate.certificate == old.certificate.certificate &&
                               peer.certificate.key == old.certificate.key;
    if (!sameTransport)
    {
        if (tracker.outboundLink && tracker.outboundLink == tracker.liveLink)
        {
            // The whole new peer is stored, including an address change that came with it, and the
            // live link is left untouched. A later document is compared with this stored peer, so
            // an equal transport takes the path below and leaves pendingConfigChange set.
            tracker.peer = peer;
            tracker.pendingConfigChange = true;
            CV_LOGI(kTag, "stashing cert/protocol change for [%s] until reconnect (live outbound)", tracker.id.c_str());
        }
        else
        {
            rebuildOutboundLink(tracker, peer);
        }
        return;
    }
    if (tracker.outboundLink)
    {
        IConnection& link = *tracker.outboundLink;
        link.setRemoteHost(peer.host.address);
        link.setRemotePort(peer.host.port);
        link.setSni(peer.sni.c_str());
        link.setConnectionTimeoutSecs(peer.connectionTimeoutSecs);
        link.setForceIsMeshLeaf(peer.forceIsMeshLeaf);
        link.setOutboundLeafPolicy(static_cast<int>(peer.outboundLeafPolicy));
        // A live link is passed over: while a change is put aside, the stored peer can have a
        // newer path than the session that is running.
        if (peer.protocol == ConfigurationObjects::peerProtocolWebsocket && tracker.liveLink.get() != &link)
            link.setWebSocketPath(peer.path);
        // Decides just whether a line is logged; the setters above have already run. It has to
        // come before tracker.peer is overwritten, or nothing would ever differ.
        if (!samePeerTarget(tracker.peer, peer))
        {
            CV_LOGI(kTag, "updated outbound dial target for [%s] to '%s':%d sni='%s' (state=%s)", tracker.id.c_str(),
                    peer.host.address.c_str(), peer.host.port, peer.sni.c_str(),
                    PeerConnectionTracker::stateName(tracker.state));
        }
    }
    tracker.peer = peer;
}

// The tracker must have an outbound link, and it must not be the live one; rebuildOutboundLink
// checks both. The local reference keeps the object alive until the last step, after table and
// tracker have let go of it.
void PeerLinks::disposeOutboundLink(PeerConnectionTracker& tracker)
{
    RefPtr<IConnection> link = tracker.outboundLink;
    unsubscribeAllPeerKeys(*link);
    link->shutdownSocket();
    link->stop();
    _links.remove(link->getId());
    tracker.outboundLink = nullptr;
}

void PeerLinks::rebuildOutboundLink(PeerConnectionTracker& tracker, ConfigurationObjects::CorvanePeer& peer)
{
    uint64_t nextDial = 0;
    uint64_t step = 0;
    bool hadLink = false;
    if (tracker.outboundLink)
    {
        // Dial time and step move to the new link, so a new certificate does not cut a back-off
        // short: a peer waiting until 60000 with a step of 8000 still waits until then and goes on
        // from 8000.
        nextDial = tracker.outboundLink->getNextDialTime();
        step = tracker.outboundLink->getRedialStepMs();
        hadLink = true;
        // Replacing the live link would end a working session. The callers test for this too;
        // should it happen, tracker.peer and pendingConfigChange stay as they were.
        if (tracker.outboundLink == tracker.liveLink)
        {
            CV_LOGW(kTag, "refusing to dispose live outbound LC for [%s]", tracker.id.c_str());
            return;
        }
        disposeOutboundLink(tracker);
    }
    RefPtr<IConnection> link = _factory.createOutboundPeerLink(peer);
    if (!link)
    {
        // The old link is gone at this point. With pendingConfigChange set,
        // connectOutboundPeersWhenDue tries again on its next pass; without it, the peer has no
        // outbound link until a later document brings one.
        CV_LOGE(kTag, "failed to rebuild outbound for [%s] after cert/protocol change", tracker.id.c_str());
        return;
    }
    // Without an earlier link, the first dial time set by the factory stands; copying the zeros
    // from above would overwrite it.
    if (hadLink)
    {
        link->setNextDialTime(nextDial);
        link->setRedialStepMs(step);
    }
    tracker.outboundLink = link;
    tracker.peer = peer;
    tracker.pendingConfigChange = false;
    _statistics.countAdmitted();
    CV_LOGI(kTag, "replaced unused outbound for [%s] with updated cert/protocol", tracker.id.c_str());
}

void PeerLinks::attachOutboundLink(PeerConnectionTracker& tracker, ConfigurationObjects::CorvanePeer& peer)
{
    if (tracker.outboundLink)
    {
        updatePeerTracker(tracker, peer);
        return;
    }
    RefPtr<IConnection> link = _factory.createOutboundPeerLink(peer);
    if (!link)
        return;
    // The state is left alone: a peer linked inbound stays so, and its new outbound link is first
    // dialled after the inbound one is lost and the tracker is pcsNotLinked.
    tracker.outboundLink = link;
    tracker.peer = peer;
    _statistics.countAdmitted();
    CV_LOGI(kTag, "attached outbound to existing peer [%s @ '%s':%d] - keeping %s", tracker.id.c_str(),
            peer.host.address.c_str(), peer.host.port, PeerConnectionTracker::stateName(tracker.state));
}

void PeerLinks::removeTracker(PeerConnectionTracker& tracker)
{
    RefPtr<IConnection> link = tracker.outboundLink;
    // Copied, because erasing the entry destroys the tracker, and the id is still needed for the
    // log line after that. Callers must not use the tracker afterwards either.
    const std::string id = tracker.id;
    if (link)
    {
        if (tracker.liveLink.get() == link.get())
            tracker.clearLiveLink();
        unsubscribeAllPeerKeys(*link);
        link->shutdownSocket();
        link->stop();
        _links.remove(link->getId());
    }
    // A live inbound link stays served as a link without tracker: its far end
    // still dials us, and dropping it would only make it come back.
    _trackers.erase(id);
    CV_LOGD(kTag, "removed peer connection to [%s]", id.c_str());
}

// Brings the trackers in line with the document in steps: mark, walk the peers, remove what stayed
// marked, then add the new ones. New trackers wait in collected, because a replacement has the
// same id as the tracker it replaces and the map has room for one of them.
bool PeerLinks::reconcilePeerTrackers(ConfigurationObjects::PeeringConfiguration& peering)
{
    for (auto& entry : _trackers)
    {
        // Peers that merely dialled in have no outbound link and stay unmarked, so a document that
        // does not name them leaves them in place.
        if (entry.second->outboundLink)
            entry.second->markedForRemoval = true;
    }
    std::vector<TrackerPtr> collected;
    for (ConfigurationObjects::CorvanePeer& peer : peering.peers)
    {
        peer.id = upperCase(peer.id);
        // Skipping a disabled peer leaves its mark set, so the tracker it had is removed below. A
        // server's own id may be in the list; it is passed over, so the server never dials itself.
        if (!peer.enabled || peer.id == _ownId)
            continue;
        // This gives a warning and nothing more: the tracker is still made or updated like that of
        // any other peer.
        const std::string setting = _factory.switchedOffTransportSetting(peer);
        if (!setting.empty())
        {
            CV_LOGW(kTag, "peer [%s] cannot be dialled: its transport is switched off - set %s to true to dial it",
                    peer.id.c_str(), setting.c_str());
        }
        fillPeerCertificateDefaults(peer);
        PeerConnectionTracker* tracker = trackerById(peer.id);
        if (tracker == nullptr)
        {
            TrackerPtr created = createPeerTracker(peer);
            if (created)
                collected.push_back(std::move(created));
            continue;
        }
        // A linked peer keeps its tracker and its session even when its address changed; the new
        // target is meant for the next dial.
        if (tracker->state == PeerConnectionTracker::pcsLinkedOutbound ||
            tracker->state == PeerConnectionTracker::pcsLinkedInbound)
        {
            if (tracker->outboundLink)
                updatePeerTracker(*tracker, peer);
            else
                attachOutboundLink(*tracker, peer);
            tracker->markedForRemoval = false;
            continue;
        }
        if (!tracker->outboundLink)
        {
            attachOutboundLink(*tracker, peer);
            tracker->markedForRemoval = false;
        }
        else if (samePeerTarget(tracker->peer, peer))
        {
            updatePeerTracker(*tracker, peer);
            tracker->markedForRemoval = false;
        }
        else
        {
            // The target changed while the peer was not linked, say from port 443 to 8443. The old
            // tracker stays marked and makes room for the replacement; if no replacement can be
            // made, the mark is cleared and the old one goes on.
            TrackerPtr replacement = createPeerTracker(peer);
            if (!replacement)
                tracker->markedForRemoval = false;
            else
                collected.push_back(std::move(replacement));
        }
    }

    // Gathered first, because removeTracker erases from _trackers, which would invalidate the
    // iterator of a loop over the map.
    std::vector<PeerConnectionTracker*> marked;
    for (auto& entry : _trackers)
    {
        if (entry.second->markedForRemoval)
            marked.push_back(entry.second.get());
    }
    for (PeerConnectionTracker* tracker : marked)
        removeTracker(*tracker);

    for (TrackerPtr& tracker : collected)
    {
        _statistics.countAdmitted();
        // Happens when a document lists a new peer twice: neither entry finds a tracker in the
        // map, so both make one. The first is added, and the second is stopped and discarded here.
        if (_trackers.count(tracker->id) != 0)
        {
            CV_LOGW(kTag, "peer tracker [%s] already present while adding replacement - discarding new tracker",
                    tracker->id.c_str());
            tracker->outboundLink->stop();
            continue;
        }
        // Copied out first, because the call below moves the tracker away while it also needs the
        // id as its key.
        const std::string id = tracker->id;
        _trackers.emplace(id, std::move(tracker));
    }
    selectDomainTrafficFlowPeer();
    markChanged();
    return true;
}

PeerSnapshot PeerLinks::snapshot() const
{
    // Values are copied out, so a reader of the snapshot needs neither trackers nor links. For a
    // peer without a live link, the link fields keep the defaults of PeerTrackerSnapshot.
    PeerSnapshot peers;
    peers.reserve(_trackers.size());
    for (const auto& entry : _trackers)
    {
        const PeerConnectionTracker& tracker = *entry.second;
        PeerTrackerSnapshot peer;
        peer.id = tracker.id;
        peer.name = tracker.name;
        peer.domainName = tracker.domainName;
        // The 64-bit count is cut to its low 32 bits, so a count of 4294967296 would show as 0.
        peer.failedConnections = static_cast<uint32_t>(tracker.failedConnections);
        peer.state = tracker.state;
        peer.hasOutboundLink = tracker.outboundLink.get() != nullptr;
        if (tracker.liveLink)
        {
            IConnection& link = *tracker.liveLink;
            peer.hasLiveLink = true;
            peer.address = link.getAddress();
            peer.allowsTraffic = link.allowsTraffic();
            // Held in a local, so that begin and end below belong to the same set.
            const std::set<std::string> capabilities = link.getCapabilities();
            peer.capabilities.assign(capabilities.begin(), capabilities.end());
            peer.farEndId = link.getFarEndId();
            peer.farEndName = link.getFarEndName();
            peer.farEndDomainName = link.getFarEndDomainName();
            peer.isMeshLeaf = link.isMeshLeaf();
            peer.linkType = static_cast<int>(link.getType());
            peer.transportProtocol = link.getTransportProtocol();
            peer.supportsPeerRt = link.supportsPeerRt();
            peer.procMs = link.getProcMs();
            peer.rtMs = link.getRtMs();
            peer.rtRating = link.getRtRating();
        }
        peers.push_back(std::move(peer));
    }
    // The trackers are kept by id; the reports list them in one order.
    std::sort(peers.begin(), peers.end(),
              [](const PeerTrackerSnapshot& a, const PeerTrackerSnapshot& b) { return a.id < b.id; });
    return peers;
}
