// Stream subscriptions between linked peers, and the tokens a peer blocks.

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/peers/PeerLinks.h"
#include "server/peers/PeerRules.h"
#include "server/reports/ReportSchedule.h"
#include "server/streams/DomainTable.h"
#include "server/streams/GroupRestrictions.h"
#include "server/streams/StreamRegistry.h"
#include "server/wire/InboundMessage.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "server/wire/WireFrame.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";
// What {"groups":[]} adds around its groups, with room to spare.
constexpr size_t kGroupsEnvelopeBytes = 16;

// The log formats use %lu, which needs exactly this type; where unsigned long has 32 bits, the
// upper half of the value is dropped.
unsigned long asUl(uint64_t value)
{
    return static_cast<unsigned long>(value);
}

// Either side may have dialled. A tracker can hold a live link without being in one of these
// states, so callers test both.
bool isLinked(const PeerConnectionTracker& tracker)
{
    return tracker.state == PeerConnectionTracker::pcsLinkedOutbound ||
           tracker.state == PeerConnectionTracker::pcsLinkedInbound;
}

// A type failure of a subscription element, caught by the message's handler.
struct BadElement
{
};

// std::toupper is undefined for negative values other than EOF, so each char passes through
// unsigned char first.
std::string upperCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Groups travel in messages of at most kMaxGroupsPerMessage groups that fit one
// frame; a key counts as sent only once the message carrying it went out.
class GroupBatcher
{
  public:
    using Flush = std::function<bool(nlohmann::json&)>;
    // The callback must return true only when its message went out, because flush reports the keys
    // as sent on that answer alone. It is not called for an empty batch.
    explicit GroupBatcher(Flush flush) : _flush(std::move(flush)) {}

    // The keys of every message sent so far.
    std::vector<std::string> add(const std::string& key, nlohmann::json group)
    {
        std::vector<std::string> sent;
        // The extra byte is the comma that separates this group from the next in the array.
        const size_t bytes = group.dump().size() + 1;
        // Tested before the group is added, so the waiting groups go out first and this one starts
        // a new message. A group too large for a frame by itself is still queued, since an empty
        // batch is not flushed.
        if (!_keys.empty() && _bytes + bytes + kGroupsEnvelopeBytes > ProtocolUtils::kMaxFramePayload)
            sent = flush();
        _groups.push_back(std::move(group));
        _keys.push_back(key);
        _bytes += bytes;
        // A full batch leaves at once instead of waiting for the next group. With small groups,
        // 150 of them go out as 64, 64 and, at the final flush, 22.
        if (_keys.size() >= PeerRules::kMaxGroupsPerMessage)
        {
            std::vector<std::string> more = flush();
            sent.insert(sent.end(), more.begin(), more.end());
        }
        return sent;
    }

    std::vector<std::string> flush()
    {
        std::vector<std::string> sent;
        if (_keys.empty())
            return sent;
        // On success the keys move to the result; on failure the result stays empty. Either way
        // the batch is emptied below, so failed groups are not tried again by this batcher.
        if (_flush(_groups))
            sent.swap(_keys);
        _keys.clear();
        _groups = nlohmann::json::array();
        _bytes = 0;
        return sent;
    }

  private:
    Flush _flush;
    nlohmann::json _groups = nlohmann::json::array();
    // Runs parallel to _groups: the key at an index names the group at that index.
    std::vector<std::string> _keys;
    // Serialized size of the waiting groups with one comma each; the envelope is added only in the
    // size test.
    size_t _bytes = 0;
};

