/*
 * Resets a group's configuration to its defaults and turns a group into JSON, either as a value or
 * as text. The conversion builds a fresh object key by key, handing nested parts to their own
 * converters, and replaces the caller's value only once everything has succeeded. A few keys
 * depend on the group's state: the attached data, the RTP profile and the two forms of the corvane
 * list. The text function wraps the conversion and turns any exception into an empty JSON object,
 * so callers that need the reason for a failure have to call the conversion directly.
 */
#include "discovery/Group.h"

#include <stdexcept>

#include "discovery/JsonDepthLimit.h"

namespace ConfigurationObjects
{

namespace
{

constexpr int32_t kDefaultFailoverSecs = 10;
constexpr int32_t kDefaultStickyTidHangSecs = 10;
constexpr uint16_t kDefaultBlobRtpPayloadType = 66;

// Returns the address as a value of its own, so it can be assigned to a key in one expression. The
// value starts out null and holds just what the address converter writes.
nlohmann::json addressJson(const NetworkAddress& address)
{
    nlohmann::json j;
    to_json(j, address);
    return j;
}

} // namespace

// Nested objects and containers reset through their own clear(), while plain numbers and flags are
// set here one by one, so a new scalar member needs its own line. Three scalars go back to a
// non-zero value: the two 10-second times and payload type 66.
void Group::clear()
{
    type = 0;
    bridgeTargetOutputDetail.clear();
    defaultAudioPriority.clear();
    id.clear();
    name.clear();
    spokenName.clear();
    interfaceName.clear();
    rx.clear();
    tx.clear();
    txOptions.clear();
    txAudio.clear();
    presence.clear();
    cryptoPassword.clear();
    lbCrypto = false;
    corvanes.clear();
    // Has to be emptied along with the plain list: entries left here would make to_json leave out
    // a plain list filled in later.
    corvaneCluster.clear();
    audio.clear();
    timeline.clear();
    alias.clear();
    blockAdvertising = false;
    source.clear();
    maxRxSecs = 0;
    enableMulticastFailover = false;
    // Restored although failover is switched off just above, because to_json writes the number
    // whatever the flag says.
    multicastFailoverSecs = kDefaultFailoverSecs;
    rtcpPresenceRx.clear();
    presenceGroupAffinities.clear();
    disablePacketEvents = false;
    rfc4733RtpPayloadId = 0;
    inboundRtpPayloadTypeTranslations.clear();
    priorityTranslation.clear();
    stickyTidHangSecs = kDefaultStickyTidHangSecs;
    anonymousAlias.clear();
    appTransport.clear();
    allowLoopback = false;
    rtpProfile.clear();
    rangerPackets.clear();
    // Goes with the cleared rtpProfile; if it stayed true, to_json would write the emptied profile
    // even without full output.
    hasRtpProfile = false;
    txImpairment.clear();
    rxImpairment.clear();
    specializerAffinities.clear();
    securityLevel = 0;
    ignoreSources.clear();
    languageCode.clear();
    synVoice.clear();
    rxCapture.clear();
    txCapture.clear();
    blobRtpPayloadType = kDefaultBlobRtpPayloadType;
    inboundAliasGenerationPolicy = 0;
    gateIn.clear();
    ignoreAudioTraffic = false;
}

// Throws std::length_error when the attached data is too deep; its own depth may be at most
// kMaxJsonNestingDepth - 1, since the group adds one level. The check comes first, before any
// building work.
void to_json(nlohmann::json& out, const Group& group)
{
    // The group object itself is one level.
    if (!group.attached.is_null() && jsonNestingDepth(group.attached) + 1 > kMaxJsonNestingDepth)
        throw std::length_error("\"_attached\" nests too deep");

    // Built in a local value so that an exception from any step below leaves out as it was.
    nlohmann::json j = nlohmann::json::object();
    j["type"] = group.type;

    // The new key starts as null and becomes an object at the first subscript. The reference stays
    // valid while further keys are added to j, because nlohmann::json keeps its objects in a
    // std::map by default.
    nlohmann::json& bridge = j["bridgeTargetOutputDetail"];
    bridge["mode"] = group.bridgeTargetOutputDetail.mode;
    to_json(bridge["mixedStreamTxParams"], group.bridgeTargetOutputDetail.mixedStreamTxParams);

    nlohmann::json& priority = j["defaultAudioPriority"];
    priority["tx"] = group.defaultAudioPriority.tx;
    priority["rx"] = group.defaultAudioPriority.rx;

    j["id"] = group.id;
    j["name"] = group.name;
    j["spokenName"] = group.spokenName;
    j["interfaceName"] = group.interfaceName;
    to_json(j["rx"], group.rx);
    to_json(j["tx"], group.tx);
    j["txOptions"] = txOptionsJson(group.txOptions);
    to_json(j["txAudio"], group.txAudio);
    to_json(j["presence"], group.presence);
    j["cryptoPassword"] = group.cryptoPassword;
    j["lbCrypto"] = group.lbCrypto;
    to_json(j["audio"], group.audio);

    nlohmann::json& timeline = j["timeline"];
    timeline["enabled"] = group.timeline.enabled;
    timeline["maxAudioTimeMs"] = group.timeline.maxAudioTimeMs;
    timeline["recordAudio"] = group.timeline.recordAudio;

    j["alias"] = group.alias;
    j["blockAdvertising"] = group.blockAdvertising;
    j["source"] = group.source;
    j["maxRxSecs"] = group.maxRxSecs;
    j["enableMulticastFailover"] = group.enableMulticastFailover;
    j["multicastFailoverSecs"] = group.multicastFailoverSecs;
    to_json(j["rtcpPresenceRx"], group.rtcpPresenceRx);
    j["presenceGroupAffinities"] = group.presenceGroupAffinities;
    j["disablePacketEvents"] = group.disablePacketEvents;
    j["rfc4733RtpPayloadId"] = group.rfc4733RtpPayloadId;

    nlohmann::json& translations = j["inboundRtpPayloadTypeTranslations"];
    // Set explicitly so that an empty list is written as [] and not as null.
    translations = nlohmann::json::array();
    for (const RtpPayloadTypeTranslation& translation : group.inboundRtpPayloadTypeTranslations)
    {
        // Appends a null element and fills it in place. back() is fetched anew each round because
        // growing the array may move its elements.
        translations.emplace_back();
        to_json(translations.back(), translation);
    }

    nlohmann::json& priorityTranslation = j["priorityTranslation"];
    priorityTranslation["rx"] = addressJson(group.priorityTranslation.rx);
    priorityTranslation["tx"] = addressJson(group.priorityTranslation.tx);
    priorityTranslation["priority"] = group.priorityTranslation.priority;

    j["stickyTidHangSecs"] = group.stickyTidHangSecs;
    j["anonymousAlias"] = group.anonymousAlias;

    nlohmann::json& appTransport = j["appTransport"];
    appTransport["enabled"] = group.appTransport.enabled;
    appTransport["id"] = group.appTransport.id;

    j["allowLoopback"] = group.allowLoopback;

    nlohmann::json& rangerPackets = j["rangerPackets"];
    rangerPackets["hangTimerSecs"] = group.rangerPackets.hangTimerSecs;
    rangerPackets["count"] = group.rangerPackets.count;

    to_json(j["txImpairment"], group.txImpairment);
    to_json(j["rxImpairment"], group.rxImpairment);
    j["specializerAffinities"] = group.specializerAffinities;
    j["securityLevel"] = group.securityLevel;

    nlohmann::json& ignoreSources = j["ignoreSources"];
    // As with the translations, an empty list must come out as [] and not null.
    ignoreSources = nlohmann::json::array();
    for (const Source& source : group.ignoreSources)
    {
        nlohmann::json element = nlohmann::json::object();
        element["nodeId"] = source.nodeId;
        element["alias"] = source.alias;
        ignoreSources.push_back(std::move(element));
    }

    j["languageCode"] = group.languageCode;
    j["synVoice"] = group.synVoice;
    to_json(j["rxCapture"], group.rxCapture);
    to_json(j["txCapture"], group.txCapture);
    j["blobRtpPayloadType"] = group.blobRtpPayloadType;
    j["inboundAliasGenerationPolicy"] = group.inboundAliasGenerationPolicy;
    to_json(j["gateIn"], group.gateIn);
    j["ignoreAudioTraffic"] = group.ignoreAudioTraffic;

    // Only the Group level carries "_attached"; member objects never do.
    if (!group.attached.is_null())
        j["_attached"] = group.attached;

    // Full output writes the optional keys below regardless of whether they hold anything.
    const bool fullOutput = group.isFullOutput();
    if (group.hasRtpProfile || fullOutput)
        to_json(j["rtpProfile"], group.rtpProfile);

    // A cluster with entries supersedes the plain list, which is then left
    // out even when it is not empty.
    if (fullOutput)
    {
        // Both forms are written here, even when empty. Without full output at most one appears:
        // with one cluster entry and two plain entries only "corvaneCluster" is written, and with
        // both empty neither key is.
        to_json(j["corvaneCluster"], group.corvaneCluster);
        j["corvanes"] = corvaneListJson(group.corvanes);
    }
    else if (!group.corvaneCluster.corvanes.empty())
    {
        to_json(j["corvaneCluster"], group.corvaneCluster);
    }
    else if (!group.corvanes.empty())
    {
        j["corvanes"] = corvaneListJson(group.corvanes);
    }

    out = std::move(j);
}

// The catch-all keeps exceptions from leaving this noexcept function, which would end the program.
// A successful text has at least "type" in it, so a result of exactly "{}" means the conversion
// failed, for instance through attached data nested too deep.
std::string groupToJsonText(const Group& group) noexcept
{
    try
    {
        nlohmann::json j;
        to_json(j, group);
        // Throws on a text that is not valid UTF-8.
        return j.dump();
    }
    catch (...)
    {
        return "{}";
    }
}

} // namespace ConfigurationObjects
