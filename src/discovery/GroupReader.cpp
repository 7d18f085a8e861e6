/*
 * Fills a Group from its parsed JSON object. readGroup() resets the group, then walks the keys
 * through small helpers that look a key up, check its kind and store either the value or a read
 * default. Only a non-object element or a missing "type" or "id" is reported here by an exception;
 * a required key missing inside a member object ends just that object. Defaults come from freshly
 * built objects, apart from the constants below and a few literal zeros. Absent addresses, lists
 * and member objects are left alone, so the reset must come first.
 */
#include "discovery/GroupReader.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

namespace
{

// Read defaults that differ from the values the objects are built with: a
// member object that is present is read as if written by an older writer,
// which did not emit these keys.
constexpr int32_t kReadDefaultEncoder = 21;
// Used when "presence" is there but its "format" is missing or not a number; a group without
// "presence" keeps the built 0.
constexpr uint32_t kReadDefaultPresenceFormat = 1;
// The built value is 100, which stays in a group that has no "rtpProfile".
constexpr int32_t kReadDefaultJitterMinMs = 20;
// Multiplies the inbound inactivity time to get the default for the signalled one: 500 gives 2000.
constexpr uint32_t kReadSignalledInactivityFactor = 4;
// The built value is -1, kept when "rangerPackets" is absent.
constexpr int32_t kReadDefaultRangerHangTimerSecs = 11;
// Passed as the default for "verifyPeer" of a server entry, where the neighbouring keys use the
// built entry's value.
constexpr bool kReadDefaultVerifyPeer = true;

// Thrown when a required key is missing; caught by the member-object reader
// (ends that object only) or by the group's caller (fails the group).
struct MissingRequiredKey : std::invalid_argument
{
    // The key is copied into the message, as in "missing or mistyped id", so the pointer need not
    // outlive the call.
    explicit MissingRequiredKey(const char* key) : std::invalid_argument(std::string("missing or mistyped ") + key) {}
};

// Returns a pointer into the parent, not a copy, so it holds only while the parent lives and is
// not changed. A key whose value is null counts as present and gives a non-null pointer; a parent
// that is not an object gives the same answer as a missing key.
const nlohmann::json* findKey(const char* key, const nlohmann::json& parent)
{
    if (!parent.is_object())
        return nullptr;
    auto it = parent.find(key);
    return it == parent.end() ? nullptr : &*it;
}

// A code is any number but not a boolean.
void readCode(const char* key, uint32_t& member, const nlohmann::json& parent, uint32_t readDefault)
{
    const nlohmann::json* value = findKey(key, parent);
    // The member is assigned on both paths, so an earlier value never survives the call. A text
    // such as "2" is not converted and gives the read default.
    member = (value != nullptr && value->is_number()) ? lowBitsOfNumber(*value) : readDefault;
}

// 16- and 8-bit members: read as a 32-bit integer, then the low bits kept.
template <typename T> void readSmall(const char* key, T& member, const nlohmann::json& parent, T readDefault)
{
    const nlohmann::json* value = findKey(key, parent);
    // Unlike a code, a boolean is accepted here. The cast drops the high bits instead of clamping:
    // 70000 becomes 4464 in a 16-bit member and 256 becomes 0 in an 8-bit one.
    member = (value != nullptr && (value->is_number() || value->is_boolean())) ? static_cast<T>(lowBitsOfNumber(*value))
                                                                               : readDefault;
}

void readFloating(const char* key, double& member, const nlohmann::json& parent, double readDefault)
{
    const nlohmann::json* value = findKey(key, parent);
    // An integer is accepted too, so 2 is stored as 2.0. The kind test has to come first because
    // get<double>() throws on a text.
    member = (value != nullptr && value->is_number()) ? value->get<double>() : readDefault;
}

// Present in any form: emptied, then "address" and "port" taken when of the
// right kind. Absent: kept.
void readAddress(const char* key, NetworkAddress& member, const nlohmann::json& parent)
{
    const nlohmann::json* value = findKey(key, parent);
    if (value != nullptr)
        from_json(*value, member);
}

void readRequiredAddress(const char* key, NetworkAddress& member, const nlohmann::json& parent)
{
    // Only the key's presence is required, not its kind: "rx": 5 passes this test and goes on to
    // readAddress(). The throw comes before the member is touched.
    if (findKey(key, parent) == nullptr)
        throw MissingRequiredKey(key);
    readAddress(key, member, parent);
}

// A member object present in any form is reset and read key by key by
// `readKeys` (so a non-object gives every key's read default). A required key
// missing inside ends this object's read only.
template <typename T, typename ReadKeys>
void readMemberObject(const char* key, T& member, const nlohmann::json& parent, ReadKeys readKeys)
{
    const nlohmann::json* value = findKey(key, parent);
    // An absent key leaves the member exactly as the caller's own reset left it, with the built
    // values and not the read defaults.
    if (value == nullptr)
        return;
    // Resetting before reading matters when the read stops halfway: the keys not reached then hold
    // built values instead of remains of an earlier read.
    member.clear();
    // Only a missing required key is swallowed; anything else, such as a failed allocation, goes
    // on to the caller. Since calls nest, a required key missing in an inner object never ends the
    // read of the outer one. What was read before the throw is kept.
    try
    {
        readKeys(*value, member);
    }
    catch (const MissingRequiredKey&)
    {
    }
}

// Lists are all or nothing: the member is replaced only when every element
// was read.
void readSmallList(const char* key, std::vector<uint16_t>& member, const nlohmann::json& parent)
{
    const nlohmann::json* value = findKey(key, parent);
    if (value == nullptr || !value->is_array())
        return;
    // Collected apart from the member, so that returning in the middle leaves the member
    // untouched: [1, "x", 3] changes nothing, while an empty array does replace the member with an
    // empty list.
    std::vector<uint16_t> list;
    list.reserve(value->size());
    for (const auto& element : *value)
    {
        if (!element.is_number() && !element.is_boolean())
            return;
        // Values above 65535 wrap: 65537 is stored as 1.
        list.push_back(static_cast<uint16_t>(lowBitsOfNumber(element)));
    }
    member.swap(list);
}

void readTranslations(const char* key, std::vector<RtpPayloadTypeTranslation>& member, const nlohmann::json& parent)
{
    const nlohmann::json* value = findKey(key, parent);
    if (value == nullptr || !value->is_array())
        return;
    // Built at full size up front, so element i of the input always lands at index i. No element
    // can reject the list here: [5, {"external": 96}] gives the pairs 0/0 and 96/0.
    std::vector<RtpPayloadTypeTranslation> list(value->size());
    for (size_t i = 0; i < list.size(); ++i)
    {
        const nlohmann::json& element = (*value)[i];
        // Keep 0 when absent or mistyped; a non-object element gives 0 and 0.
        readSmall<uint16_t>("external", list[i].external, element, 0);
        readSmall<uint16_t>("ostrel", list[i].ostrel, element, 0);
    }
    member.swap(list);
}

// Elements are not checked for their kind and the loop has no early return, so one that lacks both
// keys still takes its place in the list. Order and duplicates are kept.
void readSources(const char* key, std::vector<Source>& member, const nlohmann::json& parent)
{
    const nlohmann::json* value = findKey(key, parent);
    if (value == nullptr || !value->is_array())
        return;
    std::vector<Source> list(value->size());
    for (size_t i = 0; i < list.size(); ++i)
    {
        readOptionalString("nodeId", list[i].nodeId, (*value)[i]);
        readOptionalString("alias", list[i].alias, (*value)[i]);
    }
    member.swap(list);
}

// False when the element is not an object or has no "host": the whole list
// is then unreadable.
bool readServerEntry(const nlohmann::json& element, Corvane& entry)
{
    // Source of the defaults for the keys below; it is separate from the entry so that reading
    // never changes them.
    const Corvane built;
    // Tests for presence only, so "host": null is enough to keep the list readable. A non-object
    // element fails the same test, because findKey() finds nothing in it.
    if (findKey("host", element) == nullptr)
        return false;
    readAddress("host", entry.host, element);
    readOptionalString("certificate", entry.certificate, element);
    readOptionalString("certificateKey", entry.certificateKey, element);
    readOptionalBool("verifyPeer", entry.verifyPeer, element, kReadDefaultVerifyPeer);
    readOptionalBool("allowSelfSignedCertificate", entry.allowSelfSignedCertificate, element,
                     built.allowSelfSignedCertificate);
    readOptionalStringList("caCertificates", entry.caCertificates, element);
    readOptionalInt32("transactionTimeoutMs", entry.transactionTimeoutMs, element, built.transactionTimeoutMs);
    readOptionalBool("disableMessageSigning", entry.disableMessageSigning, element, built.disableMessageSigning);
    readOptionalInt32("connectionTimeoutSecs", entry.connectionTimeoutSecs, element, built.connectionTimeoutSecs);
    const nlohmann::json* options = findKey("tcpTxOptions", element);
    // The options are handed over whatever their kind; when the key is absent, the entry keeps the
    // options it was built with.
    if (options != nullptr)
        from_json(*options, entry.tcpTxOptions);
    readOptionalString("sni", entry.sni, element);
    readOptionalEnum("protocol", entry.protocol, element, built.protocol);
    readOptionalString("path", entry.path, element);
    readOptionalString("additionalProtocols", entry.additionalProtocols, element);
    return true;
}

// Serves both the group's own "corvanes" and the list of the same name inside "corvaneCluster".
// One unreadable entry drops the others with it: with two servers of which the second has no
// "host", the member keeps what it had before, and the first server is not taken either.
void readServerEntries(const char* key, std::vector<Corvane>& member, const nlohmann::json& parent)
{
    const nlohmann::json* value = findKey(key, parent);
    if (value == nullptr || !value->is_array())
        return;
    std::vector<Corvane> list(value->size());
    for (size_t i = 0; i < list.size(); ++i)
        if (!readServerEntry((*value)[i], list[i]))
            return;
    member.swap(list);
}

// The type of each small member is deduced from the member and its built value together, so the
// two must stay of the same type for these calls to compile.
void readAdvancedTxParams(const nlohmann::json& json, AdvancedTxParams& params)
{
    const AdvancedTxParams built;
    readSmall("flags", params.flags, json, built.flags);
    readSmall("priority", params.priority, json, built.priority);
    readSmall("subchannelTag", params.subchannelTag, json, built.subchannelTag);
    readOptionalBool("includeNodeId", params.includeNodeId, json, built.includeNodeId);
    readOptionalString("alias", params.alias, json);
    readOptionalBool("muted", params.muted, json, built.muted);
    readOptionalUint32("txId", params.txId, json, built.txId);
    // A nested object with its own reset and its own handling of missing keys. The lambda may hold
    // the built object by reference because it runs only during this call.
    readMemberObject("audioUri", params.audioUri, json,
                     [&built](const nlohmann::json& uriJson, TxAudioUri& uri)
                     {
                         readOptionalString("uri", uri.uri, uriJson);
                         readOptionalInt32("repeatCount", uri.repeatCount, uriJson, built.audioUri.repeatCount);
                     });
    readSmall("aliasSpecializer", params.aliasSpecializer, json, built.aliasSpecializer);
    readOptionalBool("receiverRxMuteForAliasSpecializer", params.receiverRxMuteForAliasSpecializer, json,
                     built.receiverRxMuteForAliasSpecializer);
    readOptionalBool("reBegin", params.reBegin, json, built.reBegin);
}

void readTxAudio(const nlohmann::json& json, TxAudio& txAudio)
{
    const TxAudio built;
    readOptionalBool("enabled", txAudio.enabled, json, built.enabled);
    // An empty "txAudio" object therefore ends up with encoder 21, a group without "txAudio" with
    // 0.
    readOptionalEnum("encoder", txAudio.encoder, json, kReadDefaultEncoder);
    readOptionalString("encoderName", txAudio.encoderName, json);
    readOptionalInt32("framingMs", txAudio.framingMs, json, built.framingMs);
    readOptionalInt32("blockCount", txAudio.blockCount, json, built.blockCount);
    readOptionalBool("fdx", txAudio.fdx, json, built.fdx);
    readOptionalBool("noHdrExt", txAudio.noHdrExt, json, built.noHdrExt);
    readOptionalInt32("maxTxSecs", txAudio.maxTxSecs, json, built.maxTxSecs);
    readOptionalInt32("extensionSendInterval", txAudio.extensionSendInterval, json, built.extensionSendInterval);
    readOptionalInt32("initialHeaderBurst", txAudio.initialHeaderBurst, json, built.initialHeaderBurst);
    readOptionalInt32("trailingHeaderBurst", txAudio.trailingHeaderBurst, json, built.trailingHeaderBurst);
    readOptionalInt32("startTxNotifications", txAudio.startTxNotifications, json, built.startTxNotifications);
    readOptionalInt32("customRtpPayloadType", txAudio.customRtpPayloadType, json, built.customRtpPayloadType);
    readOptionalBool("resetRtpOnTx", txAudio.resetRtpOnTx, json, built.resetRtpOnTx);
    readOptionalBool("enableSmoothing", txAudio.enableSmoothing, json, built.enableSmoothing);
    readOptionalBool("dtx", txAudio.dtx, json, built.dtx);
    readOptionalInt32("smoothedHangTimeMs", txAudio.smoothedHangTimeMs, json, built.smoothedHangTimeMs);
    // Goes through the code reader, so a boolean gives the built 0 here.
    readCode("hdrExtType", txAudio.hdrExtType, json, built.hdrExtType);
}

// An empty "presence" object gives format 1 but otherwise the built values, such as 30 seconds for
// the interval.
void readPresence(const nlohmann::json& json, Presence& presence)
{
    const Presence built;
    readCode("format", presence.format, json, kReadDefaultPresenceFormat);
    readOptionalInt32("intervalSecs", presence.intervalSecs, json, built.intervalSecs);
    readOptionalBool("listenOnly", presence.listenOnly, json, built.listenOnly);
    readOptionalInt32("minIntervalSecs", presence.minIntervalSecs, json, built.minIntervalSecs);
    readOptionalBool("reduceImmediacy", presence.reduceImmediacy, json, built.reduceImmediacy);
}

void readCluster(const nlohmann::json& json, CorvaneCluster& cluster)
{
    const CorvaneCluster built;
    readCode("connectionStrategy", cluster.connectionStrategy, json, built.connectionStrategy);
    // An unreadable server list does not end the read of the cluster: the strategy and the
    // timeouts around it are still taken.
    readServerEntries("corvanes", cluster.corvanes, json);
    readOptionalInt32("rolloverSecs", cluster.rolloverSecs, json, built.rolloverSecs);
    readOptionalInt32("connectionTimeoutSecs", cluster.connectionTimeoutSecs, json, built.connectionTimeoutSecs);
    readOptionalInt32("transactionTimeoutMs", cluster.transactionTimeoutMs, json, built.transactionTimeoutMs);
}

void readAudio(const nlohmann::json& json, Audio& audio)
{
    const Audio built;
    readOptionalBool("enabled", audio.enabled, json, built.enabled);
    readOptionalInt32("inputId", audio.inputId, json, built.inputId);
    readOptionalString("inputHardwareId", audio.inputHardwareId, json);
    readOptionalInt32("inputGain", audio.inputGain, json, built.inputGain);
    readOptionalInt32("outputId", audio.outputId, json, built.outputId);
    readOptionalString("outputHardwareId", audio.outputHardwareId, json);
    // Taken from the input although the writer leaves it out, so a gain of 5 is back at the built
    // 0 after the group has been written and read again.
    readOptionalInt32("outputGain", audio.outputGain, json, built.outputGain);
    readOptionalInt32("outputLevelLeft", audio.outputLevelLeft, json, built.outputLevelLeft);
    readOptionalInt32("outputLevelRight", audio.outputLevelRight, json, built.outputLevelRight);
    readOptionalBool("outputMuted", audio.outputMuted, json, built.outputMuted);
}

void readRtpProfile(const nlohmann::json& json, RtpProfile& profile)
{
    const RtpProfile built;
    readCode("mode", profile.mode, json, built.mode);
    readOptionalInt32("jitterMaxMs", profile.jitterMaxMs, json, built.jitterMaxMs);
    // One of two keys here whose default is not the built value; the other is the signalled
    // inactivity time at the end.
    readOptionalInt32("jitterMinMs", profile.jitterMinMs, json, kReadDefaultJitterMinMs);
    readOptionalInt32("jitterMaxFactor", profile.jitterMaxFactor, json, built.jitterMaxFactor);
    readOptionalInt32("jitterTrimPercentage", profile.jitterTrimPercentage, json, built.jitterTrimPercentage);
    readOptionalInt32("jitterUnderrunReductionThresholdMs", profile.jitterUnderrunReductionThresholdMs, json,
                      built.jitterUnderrunReductionThresholdMs);
    readOptionalInt32("jitterUnderrunReductionAger", profile.jitterUnderrunReductionAger, json,
                      built.jitterUnderrunReductionAger);
    readOptionalInt32("latePacketSequenceRange", profile.latePacketSequenceRange, json, built.latePacketSequenceRange);
    readOptionalInt32("latePacketTimestampRangeMs", profile.latePacketTimestampRangeMs, json,
                      built.latePacketTimestampRangeMs);
    // Must be read before the signalled inactivity time, whose default is derived from the value
    // stored here: 800 leads to 3200, and a missing key leads to 500 and so to 2000.
    readOptionalInt32("inboundProcessorInactivityMs", profile.inboundProcessorInactivityMs, json,
                      built.inboundProcessorInactivityMs);
    readOptionalInt32("jitterForceTrimAtMs", profile.jitterForceTrimAtMs, json, built.jitterForceTrimAtMs);
    readOptionalInt32("rtcpPresenceTimeoutMs", profile.rtcpPresenceTimeoutMs, json, built.rtcpPresenceTimeoutMs);
    readOptionalInt32("jitterMaxExceededClipPerc", profile.jitterMaxExceededClipPerc, json,
                      built.jitterMaxExceededClipPerc);
    readOptionalInt32("jitterMaxExceededClipHangMs", profile.jitterMaxExceededClipHangMs, json,
                      built.jitterMaxExceededClipHangMs);
    readOptionalInt32("zombieLifetimeMs", profile.zombieLifetimeMs, json, built.zombieLifetimeMs);
    readOptionalInt32("jitterMaxTrimMs", profile.jitterMaxTrimMs, json, built.jitterMaxTrimMs);
    // Four times the value just read; computed unsigned so that a huge value
    // wraps instead of overflowing.
    const uint32_t signalledDefault =
        kReadSignalledInactivityFactor * static_cast<uint32_t>(profile.inboundProcessorInactivityMs);
    // An explicit value wins over the derived one. As an example of the wrap, an inactivity of
    // 1500000000 gives 6000000000, which is stored as 1705032704 after the reduction to 32 bits.
    readOptionalInt32("signalledInboundProcessorInactivityMs", profile.signalledInboundProcessorInactivityMs, json,
                      static_cast<int32_t>(signalledDefault));
}

void readAudioGate(const nlohmann::json& json, AudioGate& gate)
{
    const AudioGate built;
    readOptionalBool("enabled", gate.enabled, json, built.enabled);
    readOptionalBool("useVad", gate.useVad, json, built.useVad);
    readOptionalUint32("hangMs", gate.hangMs, json, built.hangMs);
    readOptionalUint32("windowMin", gate.windowMin, json, built.windowMin);
    readOptionalUint32("windowMax", gate.windowMax, json, built.windowMax);
    // The one member of the gate that is not a whole number or a flag, hence the separate helper.
    readFloating("coefficient", gate.coefficient, json, built.coefficient);
}

// The JSON-library readers reset and read these whole objects with the same
// kinds and defaults as the group format.
template <typename T> void readLibraryObject(const char* key, T& member, const nlohmann::json& parent)
{
    // Does no reset and catches nothing itself, unlike readMemberObject(); both are left to the
    // from_json overload chosen by the member's type.
    const nlohmann::json* value = findKey(key, parent);
    if (value != nullptr)
        from_json(*value, member);
}

const Group& builtGroup()
{
    // Built once, on the first call, with initialisation that the language makes thread-safe, and
    // constant afterwards. Later reads share it instead of building a whole Group for its
    // defaults.
    static const Group built;
    return built;
}

} // namespace