// Scope 1 takes linked peers of any domain, 2 those in this server's own domain, 3 those outside
// it; another value selects none. The result holds references, so callers can send without walking
// the trackers, which a failing send may change.
std::vector<RefPtr<IConnection>> PeerLinks::linkedPeersInScope(int scope, uint64_t excludedId)
{
    const DomainId ownDomain = _domains.getOwnDomain();
    std::vector<RefPtr<IConnection>> links;
    for (auto& entry : _trackers)
    {
        const PeerConnectionTracker& tracker = *entry.second;
        // An excludedId of 0 stands for no exclusion in the callers here, which relies on no link
        // having that id.
        if (!tracker.liveLink || !isLinked(tracker) || tracker.liveLink->getId() == excludedId)
            continue;
        const bool sameDomain = tracker.liveLink->getFarEndDomain() == ownDomain;
        if (scope == 1 || (scope == 2 && sameDomain) || (scope == 3 && !sameDomain))
            links.push_back(tracker.liveLink);
    }
    return links;
}

bool PeerLinks::sendGroups(IConnection& link, int opcode, nlohmann::json& groups)
{
    ProtocolUtils::OutboundMessage message(&_bufferPool, static_cast<MessageType>(opcode), &link);
    message.setJson(ProtocolUtils::Keys::groups, groups);
    const size_t bytes = message.send();
    _statistics.countSent(bytes);
    // A send that returns 0 bytes counts as failed. The subscribe paths mark a key on the link
    // only after a true result.
    return bytes != 0;
}

// The token is this server's own number for the key, which the receiver keeps as the peer's token.
// Multicast fields are added only when forwarding is configured and the token has a route.
nlohmann::json PeerLinks::subscriptionGroup(const std::string& key, uint16_t token)
{
    nlohmann::json group = {{ProtocolUtils::Keys::key, key}, {ProtocolUtils::Keys::token, token}};
    const StreamRoute* route = _registry.findRoute(token);
    if (_configuration.forwardMulticastAddressing && route != nullptr)
    {
        group[ProtocolUtils::Keys::multicastReflectRxAddress] = route->multicastRxAddress;
        group[ProtocolUtils::Keys::multicastReflectRxPort] = route->multicastRxPort;
        group[ProtocolUtils::Keys::multicastReflectTxAddress] = route->multicastTxAddress;
        group[ProtocolUtils::Keys::multicastReflectTxPort] = route->multicastTxPort;
    }
    return group;
}

// Tells whether someone other than the given link wants the stream. If peer A is the only entry on
// a route, the answer is false for A and true for B, which keeps two servers from holding a stream
// open merely by subscribing to each other.
bool PeerLinks::hasDemandBeyond(uint16_t token, const IConnection& link)
{
    const StreamRoute* route = _registry.findRoute(token);
    if (route == nullptr)
        return false;
    // A static route counts as demand even with nobody registered on it.
    if (route->isStatic || !route->clients.empty())
        return true;
    // The peer's own subscription is no demand to subscribe it back.
    for (const PeerRouteEntry& entry : route->peers)
    {
        if (entry.link.get() != &link)
            return true;
    }
    return false;
}

