/*
 * Gives the member objects of a group their built values and turns them, together with several
 * objects from the config headers, into JSON. The constructors run clear(), and the group reader
 * runs it again before filling an object that is present, so these values also serve as most of
 * the reader's defaults; changing one changes what a missing key means. The writers share one
 * pattern: fill a local object, then move it into the output as the last step. Some objects, such
 * as GroupTimeline and Source, have only their reset here.
 */
#include "discovery/GroupMemberObjects.h"

namespace ConfigurationObjects
{

void TxAudioUri::clear()
{
    uri.clear();
    repeatCount = 0;
}

void AdvancedTxParams::clear()
{
    flags = 0;
    priority = 0;
    subchannelTag = 0;
    includeNodeId = false;
    alias.clear();
    muted = false;
    txId = 0;
    // Reset in place through its own clear() instead of being replaced by a new object, so what
    // the nested object's base class holds survives, as it does for the outer object.
    audioUri.clear();
    aliasSpecializer = 0;
    receiverRxMuteForAliasSpecializer = false;
    reBegin = false;
}

// Also what prepareFullOutput() of this class runs, so preparing for full output discards a mode
// and the parameters set before it.
void GroupBridgeTargetOutputDetail::clear()
{
    mode = 0;
    mixedStreamTxParams.clear();
}

void GroupDefaultAudioPriority::clear()
{
    tx = 0;
    rx = 0;
}

void TxAudio::clear()
{
    enabled = true;
    // Differs from the reader, which stores 21 when "txAudio" is present without an encoder; 0
    // remains only where no reader touched the object.
    encoder = 0;
    encoderName.clear();
    framingMs = 60;
    blockCount = 0;
    fdx = false;
    noHdrExt = false;
    hdrExtType = 0;
    maxTxSecs = 0;
    extensionSendInterval = 10;
    initialHeaderBurst = 5;
    trailingHeaderBurst = 5;
    startTxNotifications = 5;
    customRtpPayloadType = -1;
    resetRtpOnTx = true;
    enableSmoothing = true;
    dtx = false;
    smoothedHangTimeMs = 0;
}

void Presence::clear()
{
    // The reader stores 1 instead for a "presence" object that lacks a numeric "format".
    format = 0;
    intervalSecs = 30;
    listenOnly = false;
    minIntervalSecs = 5;
    reduceImmediacy = false;
}

void Audio::clear()
{
    enabled = true;
    inputId = 0;
    inputHardwareId.clear();
    inputGain = 0;
    outputId = 0;
    outputHardwareId.clear();
    outputGain = 0;
    outputLevelLeft = 100;
    outputLevelRight = 100;
    outputMuted = false;
}

void GroupTimeline::clear()
{
    enabled = true;
    maxAudioTimeMs = 30000;
    recordAudio = true;
}

void RtpProfile::clear()
{
    mode = 0;
    jitterMaxMs = 10000;
    // The reader's default for a missing key is 20, so a default profile and one read from an
    // empty object differ here.
    jitterMinMs = 100;
    jitterMaxFactor = 8;
    latePacketSequenceRange = 5;
    latePacketTimestampRangeMs = 2000;
    jitterTrimPercentage = 10;
    jitterUnderrunReductionThresholdMs = 1500;
    jitterUnderrunReductionAger = 100;
    jitterForceTrimAtMs = 0;
    jitterMaxTrimMs = 250;
    jitterMaxExceededClipPerc = 10;
    jitterMaxExceededClipHangMs = 1500;
    inboundProcessorInactivityMs = 500;
    rtcpPresenceTimeoutMs = 45000;
    zombieLifetimeMs = 15000;
    // Equals four times the 500 of inboundProcessorInactivityMs, the same ratio the reader uses to
    // derive a missing value; keep the two in step when changing either.
    signalledInboundProcessorInactivityMs = 2000;
}

void RangerPackets::clear()
{
    // Negative here, while the reader stores 11 when "rangerPackets" is present without this key.
    hangTimerSecs = -1;
    count = 5;
}

void GroupAppTransport::clear()
{
    enabled = false;
    id.clear();
}

void GroupPriorityTranslation::clear()
{
    rx.clear();
    tx.clear();
    priority = 0;
}

void RtpPayloadTypeTranslation::clear()
{
    external = 0;
    ostrel = 0;
}

void Source::clear()
{
    nodeId.clear();
    alias.clear();
}

void AudioGate::clear()
{
    enabled = false;
    useVad = false;
    hangMs = 1500;
    windowMin = 25;
    windowMax = 125;
    coefficient = 1.75;
}

// The output is assigned only after the whole object is built, so an allocation failure on the way
// leaves it as it was. The default json object type keeps its keys sorted, so the order of the
// assignments has no effect on the written text.
void to_json(nlohmann::json& out, const AdvancedTxParams& params)
{
    // TxAudioUri has no writer declared in the header, so its object is built by hand here.
    nlohmann::json audioUri = nlohmann::json::object();
    audioUri["uri"] = params.audioUri.uri;
    audioUri["repeatCount"] = params.audioUri.repeatCount;

    nlohmann::json j = nlohmann::json::object();
    j["flags"] = params.flags;
    // An 8-bit unsigned member becomes a JSON number, not a character: priority 65 is written as
    // 65.
    j["priority"] = params.priority;
    j["subchannelTag"] = params.subchannelTag;
    j["includeNodeId"] = params.includeNodeId;
    j["alias"] = params.alias;
    j["muted"] = params.muted;
    j["txId"] = params.txId;
    j["audioUri"] = std::move(audioUri);
    j["aliasSpecializer"] = params.aliasSpecializer;
    j["receiverRxMuteForAliasSpecializer"] = params.receiverRxMuteForAliasSpecializer;
    j["reBegin"] = params.reBegin;
    out = std::move(j);
}

void to_json(nlohmann::json& out, const TxAudio& txAudio)
{
    nlohmann::json j = nlohmann::json::object();
    j["enabled"] = txAudio.enabled;
    j["encoder"] = txAudio.encoder;
    j["encoderName"] = txAudio.encoderName;
    j["framingMs"] = txAudio.framingMs;
    j["blockCount"] = txAudio.blockCount;
    j["fdx"] = txAudio.fdx;
    j["noHdrExt"] = txAudio.noHdrExt;
    j["hdrExtType"] = txAudio.hdrExtType;
    j["maxTxSecs"] = txAudio.maxTxSecs;
    j["extensionSendInterval"] = txAudio.extensionSendInterval;
    j["initialHeaderBurst"] = txAudio.initialHeaderBurst;
    j["trailingHeaderBurst"] = txAudio.trailingHeaderBurst;
    j["startTxNotifications"] = txAudio.startTxNotifications;
    j["customRtpPayloadType"] = txAudio.customRtpPayloadType;
    j["resetRtpOnTx"] = txAudio.resetRtpOnTx;
    j["enableSmoothing"] = txAudio.enableSmoothing;
    j["dtx"] = txAudio.dtx;
    j["smoothedHangTimeMs"] = txAudio.smoothedHangTimeMs;
    out = std::move(j);
}

void to_json(nlohmann::json& out, const Presence& presence)
{
    nlohmann::json j = nlohmann::json::object();
    j["format"] = presence.format;
    j["intervalSecs"] = presence.intervalSecs;
    j["listenOnly"] = presence.listenOnly;
    j["minIntervalSecs"] = presence.minIntervalSecs;
    j["reduceImmediacy"] = presence.reduceImmediacy;
    out = std::move(j);
}

void to_json(nlohmann::json& out, const Audio& audio)
{
    nlohmann::json j = nlohmann::json::object();
    j["enabled"] = audio.enabled;
    j["inputId"] = audio.inputId;
    j["inputHardwareId"] = audio.inputHardwareId;
    j["inputGain"] = audio.inputGain;
    j["outputId"] = audio.outputId;
    j["outputHardwareId"] = audio.outputHardwareId;
    // "outputGain" is deliberately not written: readers of the format do not
    // expect it back.
    j["outputLevelLeft"] = audio.outputLevelLeft;
    j["outputLevelRight"] = audio.outputLevelRight;
    j["outputMuted"] = audio.outputMuted;
    out = std::move(j);
}

// Writes the profile unconditionally; whether it appears in a group at all is decided outside,
// with the help of hasRtpProfile. Since the signalled inactivity time is written explicitly,
// reading the text back takes that number and does not derive it again.
void to_json(nlohmann::json& out, const RtpProfile& profile)
{
    nlohmann::json j = nlohmann::json::object();
    j["mode"] = profile.mode;
    j["jitterMaxMs"] = profile.jitterMaxMs;
    j["jitterMinMs"] = profile.jitterMinMs;
    j["jitterMaxFactor"] = profile.jitterMaxFactor;
    j["latePacketSequenceRange"] = profile.latePacketSequenceRange;
    j["latePacketTimestampRangeMs"] = profile.latePacketTimestampRangeMs;
    j["jitterTrimPercentage"] = profile.jitterTrimPercentage;
    j["jitterUnderrunReductionThresholdMs"] = profile.jitterUnderrunReductionThresholdMs;
    j["jitterUnderrunReductionAger"] = profile.jitterUnderrunReductionAger;
    j["jitterForceTrimAtMs"] = profile.jitterForceTrimAtMs;
    j["jitterMaxTrimMs"] = profile.jitterMaxTrimMs;
    j["jitterMaxExceededClipPerc"] = profile.jitterMaxExceededClipPerc;
    j["jitterMaxExceededClipHangMs"] = profile.jitterMaxExceededClipHangMs;
    j["inboundProcessorInactivityMs"] = profile.inboundProcessorInactivityMs;
    j["rtcpPresenceTimeoutMs"] = profile.rtcpPresenceTimeoutMs;
    j["zombieLifetimeMs"] = profile.zombieLifetimeMs;
    j["signalledInboundProcessorInactivityMs"] = profile.signalledInboundProcessorInactivityMs;
    out = std::move(j);
}

void to_json(nlohmann::json& out, const AudioGate& gate)
{
    nlohmann::json j = nlohmann::json::object();
    j["enabled"] = gate.enabled;
    j["useVad"] = gate.useVad;
    j["hangMs"] = gate.hangMs;
    j["windowMin"] = gate.windowMin;
    j["windowMax"] = gate.windowMax;
    // The library prints a non-finite double as null, which the reader then treats as not a number
    // and replaces by its default of 1.75.
    j["coefficient"] = gate.coefficient;
    out = std::move(j);
}

// Because it lives in the namespace of its type, the library finds this function by argument
// lookup, also for the elements when a whole vector of translations is assigned to a json value.
void to_json(nlohmann::json& out, const RtpPayloadTypeTranslation& translation)
{
    nlohmann::json j = nlohmann::json::object();
    j["external"] = translation.external;
    j["ostrel"] = translation.ostrel;
    out = std::move(j);
}

void to_json(nlohmann::json& out, const NetworkAddress& address)
{
    nlohmann::json j = nlohmann::json::object();
    j["address"] = address.address;
    j["port"] = address.port;
    out = std::move(j);
}

void to_json(nlohmann::json& out, const PacketCapturer& capturer)
{
    nlohmann::json j = nlohmann::json::object();
    j["enabled"] = capturer.enabled;
    j["maxMb"] = capturer.maxMb;
    j["filePrefix"] = capturer.filePrefix;
    out = std::move(j);
}

void to_json(nlohmann::json& out, const TransportImpairment& impairment)
{
    nlohmann::json j = nlohmann::json::object();
    j["jitterMs"] = impairment.jitterMs;
    j["lossPercentage"] = impairment.lossPercentage;
    j["errorPercentage"] = impairment.errorPercentage;
    out = std::move(j);
}

// Has to be called by name: unlike the to_json overloads, it is not picked up by the library when
// options are assigned to a json value.
nlohmann::json txOptionsJson(const NetworkTxOptions& options)
{
    nlohmann::json j = nlohmann::json::object();
    // A code: carried as the unsigned number it was read as.
    j["priority"] = static_cast<uint32_t>(options.priority);
    j["ttl"] = options.ttl;
    return j;
}

} // namespace ConfigurationObjects
