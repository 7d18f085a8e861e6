// Loop-detection checks passed along the mesh: each server adds its entry to
// a check's path and passes it on; one that finds its own id in the path has
// found a loop.

#include <algorithm>
#include <cctype>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/peers/PeerLinks.h"
#include "server/wire/InboundMessage.h"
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

// One entry of a check's path, as far as it could be read.
struct PathEntry
{
    bool readable = false;
    std::string node;
    uint64_t connection = 0;
    std::string farEnd;
    uint64_t sentMs = 0;
};

bool readNumber(const nlohmann::json& entry, const char* key, uint64_t& out)
{
    auto found = entry.find(key);
    return found != entry.end() && found->is_number() && ProtocolUtils::lowBits64(*found, out);
}

bool readText(const nlohmann::json& entry, const char* key, std::string& out)
{
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

// False when the entry has no text "i"; readable tells whether the rest could
// be read too.
bool readEntry(const nlohmann::json& value, PathEntry& entry)
{
    if (!value.is_object() || !readText(value, ProtocolUtils::Keys::pathNode, entry.node))
        return false;
    std::transform(entry.node.begin(), entry.node.end(), entry.node.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    entry.readable = readNumber(value, ProtocolUtils::Keys::pathConnection, entry.connection) &&
                     readText(value, ProtocolUtils::Keys::pathFarEnd, entry.farEnd) &&
                     readNumber(value, ProtocolUtils::Keys::pathTimestamp, entry.sentMs);
    return true;
}

} // namespace

void PeerLinks::checkForLoop(uint64_t id, ProtocolUtils::InboundMessage& message)
{
    nlohmann::json path;
    message.getJson(ProtocolUtils::Keys::path, path);
    if (!path.is_array())
    {
        CV_LOGD(kTag, "onPeerLoopDetectionCheck did not receive a path array");
        return;
    }
    // What a peer sends is logged within its link's budget; a check whose
    // link has gone is not logged at all.
    auto admitted = [this, id]()
    {
        RefPtr<IConnection> link = _links.find(id);
        return link && link->admitFarEndWarning();
    };
    for (const nlohmann::json& value : path)
    {
        PathEntry entry;
        // An entry that cannot be read is never passed on: every server on
        // the way would fail on it again.
        if (!readEntry(value, entry) || !entry.readable)
        {
            if (admitted())
                CV_LOGE(kTag, "onPeerLoopDetectionCheck failed to process message");
            return;
        }
        if (entry.node == _ownId)
        {
            if (admitted())
                CV_LOGF(kTag,
                        "onPeerLoopDetectionCheck path contains my id on connection %lu.  the message was sent via "
                        "connection %lu to peer %s at %lu",
                        asUl(id), asUl(entry.connection), Utils::loggable(entry.farEnd).c_str(), asUl(entry.sentMs));
            return;
        }
    }
    // Held: a send that fails may end a link while they are walked.
    std::vector<RefPtr<IConnection>> targets;
    for (auto& tracker : _trackers)
    {
        if (tracker.second->liveLink && tracker.second->liveLink->getId() != id)
            targets.push_back(tracker.second->liveLink);
    }
    for (RefPtr<IConnection>& link : targets)
        sendLoopCheck(*link, path);
}

void PeerLinks::sendLoopDetectionChecks()
{
    if (_configuration.disableLoopDetection || _trackers.empty())
        return;
    std::vector<RefPtr<IConnection>> targets;
    for (auto& tracker : _trackers)
    {
        if (tracker.second->liveLink)
            targets.push_back(tracker.second->liveLink);
    }
    for (RefPtr<IConnection>& link : targets)
        sendLoopCheck(*link, nlohmann::json::array());
}

void PeerLinks::sendLoopCheck(IConnection& link, nlohmann::json path)
{
    path.push_back({{ProtocolUtils::Keys::pathConnection, link.getId()},
                    {ProtocolUtils::Keys::pathNode, _ownId},
                    {ProtocolUtils::Keys::pathFarEnd, link.getFarEndId()},
                    {ProtocolUtils::Keys::pathTimestamp, static_cast<uint64_t>(Utils::steadyNowMs())}});
    ProtocolUtils::OutboundMessage message(&_bufferPool, MessageType::loopDetectionCheck, &link);
    message.setJson(ProtocolUtils::Keys::path, path);
    _statistics.countSent(message.send());
}

void PeerLinks::dropLoopedLink(uint64_t id)
{
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
    {
        CV_LOGE(kTag, "loop detected but no connection object found!");
        return;
    }
    PeerConnectionTracker* tracker = nullptr;
    for (auto& entry : _trackers)
    {
        if (entry.second->liveLink.get() == link.get())
            tracker = entry.second.get();
    }
    if (tracker == nullptr)
        return;
    CV_LOGW(kTag, "dropping connection %lu because of a detected loop", asUl(id));
    tracker->state = PeerConnectionTracker::pcsNotLinked;
    tracker->clearLiveLink();
    tracker->lastRtRequestMs = 0;
    link->setLinkUp(false);
    link->stop();
    // A stopped link reports no loss of its own; without this it would stay
    // in the link table and in every stream it subscribed.
    if (tracker->outboundLink.get() == link.get())
        onOutboundPeerConnectionLost(id);
    else
        _owner.onInboundPeerConnectionLost(id);
}