// Works in two modes: a key with a real token subscribes that one stream, while a null key or the
// registry's "no token" offers every stream in the registry. Both modes pass the same admission
// test and mark keys on the link only once sent.
void PeerLinks::sendStreamTokenSubscriptionToPeer(const std::string* key, uint16_t token, IConnection& link)
{
    const std::string display = link.getDisplayName();
    // The order runs from policy to need: this server's restrictions, the far end's restrictions,
    // an existing subscription, and last the demand on the route. The first failing test ends it.
    auto admissible = [&](const std::string& streamKey, uint16_t streamToken)
    {
        if (streamKey.empty() || !_restrictions.isGroupAllowed(streamKey))
        {
            CV_LOGD(kTag, "skipping peer registration for %s to %s - locally restricted",
                    Utils::loggable(streamKey).c_str(), display.c_str());
            return false;
        }
        if (!link.isAllowedByFarEndGroupRestrictions(streamKey.c_str()))
        {
            CV_LOGD(kTag, "skipping peer registration for %s to %s - remotely restricted",
                    Utils::loggable(streamKey).c_str(), display.c_str());
            return false;
        }
        // Makes repeated calls harmless: a key already marked on this link is not sent again. It
        // is the one refusal without a log line, being the normal case when a stream gains another
        // participant.
        if (link.isSubscribedToPeerKey(streamKey))
            return false;
        if (!hasDemandBeyond(streamToken, link))
        {
            CV_LOGD(kTag, "skipping %s to %s - no local, static, or peer demand", Utils::loggable(streamKey).c_str(),
                    display.c_str());
            return false;
        }
        return true;
    };

    if (key != nullptr && token != StreamRegistry::kNoToken)
    {
        if (!admissible(*key, token))
            return;
        CV_LOGD(kTag, "[2]registering for %s with peer %s", Utils::loggable(*key).c_str(), display.c_str());
        nlohmann::json groups = nlohmann::json::array({subscriptionGroup(*key, token)});
        // Marked after the send, so that a failed message leaves the key unmarked and a later call
        // can try it again.
        if (sendGroups(link, static_cast<int>(MessageType::peerStreamSubscribe), groups))
            link.addSubscribedToPeerKey(*key);
        return;
    }

    CV_LOGD(kTag, "registering for all streams with peer %s", Utils::loggable(link.getFarEndId()).c_str());
    GroupBatcher batcher([this, &link](nlohmann::json& groups)
                         { return sendGroups(link, static_cast<int>(MessageType::peerStreamSubscribe), groups); });
    // Takes what the batcher reports as sent, which can be keys from earlier rounds of the loop
    // and not the one just added.
    auto mark = [&link](const std::vector<std::string>& keys)
    {
        for (const std::string& sent : keys)
            link.addSubscribedToPeerKey(sent);
    };
    for (const auto& entry : _registry.streamTokens())
    {
        if (!admissible(entry.first, entry.second))
            continue;
        CV_LOGD(kTag, "[1]registering for %s with peer %s", Utils::loggable(entry.first).c_str(), display.c_str());
        // The result is empty while groups are still collecting; it lists keys in the round that
        // makes a message go out.
        mark(batcher.add(entry.first, subscriptionGroup(entry.first, entry.second)));
    }
    // Sends the last, partly filled batch. Without this, up to 63 groups would be neither sent nor
    // marked.
    mark(batcher.flush());
}

void PeerLinks::sendStreamTokenSubscriptionToPeers(const std::string& key, uint16_t serverToken, IConnection* excluded,
                                                   int scope)
{
    // Checked once before any link is looked at; without a route hasDemandBeyond would refuse the
    // key on each of them anyway.
    if (_registry.findRoute(serverToken) == nullptr)
    {
        CV_LOGE(kTag, "sendStreamTokenSubscriptionToPeers could not find stream token %u",
                static_cast<unsigned>(serverToken));
        return;
    }
    // The excluded link is the one the demand came from, so the subscription is not echoed to it.
    // Demand is still judged separately for each remaining link.
    for (RefPtr<IConnection>& link : linkedPeersInScope(scope, excluded != nullptr ? excluded->getId() : 0))
        sendStreamTokenSubscriptionToPeer(&key, serverToken, *link);
}

