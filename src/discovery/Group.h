#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TransportSettings.h"
#include "discovery/CorvaneCluster.h"
#include "discovery/GroupMemberObjects.h"

namespace ConfigurationObjects
{

// One talk group's complete configuration in the group JSON format. Discovery
// builds one per asset and reports it as its JSON text; the relay never acts
// on its media settings. Plain value, one thread at a time.
class Group : public ConfigurationObjectBase
{
  public:
    Group() { clear(); }

    // Every member to its built value, lists emptied, hasRtpProfile false.
    // The "_attached" values and full-output flags (the Group's and its
    // members') are left as they are.
    void clear();

    uint32_t type; // 1 for the groups discovery builds itself
    GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
    GroupDefaultAudioPriority defaultAudioPriority;
    std::string id; // the asset's key in discovery
    std::string name;
    std::string spokenName;
    std::string interfaceName;
    NetworkAddress rx;
    NetworkAddress tx;
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    std::string cryptoPassword;
    bool lbCrypto;
    std::vector<Corvane> corvanes;
    CorvaneCluster corvaneCluster;
    Audio audio;
    GroupTimeline timeline;
    std::string alias;
    bool blockAdvertising;
    std::string source; // where discovery found the group
    int32_t maxRxSecs;
    bool enableMulticastFailover;
    int32_t multicastFailoverSecs;
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;
    bool disablePacketEvents;
    int32_t rfc4733RtpPayloadId;
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    int32_t stickyTidHangSecs;
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    bool allowLoopback;
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    // Not part of the format: set only by a reader whose input carried
    // "rtpProfile"; decides whether the writer emits it.
    bool hasRtpProfile;
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    std::vector<uint16_t> specializerAffinities;
    uint32_t securityLevel;
    std::vector<Source> ignoreSources;
    std::string languageCode;
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    uint16_t blobRtpPayloadType;
    uint32_t inboundAliasGenerationPolicy;
    AudioGate gateIn;
    bool ignoreAudioTraffic;
};

// Replaces `out` with the group object: the 46 keys every group has, then
// "_attached" when not null, "rtpProfile" when read from input or full output
// is on, and the servers ("corvaneCluster" when the cluster has entries, else
// "corvanes" when there are entries; both, always, under full output).
// Throws std::length_error when "_attached" would nest the document deeper
// than kMaxJsonNestingDepth (checked before it is copied).
void to_json(nlohmann::json& out, const Group& group);

// The compact text discovery stores and reports for an asset; "{}" when the
// group cannot be written (invalid UTF-8 in a text, "_attached" too deep, no
// memory). Never throws.
std::string groupToJsonText(const Group& group) noexcept;

} // namespace ConfigurationObjects