// When this throws, the group is left reset or partly filled: with "id" missing, "type" and
// "bridgeTargetOutputDetail" have already been stored. A caller that catches the exception should
// not use the group as a result.
void readGroup(const nlohmann::json& element, Group& group)
{
    const Group& built = builtGroup();
    // The helpers that skip an absent key rely on this reset; without it, a reused group would
    // keep the addresses and lists of the previous element. It also runs before the kind check, so
    // a non-object element still leaves the group reset.
    group.clear();
    if (!element.is_object())
        throw std::invalid_argument("a group must be an object");

    const nlohmann::json* type = findKey("type", element);
    // A boolean or a text counts as missing here; there is no default to fall back on.
    if (type == nullptr || !type->is_number())
        throw MissingRequiredKey("type");
    group.type = lowBitsOfNumber(*type);

    readMemberObject("bridgeTargetOutputDetail", group.bridgeTargetOutputDetail, element,
                     [](const nlohmann::json& json, GroupBridgeTargetOutputDetail& detail)
                     {
                         readCode("mode", detail.mode, json, 0);
                         // Reached only when the outer object is present; an absent inner object
                         // keeps the values that the outer reset has just given it.
                         readMemberObject("mixedStreamTxParams", detail.mixedStreamTxParams, json,
                                          readAdvancedTxParams);
                     });

    const nlohmann::json* id = findKey("id", element);
    if (id == nullptr || !id->is_string())
        throw MissingRequiredKey("id");
    // Taken by reference to avoid a temporary copy; get_ref would throw on another kind, which the
    // check above rules out. An empty text passes that check.
    group.id = id->get_ref<const std::string&>();

    readOptionalString("name", group.name, element);
    readOptionalString("spokenName", group.spokenName, element);
    readOptionalString("interfaceName", group.interfaceName, element);
    readAddress("rx", group.rx, element);
    readAddress("tx", group.tx, element);
    readLibraryObject("txOptions", group.txOptions, element);
    readOptionalString("cryptoPassword", group.cryptoPassword, element);
    readOptionalString("alias", group.alias, element);
    readMemberObject("txAudio", group.txAudio, element, readTxAudio);
    readMemberObject("presence", group.presence, element, readPresence);
    // Read independently of the cluster below: a group may carry both, and neither replaces the
    // other.
    readServerEntries("corvanes", group.corvanes, element);
    readMemberObject("corvaneCluster", group.corvaneCluster, element, readCluster);
    readMemberObject("audio", group.audio, element, readAudio);
    readMemberObject("timeline", group.timeline, element,
                     [&built](const nlohmann::json& json, GroupTimeline& timeline)
                     {
                         readOptionalBool("enabled", timeline.enabled, json, built.timeline.enabled);
                         readOptionalInt32("maxAudioTimeMs", timeline.maxAudioTimeMs, json,
                                           built.timeline.maxAudioTimeMs);
                         readOptionalBool("recordAudio", timeline.recordAudio, json, built.timeline.recordAudio);
                     });
    readOptionalBool("blockAdvertising", group.blockAdvertising, element, built.blockAdvertising);
    readOptionalString("source", group.source, element);
    readOptionalInt32("maxRxSecs", group.maxRxSecs, element, built.maxRxSecs);
    readOptionalBool("enableMulticastFailover", group.enableMulticastFailover, element, built.enableMulticastFailover);
    readOptionalInt32("multicastFailoverSecs", group.multicastFailoverSecs, element, built.multicastFailoverSecs);
    readAddress("rtcpPresenceRx", group.rtcpPresenceRx, element);
    readOptionalStringList("presenceGroupAffinities", group.presenceGroupAffinities, element);
    readOptionalBool("disablePacketEvents", group.disablePacketEvents, element, built.disablePacketEvents);
    readOptionalInt32("rfc4733RtpPayloadId", group.rfc4733RtpPayloadId, element, built.rfc4733RtpPayloadId);
    readTranslations("inboundRtpPayloadTypeTranslations", group.inboundRtpPayloadTypeTranslations, element);
    readMemberObject("priorityTranslation", group.priorityTranslation, element,
                     [](const nlohmann::json& json, GroupPriorityTranslation& translation)
                     {
                         // The order decides what survives a missing key. Without "rx" nothing is
                         // read and the object stays reset; with "rx" but no "tx", the first
                         // address is kept and the priority stays 0.
                         readRequiredAddress("rx", translation.rx, json);
                         readRequiredAddress("tx", translation.tx, json);
                         readOptionalInt32("priority", translation.priority, json, 0);
                     });
    readMemberObject("defaultAudioPriority", group.defaultAudioPriority, element,
                     [](const nlohmann::json& json, GroupDefaultAudioPriority& priority)
                     {
                         // The type is spelled out because the literal 0 is an int and would clash
                         // with the 8-bit member in deduction. An input of 300 is stored as 44.
                         readSmall<uint8_t>("tx", priority.tx, json, 0);
                         readSmall<uint8_t>("rx", priority.rx, json, 0);
                     });
    readOptionalInt32("stickyTidHangSecs", group.stickyTidHangSecs, element, built.stickyTidHangSecs);
    readOptionalString("anonymousAlias", group.anonymousAlias, element);
    readOptionalBool("lbCrypto", group.lbCrypto, element, built.lbCrypto);
    readMemberObject("appTransport", group.appTransport, element,
                     [&built](const nlohmann::json& json, GroupAppTransport& transport)
                     {
                         readOptionalBool("enabled", transport.enabled, json, built.appTransport.enabled);
                         readOptionalString("id", transport.id, json);
                     });
    readOptionalBool("allowLoopback", group.allowLoopback, element, built.allowLoopback);
    // Recorded apart from the values, because a profile that spells out the built values could not
    // be told from an absent one afterwards. Presence in any form counts, so "rtpProfile": null
    // sets the flag and gives a profile of read defaults.
    group.hasRtpProfile = findKey("rtpProfile", element) != nullptr;
    readMemberObject("rtpProfile", group.rtpProfile, element, readRtpProfile);
    readMemberObject("rangerPackets", group.rangerPackets, element,
                     [&built](const nlohmann::json& json, RangerPackets& rangers)
                     {
                         // An empty "rangerPackets" object gives 11 seconds together with the
                         // built count of 5.
                         readOptionalInt32("hangTimerSecs", rangers.hangTimerSecs, json,
                                           kReadDefaultRangerHangTimerSecs);
                         readOptionalInt32("count", rangers.count, json, built.rangerPackets.count);
                     });
    readLibraryObject("txImpairment", group.txImpairment, element);
    readLibraryObject("rxImpairment", group.rxImpairment, element);
    // A single element of the wrong kind leaves this list empty, as the reset made it.
    readSmallList("specializerAffinities", group.specializerAffinities, element);
    readOptionalUint32("securityLevel", group.securityLevel, element, built.securityLevel);
    readSources("ignoreSources", group.ignoreSources, element);
    readOptionalString("languageCode", group.languageCode, element);
    readOptionalString("synVoice", group.synVoice, element);
    readLibraryObject("rxCapture", group.rxCapture, element);
    readLibraryObject("txCapture", group.txCapture, element);
    readSmall("blobRtpPayloadType", group.blobRtpPayloadType, element, built.blobRtpPayloadType);
    readCode("inboundAliasGenerationPolicy", group.inboundAliasGenerationPolicy, element,
             built.inboundAliasGenerationPolicy);
    readMemberObject("gateIn", group.gateIn, element, readAudioGate);
    readOptionalBool("ignoreAudioTraffic", group.ignoreAudioTraffic, element, built.ignoreAudioTraffic);

    // Copied as it stands, whatever its kind or depth; the nesting limit is applied when the group
    // is written. The reset above does not touch the attached value, so an element without this
    // key leaves the one the group already had.
    const nlohmann::json* attached = findKey("_attached", element);
    if (attached != nullptr)
        group.attached = *attached;
}

} // namespace ConfigurationObjects