// Mirrors the subscribing method, with one stream or all of them, but needs no restriction or
// demand test: what counts is whether this link was subscribed to the key.
void PeerLinks::sendStreamTokenUnsubscriptionToPeer(const std::string* key, uint16_t token, IConnection& link)
{
    const std::string display = link.getDisplayName();
    if (key != nullptr && token != StreamRegistry::kNoToken)
    {
        if (!link.isSubscribedToPeerKey(*key))
            return;
        CV_LOGD(kTag, "unregistering for %s with peer %s", Utils::loggable(*key).c_str(), display.c_str());
        // Unmarked before the send and whatever its result, unlike subscribing. A later demand for
        // the key therefore sends a fresh subscription instead of being taken for a duplicate.
        link.removeSubscribedToPeerKey(*key);
        nlohmann::json groups = nlohmann::json::array(
            {nlohmann::json{{ProtocolUtils::Keys::key, *key}, {ProtocolUtils::Keys::token, token}}});
        sendGroups(link, static_cast<int>(MessageType::peerStreamUnsubscribe), groups);
        return;
    }
    GroupBatcher batcher([this, &link](nlohmann::json& groups)
                         { return sendGroups(link, static_cast<int>(MessageType::peerStreamUnsubscribe), groups); });
    // Walks the registry's keys, not the link's, because the message needs each key's token. It
    // therefore has to run while the registry still holds the keys to be ended.
    for (const auto& entry : _registry.streamTokens())
    {
        if (!link.isSubscribedToPeerKey(entry.first))
            continue;
        link.removeSubscribedToPeerKey(entry.first);
        CV_LOGD(kTag, "unregistering for %s with peer %s", Utils::loggable(entry.first).c_str(), display.c_str());
        // The returned keys are not needed here, since each mark was already removed above.
        batcher.add(entry.first, nlohmann::json{{ProtocolUtils::Keys::key, entry.first},
                                                {ProtocolUtils::Keys::token, entry.second}});
    }
    // The remaining groups leave here; fewer than 64 small ones would otherwise never be sent.
    batcher.flush();
}

// Links that were not subscribed to the key are passed over further down, so callers need not know
// which peers were asked for it.
void PeerLinks::sendPeerUnsubscriptions(int scope, const std::string& key, uint16_t token, uint64_t removedLinkId)
{
    for (RefPtr<IConnection>& link : linkedPeersInScope(scope, removedLinkId))
        sendStreamTokenUnsubscriptionToPeer(&key, token, *link);
}

// Takes the link off the key's route in the registry. The link's own list of keys is left alone,
// so callers follow up with removePeerToken.
void PeerLinks::unsubscribePeerKey(IConnection& link, const std::string& key)
{
    const uint16_t token = _registry.findToken(key);
    if (token == StreamRegistry::kNoToken)
        return;
    StreamRoute* route = _registry.findRoute(token);
    if (route == nullptr)
    {
        CV_LOGD(kTag, "unsubscribePeerKey - stream tokens and routing map are out of sync");
        return;
    }
    // The link must be a peer entry on the route. An unsubscription for a key it does not hold
    // then changes nothing and causes no route report.
    bool listed = false;
    for (const PeerRouteEntry& entry : route->peers)
        listed = listed || entry.link.get() == &link;
    if (!listed)
        return;
    // The route entry about to go holds a reference to this link; this one keeps the link alive
    // until the method returns.
    RefPtr<IConnection> held(&link);
    _registry.removeConnectionStreamToken(&link, token);
    _reports.markRoutesChanged();
}

// Empties the link's list of keys one by one, taking each key off its route first.
void PeerLinks::unsubscribeAllPeerKeys(IConnection& link)
{
    std::string key;
    // The first key is fetched anew each round because the list shrinks inside the loop.
    while (link.getFirstPeerToken(key))
    {
        unsubscribePeerKey(link, key);
        // This is what lets the loop end: the key goes even when unsubscribePeerKey found no token
        // or route for it. Without it the same key would come back forever.
        link.removePeerToken(key);
    }
}

// Leaves a peer with route entries on a single link, so that a stream is not routed to it twice
// when an older link to the same peer still has entries.
void PeerLinks::removeDuplicatePeerRoutingEntries(const std::string& peerId, IConnection* kept)
{
    // An empty id would match links that have no far-end id, and without a link to keep there is
    // nothing to compare with.
    if (peerId.empty() || kept == nullptr)
        return;
    // Only the links that have entries are looked at, not every route.
    std::vector<std::pair<RefPtr<IConnection>, uint16_t>> stale;
    // Collected first and removed afterwards, since removing a registration changes the very
    // entries being walked.
    for (const auto& entries : _registry.peerEntries())
    {
        IConnection* link = entries.first;
        if (link == kept || !link->isPeer() || link->getFarEndId() != peerId)
            continue;
        // The reference keeps the link usable in the second loop, even after its last entry in the
        // registry is gone.
        for (uint16_t token : entries.second)
            stale.emplace_back(RefPtr<IConnection>(link), token);
    }
    for (auto& pair : stale)
    {
        CV_LOGD(kTag,
                "removeDuplicatePeerRoutingEntries removing stream %u from peer %s on connection %lu (keeping %lu)",
                static_cast<unsigned>(pair.second), peerId.c_str(), asUl(pair.first->getId()), asUl(kept->getId()));
        _registry.removeConnectionStreamToken(pair.first.get(), pair.second);
    }
}

