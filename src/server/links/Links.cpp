/*
 * Admits client links, answers round trips on them and takes them out of service. An offer passes
 * the stop flag, the admission check and, when the table is full, the closing of one link still
 * setting up; then a Connection is built, configured, started and entered in the table. Round
 * trips and removals look their link up by id in that table, so a link that has gone meanwhile is
 * skipped. stop empties the table and refuses later offers until prepare is called.
 */
#include "server/links/Links.h"

#include <unistd.h>

#include "config/CorvaneServer.h"
#include "server/IEventBaseSource.h"
#include "server/ServerStatistics.h"
#include "server/links/Admission.h"
#include "server/links/Connection.h"
#include "server/links/LinkTable.h"
#include "server/reports/ReportSchedule.h"
#include "server/tls/ServerTls.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "shared/ILogger.h"
#include "shared/ProcessMonitor.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

// The predicate tells _settingUp whether an entry still counts. The table lookup comes first, so a
// link is asked about its first frame only while the table holds it.
Links::Links(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links, ServerStatistics& statistics,
             ReportSchedule& reports, ServerTls& tls, IEventBaseSource& eventBases, BufferPool& bufferPool,
             const Sys::ProcessMonitor& processMonitor, TaskExecutor& mainQueue, IConnectionOwner& owner,
             ILinkClosedListener& closedListener)
    : Subsystem(configuration), _links(links), _statistics(statistics), _reports(reports), _tls(tls),
      _eventBases(eventBases), _bufferPool(bufferPool), _processMonitor(processMonitor), _mainQueue(mainQueue),
      _owner(owner), _closedListener(closedListener),
      _settingUp([this](const LinksSettingUp::Entry& entry)
                 { return _links.find(entry.id) && entry.link->isAwaitingFirstFrame(); })
{
}

bool Links::canAcceptIncomingConnection(uint64_t linksNotCounted)
{
    Admission::Sample sample;
    sample.smoothedCpu = _processMonitor.getSmoothedLoad();
    sample.instantCpu = _processMonitor.getLoad();
    const TaskExecutor::Statistics queues = _mainQueue.getStatistics();
    sample.lowPriorityDepth = queues.lowPriorityQueueDepth;
    sample.normalPriorityDepth = queues.normalPriorityQueueDepth;
    const uint64_t count = _links.count();
    // Clamped so the unsigned difference cannot wrap: with 1 link not counted, a count of 100
    // gives 99 and a count of 0 stays 0.
    sample.linkCount = count > linksNotCounted ? count - linksNotCounted : 0;
    return Admission::admits(_configuration.limits, sample);
}

RefPtr<IConnection> Links::acceptConnection(int socket, size_t challengeLength, const uint8_t* challenge)
{
    if (_stopped)
    {
        CV_LOGD(kTag, "connection offered while stopping is closed");
        if (socket >= 0)
            ::close(socket);
        return nullptr;
    }
    // A full table makes room by closing the oldest link still setting up,
    // once the other checks admit the new one.
    const LinksSettingUp::Entry oldest = _settingUp.oldest(_links.size());
    const uint64_t limit = Admission::linkLimit(_configuration.limits);
    // Stays null when the limit is 0 or there is still room; the newcomer is then judged against
    // the full count. With a limit of 100 and 100 links, a displaced link lowers that count to 99.
    Connection* const displaced = limit != 0 && _links.count() >= limit ? oldest.link : nullptr;
    if (!canAcceptIncomingConnection(displaced != nullptr ? 1 : 0))
    {
        _statistics.countDenied();
        CV_LOGW(kTag, "client connection request denied due to limits");
        if (socket >= 0)
            ::close(socket);
        return nullptr;
    }

    if (displaced != nullptr)
    {
        if (_displacements.admit(this))
            CV_LOGW(kTag, "{%p} closed before its first frame to make room for a new link",
                    static_cast<void*>(displaced));
        dropClosedLink(displaced->getId());
    }

    _statistics.countAdmitted();
    _reports.markLinksChanged();
    const uint64_t id = _links.nextId();

    Connection* made;
    if (socket < 0)
    {
        // A websocket link: its transport owns no descriptor of ours.
        made = new Connection(nullptr, id, -1, &_owner, nullptr);
    }
    else
    {
        CV_LOGD(kTag, "new connection from %s", Utils::peerAddressText(socket).c_str());
        // The link owns the socket from here on and closes it when it goes.
        made = new Connection(_tls.getSslCtxForName("*"), id, socket, &_owner, _eventBases.getLeastLoadedEventBase());
    }
    made->setRequestLimit(RequestGauge::limitUnder(_configuration.limits.lowPriorityQueueThreshold));
    RefPtr<IConnection> link = RefPtr<IConnection>::adopt(made);

    if (challengeLength > 0 && challenge != nullptr)
        link->setAuthChallenge(challenge, challengeLength);
    link->setType(ctClient);
    link->setVerifyPeerCertificates(_configuration.tls.verifyPeers);
    link->setAllowsTraffic(true);

    // A link that fails to start was never entered in the table, so no removal is needed. The
    // socket is not closed here because it already belongs to the link.
    if (!link->start())
    {
        _statistics.countDenied();
        CV_LOGW(kTag, "client connection request denied due to connection start failure");
        return nullptr;
    }

    _links.insert(link);
    // Websocket links are not tracked here, so they are never picked to make room; nor is a link
    // whose first frame has already arrived.
    if (socket >= 0 && made->isAwaitingFirstFrame())
        _settingUp.add(id, made);

    if (link->isPeerAuthRequired())
    {
        ProtocolUtils::OutboundMessage message(&_bufferPool, MessageType::peerAuth, link.get());
        message.setString(ProtocolUtils::Keys::material,
                          Utils::bytesToHex(link->getAuthChallenge(), link->getAuthChallengeLength()));
        _statistics.countSent(message.send());
    }
    return link;
}

void Links::dropClosedLink(uint64_t id)
{
    // This reference keeps the link alive once the table has given up its own, so stop can still
    // be called on it. A second call for the same id finds nothing and returns.
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;
    _closedListener.onLinkClosing(*link);
    _links.remove(id);
    _reports.markLinksChanged();
    link->stop();
}

bool Links::prepare()
{
    _stopped = false;
    return true;
}

void Links::stop()
{
    _stopped = true;
    // Cleared before the links are released, so no entry outlives its link. Unlike dropClosedLink,
    // this path does not tell the closed listener.
    _settingUp.clear();
    _reports.markLinksChanged();
    for (RefPtr<IConnection>& link : _links.removeAll())
        link->stop();
}

void Links::answerRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs)
{
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;
    CV_LOGD(kTag, "onRoundtrip(%lu, peer=%s, clientTs=%lu)", static_cast<unsigned long>(id),
            Utils::loggable(link->getFarEndId()).c_str(), static_cast<unsigned long>(clientTs));

    ProtocolUtils::OutboundMessage reply(&_bufferPool, MessageType::roundtrip_Response, link.get());
    reply.setJson(ProtocolUtils::Keys::clientTs, clientTs);
    reply.setJson(ProtocolUtils::Keys::serverIoRxTsNs, receivedNs);
    // Read last, just before the send, so it also covers the time the request waited to be
    // answered.
    reply.setJson(ProtocolUtils::Keys::serverIoTxTsNs, static_cast<uint64_t>(Utils::steadyNowNs()));
    _statistics.countSent(reply.sendWithToken(requestValue));
}
