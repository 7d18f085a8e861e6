// Round trips to linked peers, timed by their links, and what the thresholds
// make of slow ones.

#include "config/CorvaneServer.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/peers/PeerLinks.h"
#include "server/peers/PeerRules.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";

unsigned long asUl(uint64_t value)
{
    return static_cast<unsigned long>(value);
}

unsigned asU(uint32_t value)
{
    return static_cast<unsigned>(value);
}

} // namespace

void PeerLinks::scheduleRoundtripRequests(uint64_t nowMs)
{
    const int32_t intervalMs = _configuration.peerRtTestIntervalMs;
    if (intervalMs < 1 || _trackers.empty())
        return;
    // Held: a send that fails may end a link while the trackers are walked.
    std::vector<RefPtr<IConnection>> due;
    for (auto& entry : _trackers)
    {
        PeerConnectionTracker& tracker = *entry.second;
        if (!tracker.liveLink)
            continue;
        const bool linked = tracker.state == PeerConnectionTracker::pcsLinkedOutbound ||
                            tracker.state == PeerConnectionTracker::pcsLinkedInbound;
        // Unsigned: linking resets the last request to 0, so a newly linked
        // peer is asked at the next tick.
        if (linked && tracker.liveLink->supportsPeerRt() &&
            nowMs - tracker.lastRtRequestMs >= static_cast<uint64_t>(intervalMs))
        {
            tracker.lastRtRequestMs = nowMs;
            due.push_back(tracker.liveLink);
        }
    }
    for (RefPtr<IConnection>& link : due)
        sendRoundtripRequest(*link);
}

void PeerLinks::sendRoundtripRequest(IConnection& link)
{
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    CV_LOGD(kTag, "sending roundtrip request ts=%lu to peer %s", asUl(now), link.getFarEndId().c_str());
    // Recorded before it is sent: the answer may arrive on the link's thread
    // before send returns, and the link takes only answers it recorded.
    link.noteRoundtripSent(now);
    ProtocolUtils::OutboundMessage message(&_bufferPool, MessageType::roundtrip, &link);
    message.setJson(ProtocolUtils::Keys::clientTs, now);
    _statistics.countSent(message.send());
}

void PeerLinks::probeLiveLink(PeerConnectionTracker& tracker)
{
    // Only a peer that answers round trips can show that its link is alive;
    // for any other the established link stays until its transport ends it.
    IConnection& live = *tracker.liveLink;
    if (!live.supportsPeerRt())
        return;
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    if (tracker.probedLinkId != live.getId())
    {
        tracker.probedLinkId = live.getId();
        tracker.probeSentMs = now;
        sendRoundtripRequest(live);
        return;
    }
    if (now - tracker.probeSentMs < PeerRules::kSilentLinkProbeMs)
        return;
    // The peer dials in again and its established link has gone silent: the
    // far end is gone without a close (killed, or its host lost). The
    // transport's event path ends the link and reports it lost, and the
    // peer's next hello is taken. A far end that is alive answers and keeps
    // its link, whoever else holds its certificate.
    CV_LOGI(kTag, "peer %s: link %lu did not answer a round trip in %lu ms while the peer linked again - ending it",
            Utils::loggable(tracker.id).c_str(), asUl(live.getId()), asUl(now - tracker.probeSentMs));
    tracker.forgetProbe();
    live.shutdownSocket();
}

void PeerLinks::recordRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating)
{
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;
    const std::string peer = link->getFarEndId();
    CV_LOGD(kTag, "onRoundtripResponse(%lu, peer=%s, rtMs=%u, rtRating=%u)", asUl(id), Utils::loggable(peer).c_str(),
            asU(rtMs), asU(rating));
    PeerConnectionTracker* tracker = trackerById(peer);
    if (tracker != nullptr && tracker->probedLinkId == id)
        tracker->forgetProbe();
    if (_configuration.peerRtBehaviors.empty())
        return;
    const ConfigurationObjects::CorvaneCvRtTimingBehavior* behavior =
        PeerRules::chooseRtBehavior(_configuration.peerRtBehaviors, rtMs);
    if (behavior == nullptr)
    {
        CV_LOGD(kTag, "%s : rtMs of %u no action", Utils::loggable(peer).c_str(), asU(rtMs));
        return;
    }
    // Any other code only logs that it is undefined, and still runs its command.
    switch (behavior->behavior)
    {
    case ConfigurationObjects::rtBehaviorNone:
        CV_LOGD(kTag, "%s : rtMs of %u no action", Utils::loggable(peer).c_str(), asU(rtMs));
        break;
    case ConfigurationObjects::rtBehaviorReportInfo:
        CV_LOGI(kTag, "%s : rtMs of %u info level report", Utils::loggable(peer).c_str(), asU(rtMs));
        break;
    case ConfigurationObjects::rtBehaviorReportWarning:
        CV_LOGW(kTag, "%s : rtMs of %u warn level report", Utils::loggable(peer).c_str(), asU(rtMs));
        break;
    case ConfigurationObjects::rtBehaviorReportError:
        CV_LOGE(kTag, "%s : rtMs of %u error level report", Utils::loggable(peer).c_str(), asU(rtMs));
        break;
    case ConfigurationObjects::rtBehaviorDropPeer:
        CV_LOGF(kTag, "%s : rtMs of %u drop & fatal level report", Utils::loggable(peer).c_str(), asU(rtMs));
        // The transport's event path ends the link and its loss is handled
        // as any other: the peer is dialled again by its back-off.
        link->shutdownSocket();
        break;
    default:
        CV_LOGE(kTag, "%s : rtMs of %u has undefined behavior", Utils::loggable(peer).c_str(), asU(rtMs));
        break;
    }
    if (behavior->runCmd.empty())
        return;
    _commands.submit(peer, PeerRules::rtCommand(behavior->runCmd, rtMs, peer, true),
                     PeerRules::rtCommand(behavior->runCmd, rtMs, peer, false));
}