// Picks one link and offers it all streams. Links that isNonLeafPeerInDomain reports for the own
// domain are not candidates.
void PeerLinks::selectDomainTrafficFlowPeer()
{
    const DomainId ownDomain = _domains.getOwnDomain();
    RefPtr<IConnection> selected;
    _links.forEach(
        [&](IConnection& link)
        {
            // The walk cannot be stopped early, so the first match is kept by testing that nothing
            // was selected yet; the choice follows the table's order.
            if (!selected && link.isPeer() && !link.isNonLeafPeerInDomain(ownDomain) && link.isLinkUp())
                selected = RefPtr<IConnection>(&link);
        });
    if (!selected)
        return;
    CV_LOGD(kTag, "%s has been selected for traffic flow for its domain", selected->getDisplayName().c_str());
    // The null key asks for the mode that goes through the whole registry; keys this link already
    // has are skipped there.
    sendStreamTokenSubscriptionToPeer(nullptr, 0, *selected);
}

// The link a subscription message came on and its "groups" array; false
// when the link is gone or the message holds no array.
bool PeerLinks::takeSubscriptionGroups(uint64_t id, ProtocolUtils::InboundMessage& message, RefPtr<IConnection>& link,
                                       nlohmann::json& groups)
{
    // The reference goes to the caller, so the link object outlives the handling of the message
    // even if the table drops it meanwhile.
    link = _links.find(id);
    if (!link)
        return false;
    message.getJson(ProtocolUtils::Keys::groups, groups);
    return groups.is_array();
}

