#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/DiscoveryConfiguration.h"
#include "config/NetworkSettings.h"
#include "config/NodeConfiguration.h"
#include "config/PeeringConfiguration.h"
#include "config/ReportSettings.h"
#include "config/ServerListSettings.h"
#include "config/TlsSettings.h"
#include "config/TransportSettings.h"
#include "config/WatchdogSettings.h"

namespace ConfigurationObjects
{

// "groupRestrictionAccessPolicyType". The relay core refuses every group for other values.
enum GroupRestrictionAccessPolicy : int32_t
{
    groupAccessByRestrictionType = 0, // as "groupRestrictions"' type says; no type: every group
    groupAccessWhitelistOnly = 1      // only groups a whitelist names
};

// The server's configuration file. Plain value: loaded on one thread, then
// copied whole by whoever needs it on another (the relay core keeps its own).
class CorvaneServer : public ConfigurationObjectBase
{
  public:
    CorvaneServer() { clear(); }

    // Returns everything the file can set to its defaults. Of
    // peeringConfiguration only id, version and comments are reset: the peer
    // list in force survives a reload of the file.
    void clear();

    int32_t streamIdPrivacyType; // 0: stream ids as sent; 1..18 a certificate attribute
    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    std::string id; // empty after reading: operations generates one
    std::string name;
    int32_t listenPort;
    int32_t ipFamily; // 4, 6, or 0 to let operations choose
    std::string interfaceName;
    SecurityCertificate certificate;
    std::string peeringConfigurationFileName;
    std::string peeringConfigurationFileCommand;
    int32_t peeringConfigurationFileCheckSecs;
    bool allowMulticastForwarding;
    int32_t ioPools; // below 1: the machine's hardware concurrency
    CorvaneServerStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    CorvaneServerLimits limits;
    CorvaneServerLinkGraph linkGraph;
    ExternalHealthCheckResponder externalHealthCheckResponder;
    bool allowPeerForwarding;
    std::string multicastInterfaceName;
    Tls tls;
    DiscoveryConfiguration discovery;
    bool forwardDiscoveredGroups;
    bool forwardMulticastAddressing;
    PeeringConfiguration peeringConfiguration; // no key: the relay core fills it
    bool isMeshLeaf;
    bool disableMessageSigning;
    NetworkAddressRestrictionList multicastRestrictions;
    IgmpSnooping igmpSnooping;
    std::vector<CorvaneReflector> staticReflectors;
    TcpNetworkTxOptions tcpTxOptions;
    NetworkTxOptions multicastTxOptions;
    std::string certStoreFileName;
    std::string certStorePasswordHex;
    StringRestrictionList groupRestrictions;
    int32_t groupRestrictionAccessPolicyType; // GroupRestrictionAccessPolicy
    std::vector<CorvaneExtendedGroupRestriction> extendedGroupRestrictions;
    std::string configurationCheckSignalName; // empty: no configuration-check signal
    CorvaneUdpStreaming udpStreaming;
    uint32_t normalTaskQueueBias; // 2..999 replaces the main executor's quota
    bool enableLeafReflectionReverseSubscription;
    bool disableLoopDetection;
    uint32_t maxSecurityLevel;
    CorvaneServerRouteMap routeMap;
    CorvaneServerStreamStatsExport streamStatsExport;
    uint32_t maxOutboundPeerConnectionIntervalDeltaSecs;
    int32_t peerRtTestIntervalMs;
    std::vector<CorvaneCvRtTimingBehavior> peerRtBehaviors; // start-up sorts it highest first
    CorvaneWebsocketSettings websocket;
    CorvaneQuicSettings quic;
    NsmNode nsm;
    CorvaneAdvertisingSettings advertising;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    std::string domainName;
    std::vector<std::string> allowedDomains;
    std::vector<std::string> blockedDomains;
    std::vector<std::string> extraDomains;
    TuningSettings tuning;
    std::vector<NamedIdentity> additionalIdentities;
};

// Resets the object, then reads the document. Never throws: a nested object or
// list of the wrong form keeps its defaults and the rest is still read.
void from_json(const nlohmann::json& json, CorvaneServer& server);

} // namespace ConfigurationObjects

// The process-wide configuration, built with its defaults before main().
extern ConfigurationObjects::CorvaneServer serverConfiguration;
