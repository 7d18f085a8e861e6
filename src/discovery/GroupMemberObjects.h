#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TransportSettings.h"

// The small objects a Group holds its media and behaviour settings in. Plain
// values like every configuration object: built, read and written on one
// thread, copied for any other. Codes ("mode", "format", "encoder",
// "hdrExtType") are carried as plain numbers; the format gives them no texts.
//
// Every class starts with the values a Group's reset gives it. Where a group
// reader stores something else for a missing or mistyped key (the read
// defaults), GroupReader.cpp says so; the two sets differ on purpose.
namespace ConfigurationObjects
{

class TxAudioUri : public ConfigurationObjectBase
{
  public:
    TxAudioUri() { clear(); }
    void clear();
    void prepareFullOutput() override {}

    std::string uri;
    int32_t repeatCount;
};

// "mixedStreamTxParams" of "bridgeTargetOutputDetail".
class AdvancedTxParams : public ConfigurationObjectBase
{
  public:
    AdvancedTxParams() { clear(); }
    void clear();
    void prepareFullOutput() override {}

    uint16_t flags;
    uint8_t priority;
    uint16_t subchannelTag;
    bool includeNodeId;
    std::string alias;
    bool muted;
    uint32_t txId;
    TxAudioUri audioUri;
    uint16_t aliasSpecializer;
    bool receiverRxMuteForAliasSpecializer;
    bool reBegin;
};

class GroupBridgeTargetOutputDetail : public ConfigurationObjectBase
{
  public:
    GroupBridgeTargetOutputDetail() { clear(); }
    void clear();
    // Resets the values instead of setting the full-output flag.
    void prepareFullOutput() override { clear(); }

    uint32_t mode;
    AdvancedTxParams mixedStreamTxParams;
};

class GroupDefaultAudioPriority : public ConfigurationObjectBase
{
  public:
    GroupDefaultAudioPriority() { clear(); }
    void clear();
    // Resets the values instead of setting the full-output flag.
    void prepareFullOutput() override { clear(); }

    uint8_t tx;
    uint8_t rx;
};

class TxAudio : public ConfigurationObjectBase
{
  public:
    TxAudio() { clear(); }
    void clear();

    bool enabled;
    int32_t encoder;
    std::string encoderName;
    int32_t framingMs;
    int32_t blockCount;
    bool fdx;
    bool noHdrExt;
    uint32_t hdrExtType;
    int32_t maxTxSecs;
    int32_t extensionSendInterval;
    int32_t initialHeaderBurst;
    int32_t trailingHeaderBurst;
    int32_t startTxNotifications;
    int32_t customRtpPayloadType; // -1: the encoder's own
    bool resetRtpOnTx;
    bool enableSmoothing;
    bool dtx;
    int32_t smoothedHangTimeMs;
};

class Presence : public ConfigurationObjectBase
{
  public:
    Presence() { clear(); }
    void clear();

    uint32_t format;
    int32_t intervalSecs;
    bool listenOnly;
    int32_t minIntervalSecs;
    bool reduceImmediacy;
};

class Audio : public ConfigurationObjectBase
{
  public:
    Audio() { clear(); }
    void clear();

    bool enabled;
    int32_t inputId;
    std::string inputHardwareId;
    int32_t inputGain;
    int32_t outputId;
    std::string outputHardwareId;
    int32_t outputGain; // read and kept, never written
    int32_t outputLevelLeft;
    int32_t outputLevelRight;
    bool outputMuted;
};

class GroupTimeline : public ConfigurationObjectBase
{
  public:
    GroupTimeline() { clear(); }
    void clear();

    bool enabled;
    int32_t maxAudioTimeMs;
    bool recordAudio;
};

// Jitter-buffer and inbound-processing settings.
class RtpProfile : public ConfigurationObjectBase
{
  public:
    RtpProfile() { clear(); }
    void clear();

    uint32_t mode;
    int32_t jitterMaxMs;
    int32_t jitterMinMs;
    int32_t jitterMaxFactor;
    int32_t latePacketSequenceRange;
    int32_t latePacketTimestampRangeMs;
    int32_t jitterTrimPercentage;
    int32_t jitterUnderrunReductionThresholdMs;
    int32_t jitterUnderrunReductionAger;
    int32_t jitterForceTrimAtMs;
    int32_t jitterMaxTrimMs;
    int32_t jitterMaxExceededClipPerc;
    int32_t jitterMaxExceededClipHangMs;
    int32_t inboundProcessorInactivityMs;
    int32_t rtcpPresenceTimeoutMs;
    int32_t zombieLifetimeMs;
    int32_t signalledInboundProcessorInactivityMs;
};

class RangerPackets : public ConfigurationObjectBase
{
  public:
    RangerPackets() { clear(); }
    void clear();
    void prepareFullOutput() override {}

    int32_t hangTimerSecs;
    int32_t count;
};

class GroupAppTransport : public ConfigurationObjectBase
{
  public:
    GroupAppTransport() { clear(); }
    void clear();

    bool enabled;
    std::string id;
};

class GroupPriorityTranslation : public ConfigurationObjectBase
{
  public:
    GroupPriorityTranslation() { clear(); }
    void clear();

    NetworkAddress rx;
    NetworkAddress tx;
    int32_t priority;
};

// An RTP payload type as used outside, and the one Ostrel endpoints use.
class RtpPayloadTypeTranslation : public ConfigurationObjectBase
{
  public:
    RtpPayloadTypeTranslation() { clear(); }
    void clear();

    uint16_t external;
    uint16_t ostrel;
};

// One element of "ignoreSources".
class Source : public ConfigurationObjectBase
{
  public:
    Source() { clear(); }
    void clear();
    void prepareFullOutput() override {}

    std::string nodeId;
    std::string alias;
};

// "gateIn": the input audio gate.
class AudioGate : public ConfigurationObjectBase
{
  public:
    AudioGate() { clear(); }
    void clear();

    bool enabled;
    bool useVad;
    uint32_t hangMs;
    uint32_t windowMin;
    uint32_t windowMax;
    double coefficient;
};

// Writers of the group format. Each replaces `out` with the object holding
// every key of its class, empty, zero and false values included; no writer
// emits "_attached" (only the Group does).
void to_json(nlohmann::json& out, const AdvancedTxParams& params);
void to_json(nlohmann::json& out, const TxAudio& txAudio);
void to_json(nlohmann::json& out, const Presence& presence);
void to_json(nlohmann::json& out, const Audio& audio);
void to_json(nlohmann::json& out, const RtpProfile& profile);
void to_json(nlohmann::json& out, const AudioGate& gate);
void to_json(nlohmann::json& out, const RtpPayloadTypeTranslation& translation);
void to_json(nlohmann::json& out, const NetworkAddress& address);
void to_json(nlohmann::json& out, const PacketCapturer& capturer);
void to_json(nlohmann::json& out, const TransportImpairment& impairment);

// {"priority" unsigned, "ttl" signed}: "txOptions" of a Group and
// "tcpTxOptions" of a server entry.
nlohmann::json txOptionsJson(const NetworkTxOptions& options);

} // namespace ConfigurationObjects