// Handles the groups in order: policy tests, reading the fields, registration, then passing the
// demand on. A refused group is skipped, while a malformed one ends the message; groups registered
// before it stay registered.
void PeerLinks::onPeerSubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage& message)
{
    RefPtr<IConnection> link;
    nlohmann::json groups;
    if (!takeSubscriptionGroups(id, message, link, groups))
        return;
    const std::string display = link->getDisplayName();
    try
    {
        for (const nlohmann::json& element : groups)
        {
            if (!element.is_object())
                throw BadElement();
            // A level that is absent or cannot be read counts as 0. A level equal to the
            // configured maximum is still admitted.
            uint64_t level = 0;
            auto levelValue = element.find(ProtocolUtils::Keys::securityLevel);
            if (levelValue != element.end() && !ProtocolUtils::lowBits64(*levelValue, level))
                level = 0;
            auto keyValue = element.find(ProtocolUtils::Keys::key);
            if (keyValue == element.end() || !keyValue->is_string())
                throw BadElement();
            // Folded before the restriction test and the registry see it, so "ab12" and "AB12"
            // lead to the same stream.
            const std::string key = upperCase(keyValue->get<std::string>());
            if (_configuration.maxSecurityLevel < level)
            {
                if (link->admitFarEndWarning())
                    CV_LOGW(kTag,
                            "onPeerSubscriptionRequest denying registration of %s due to its security "
                            "classification level of %u",
                            Utils::loggable(key).c_str(), static_cast<unsigned>(level));
                continue;
            }
            if (key.empty() || !_restrictions.isGroupAllowed(key))
            {
                CV_LOGD(kTag, "onPeerSubscriptionRequest will NOT allow %s", Utils::loggable(key).c_str());
                continue;
            }
            CV_LOGD(kTag, "onPeerSubscriptionRequest from %s will allow %s", display.c_str(),
                    Utils::loggable(key).c_str());
            // Read only after the policy tests, so a refused group with a bad token is skipped and
            // does not end the message.
            auto tokenValue = element.find(ProtocolUtils::Keys::token);
            uint64_t tokenBits = 0;
            if (tokenValue == element.end() || !tokenValue->is_number() ||
                !ProtocolUtils::lowBits64(*tokenValue, tokenBits))
                throw BadElement();
            // Only the low 16 bits count: 65537 becomes 1, and 65536 becomes 0, which is skipped
            // below.
            const uint16_t peerToken = static_cast<uint16_t>(tokenBits);
            // The multicast fields are optional: a missing or wrongly typed one reads as empty
            // text here, or as 0 in the lambda below, instead of ending the message.
            auto text = [&element](const char* name)
            {
                auto value = element.find(name);
                return value != element.end() && value->is_string() ? value->get<std::string>() : std::string();
            };
            auto number = [&element](const char* name)
            {
                auto value = element.find(name);
                uint64_t bits = 0;
                return value != element.end() && value->is_number() && ProtocolUtils::lowBits64(*value, bits)
                           ? static_cast<int32_t>(bits)
                           : 0;
            };
            std::string rxAddress = text(ProtocolUtils::Keys::multicastReflectRxAddress);
            std::string txAddress = text(ProtocolUtils::Keys::multicastReflectTxAddress);
            int32_t rxPort = number(ProtocolUtils::Keys::multicastReflectRxPort);
            int32_t txPort = number(ProtocolUtils::Keys::multicastReflectTxPort);
            auto blockValue = element.find(ProtocolUtils::Keys::block);
            // Only a JSON true blocks; a number or a text such as "true" counts as false.
            const bool block = blockValue != element.end() && blockValue->is_boolean() && blockValue->get<bool>();
            // Refused addressing is dropped as a whole, both directions together, and the stream
            // is then registered without it. The subscription itself is not refused.
            if (!_multicastAllowed(rxAddress.c_str(), rxPort, txAddress.c_str(), txPort))
            {
                rxAddress.clear();
                txAddress.clear();
                rxPort = 0;
                txPort = 0;
            }
            CV_LOGD(kTag, "onPeerSubscriptionRequest(%lu) %s for '%s' [%u]", asUl(id), display.c_str(),
                    Utils::loggable(key).c_str(), static_cast<unsigned>(peerToken));
            // Token 0 is the registry's "no token": a peer entry under it
            // would be taken for a client's registration.
            if (peerToken == StreamRegistry::kNoToken)
                continue;
            // Bounded per link, so that no peer can take every token from the
            // clients; keys the link holds already stay served.
            if (!_registry.peerMayHold(link.get(), key))
            {
                if (link->admitFarEndWarning())
                    CV_LOGW(kTag,
                            "{%p} onPeerSubscriptionRequest denying registration of %s - the link holds %zu streams "
                            "already",
                            static_cast<void*>(link.get()), Utils::loggable(key).c_str(),
                            StreamRegistry::kMaxStreamsPerPeerLink);
                continue;
            }
            // Two numbers for one key meet here: peerToken is the peer's and serverToken this
            // server's. From here on the first serves for blocking and the second for subscribing
            // further peers.
            const uint16_t serverToken =
                _registry.addStreamParticipant(key, false, link.get(), rxAddress, rxPort, txAddress, txPort, peerToken,
                                               std::string(), std::vector<std::string>(), 0);
            CV_LOGD(kTag, "key=%s, peerToken=%u, serverToken=%u, block=%s", Utils::loggable(key).c_str(),
                    static_cast<unsigned>(peerToken), static_cast<unsigned>(serverToken), block ? "true" : "false");
            // No token is left: the registry takes no new key until one is
            // given back, so the rest of the message is not read.
            if (serverToken == StreamRegistry::kNoToken)
                break;
            // The route map shows the peers on each route.
            _reports.markRoutesChanged();
            // Recorded on the link so that unsubscribeAllPeerKeys can later find every stream the
            // peer holds.
            link->addPeerToken(key);
            if (block)
                link->addBlockedToken(peerToken);
            // Passes the demand to the other linked peers in any domain. It has to follow the
            // registration: hasDemandBeyond reads the route, and this peer's new entry may be the
            // only demand there. With peers A and C, a request from A is offered to C and not back
            // to A.
            sendStreamTokenSubscriptionToPeers(key, serverToken, link.get(), 1);
        }
    }
    catch (...)
    {
        // Logged within the link's budget, so a peer that keeps sending malformed groups cannot
        // flood the log.
        if (link->admitFarEndWarning())
            CV_LOGE(kTag, "onPeerSubscriptionRequest(%lu) - exception", asUl(id));
    }
}

// No restriction or level is tested here, since giving up a stream needs no permission. A
// malformed element ends the message, and the groups handled before it stay unsubscribed.
void PeerLinks::onPeerUnsubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage& message)
{
    RefPtr<IConnection> link;
    nlohmann::json groups;
    if (!takeSubscriptionGroups(id, message, link, groups))
        return;
    const std::string display = link->getDisplayName();
    try
    {
        for (const nlohmann::json& element : groups)
        {
            if (!element.is_object())
                throw BadElement();
            auto keyValue = element.find(ProtocolUtils::Keys::key);
            auto tokenValue = element.find(ProtocolUtils::Keys::token);
            uint64_t tokenBits = 0;
            // Both the key and the token are required: the key finds the route, the token the
            // block to lift.
            if (keyValue == element.end() || !keyValue->is_string() || tokenValue == element.end() ||
                !tokenValue->is_number() || !ProtocolUtils::lowBits64(*tokenValue, tokenBits))
                throw BadElement();
            const std::string key = keyValue->get<std::string>();
            const uint16_t token = static_cast<uint16_t>(tokenBits);
            CV_LOGD(kTag, "onPeerUnsubscriptionRequest(%lu) %s for '%s' [%u]", asUl(id), display.c_str(),
                    Utils::loggable(key).c_str(), static_cast<unsigned>(token));
            // The token is the peer's own number, the same one a block was recorded under. Lifting
            // it here keeps an old block from hitting another stream that later gets this number.
            link->removeBlockedToken(token);
            unsubscribePeerKey(*link, key);
            // Done even when the route had no entry for the link, so the link's list keeps no key
            // that was given up.
            link->removePeerToken(key);
        }
    }
    catch (...)
    {
        if (link->admitFarEndWarning())
            CV_LOGE(kTag, "onPeerUnsubscriptionRequest(%lu) - exception", asUl(id));
    }
}

// Serves both directions: block chooses between adding the tokens to the link's blocked set and
// taking them out. Routes and subscriptions stay as they are, so unblocking needs no new
// subscription.
void PeerLinks::onPeerBlockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage& message, bool block)
{
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;
    nlohmann::json tokens;
    message.getJson(ProtocolUtils::Keys::tokens, tokens);
    // Anything but an array is ignored without a log line.
    if (!tokens.is_array())
        return;
    const char* name = block ? "onPeerBlockStreamsRequest" : "onPeerUnblockStreamsRequest";
    const std::string display = link->getDisplayName();
    for (const nlohmann::json& element : tokens)
    {
        uint64_t bits = 0;
        if (!ProtocolUtils::lowBits64(element, bits))
        {
            // The rest of the message is not read; what came before stays.
            if (link->admitFarEndWarning())
                CV_LOGE(kTag, "%s(%lu) - exception", name, asUl(id));
            return;
        }
        // Cut to 16 bits as in the subscription handler, so that both name a token alike in the
        // link's blocked set.
        const uint16_t token = static_cast<uint16_t>(bits);
        CV_LOGD(kTag, "%s(%lu) %s for token %u", name, asUl(id), display.c_str(), static_cast<unsigned>(token));
        if (block)
            link->addBlockedToken(token);
        else
            link->removeBlockedToken(token);
    }
}
