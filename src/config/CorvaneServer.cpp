/*
 * Gives the server configuration its defaults and fills it from a parsed JSON document. Both the
 * constructor and from_json start with clear(), so a load does not build on earlier settings,
 * apart from the peer list. from_json then reads the top-level keys, handing nested sections to
 * the readers of their own types, and readNodeConfiguration takes "nsm" last because that key has
 * two accepted forms. The single instance defined at the end is the configuration the whole
 * process shares.
 */
#include "config/CorvaneServer.h"

namespace ConfigurationObjects
{

namespace
{

// These constants are used twice each, in clear() and as the fallback passed to the matching read.
// Change the constant, not one of the uses, or a missing key would give another value than a
// reset.
constexpr int32_t kDefaultListenPort = 7443;
constexpr int32_t kDefaultPeeringCheckSecs = 60;
constexpr int32_t kDefaultIoPools = -1;
constexpr uint32_t kDefaultMaxRedialDeltaSecs = 15;
constexpr int32_t kDefaultPeerRtTestIntervalMs = 60000;

// Accepts two forms of "nsm": a full node object, or an object with only the state machine's
// settings. The second fills node.stateMachine and leaves the node's other members as node.clear()
// set them.
void readNodeConfiguration(const nlohmann::json& json, NsmNode& node)
{
    // Comes before the early returns so that a missing or non-object "nsm" gives a default node,
    // not the one loaded earlier.
    node.clear();
    if (!json.is_object())
        return;
    // Noted before the lookup, so the key counts as read even when the document lacks it.
    ReadRecorder::noteKeyRead("nsm");
    auto it = json.find("nsm");
    if (it == json.end() || !it->is_object())
        return;
    KeyScope scope("nsm");
    if (isFullNsmNodeForm(*it))
        from_json(*it, node);
    else
        from_json(*it, node.stateMachine);
}

} // namespace

// Also does the constructor's work: the scalar members have no initialisers in the class, so a new
// int or bool must be set here or it is indeterminate in a local object.
void CorvaneServer::clear()
{
    // Nested objects are replaced by fresh ones rather than cleared: some
    // clear() operations (Tls's among them) keep part of what was loaded,
    // and a reload must not inherit anything from the previous file.
    streamIdPrivacyType = 0;
    fipsCrypto = FipsCryptoSettings();
    watchdog = WatchdogSettings();
    id.clear();
    name.clear();
    listenPort = kDefaultListenPort;
    ipFamily = kDefaultIpFamily;
    interfaceName.clear();
    certificate = SecurityCertificate();
    peeringConfigurationFileName.clear();
    peeringConfigurationFileCommand.clear();
    peeringConfigurationFileCheckSecs = kDefaultPeeringCheckSecs;
    allowMulticastForwarding = false;
    ioPools = kDefaultIoPools;
    statusReport = CorvaneServerStatusReportConfiguration();
    statusUpload = StatusUploadConfiguration();
    limits = CorvaneServerLimits();
    linkGraph = CorvaneServerLinkGraph();
    externalHealthCheckResponder = ExternalHealthCheckResponder();
    allowPeerForwarding = false;
    multicastInterfaceName.clear();
    tls = Tls();
    discovery = DiscoveryConfiguration();
    forwardDiscoveredGroups = false;
    forwardMulticastAddressing = false;
    // Cleared in place, unlike the settings objects around it: assigning a fresh object would drop
    // the peer list in force, which has to outlive a reload.
    peeringConfiguration.clear();
    isMeshLeaf = false;
    disableMessageSigning = false;
    multicastRestrictions = NetworkAddressRestrictionList();
    igmpSnooping = IgmpSnooping();
    staticReflectors.clear();
    tcpTxOptions = TcpNetworkTxOptions();
    multicastTxOptions = NetworkTxOptions();
    certStoreFileName.clear();
    certStorePasswordHex.clear();
    groupRestrictions = StringRestrictionList();
    // Together with the fresh list above, whose type is 0, this default admits every group: policy
    // 0 defers to the list, and the list sets no restriction.
    groupRestrictionAccessPolicyType = groupAccessByRestrictionType;
    extendedGroupRestrictions.clear();
    configurationCheckSignalName = kDefaultConfigurationCheckSignalName;
    udpStreaming = CorvaneUdpStreaming();
    normalTaskQueueBias = 0;
    enableLeafReflectionReverseSubscription = false;
    disableLoopDetection = false;
    maxSecurityLevel = 0;
    routeMap = CorvaneServerRouteMap();
    streamStatsExport = CorvaneServerStreamStatsExport();
    maxOutboundPeerConnectionIntervalDeltaSecs = kDefaultMaxRedialDeltaSecs;
    peerRtTestIntervalMs = kDefaultPeerRtTestIntervalMs;
    peerRtBehaviors.clear();
    websocket = CorvaneWebsocketSettings();
    quic = CorvaneQuicSettings();
    nsm.clear();
    advertising = CorvaneAdvertisingSettings();
    rxCapture = PacketCapturer();
    txCapture = PacketCapturer();
    domainName.clear();
    allowedDomains.clear();
    blockedDomains.clear();
    extraDomains.clear();
    tuning = TuningSettings();
    additionalIdentities.clear();
}

// A reload replaces settings rather than merging them: after a file with "listenPort" 8000,
// loading {} brings the port back to 7443.
void from_json(const nlohmann::json& json, CorvaneServer& server)
{
    // Must come first: some readers below leave their member untouched when the key is absent, so
    // without the reset the previous file's value would stay.
    server.clear();

    // The guarded readers contain a failure within one section: a malformed "watchdog" leaves
    // default watchdog settings and reading goes on with the next key.
    readGuardedObject("fipsCrypto", server.fipsCrypto, json);
    readGuardedObject("watchdog", server.watchdog, json);

    readOptionalEnum("streamIdPrivacyType", server.streamIdPrivacyType, json, 0);
    readOptionalString("id", server.id, json);
    readOptionalString("name", server.name, json);
    readOptionalInt32("listenPort", server.listenPort, json, kDefaultListenPort);
    readOptionalEnum("ipFamily", server.ipFamily, json, kDefaultIpFamily);
    readOptionalString("interfaceName", server.interfaceName, json);
    readOptionalObject("certificate", server.certificate, json);
    readOptionalString("peeringConfigurationFileName", server.peeringConfigurationFileName, json);
    readOptionalString("peeringConfigurationFileCommand", server.peeringConfigurationFileCommand, json);
    readOptionalInt32("peeringConfigurationFileCheckSecs", server.peeringConfigurationFileCheckSecs, json,
                      kDefaultPeeringCheckSecs);
    readOptionalBool("allowMulticastForwarding", server.allowMulticastForwarding, json);
    readOptionalInt32("ioPools", server.ioPools, json, kDefaultIoPools);
    readOptionalBool("allowPeerForwarding", server.allowPeerForwarding, json);
    readOptionalString("multicastInterfaceName", server.multicastInterfaceName, json);
    readOptionalBool("forwardDiscoveredGroups", server.forwardDiscoveredGroups, json);
    readOptionalBool("forwardMulticastAddressing", server.forwardMulticastAddressing, json);
    readOptionalBool("isMeshLeaf", server.isMeshLeaf, json);
    readOptionalBool("disableMessageSigning", server.disableMessageSigning, json);
    readOptionalString("certStoreFileName", server.certStoreFileName, json);
    readOptionalString("certStorePasswordHex", server.certStorePasswordHex, json);
    readOptionalObject("groupRestrictions", server.groupRestrictions, json);
    readOptionalEnum("groupRestrictionAccessPolicyType", server.groupRestrictionAccessPolicyType, json,
                     groupAccessByRestrictionType);
    readOptionalString("configurationCheckSignalName", server.configurationCheckSignalName, json,
                       kDefaultConfigurationCheckSignalName);
    readOptionalUint32("normalTaskQueueBias", server.normalTaskQueueBias, json, 0);
    readOptionalBool("enableLeafReflectionReverseSubscription", server.enableLeafReflectionReverseSubscription, json);
    readOptionalBool("disableLoopDetection", server.disableLoopDetection, json);
    readOptionalUint32("maxSecurityLevel", server.maxSecurityLevel, json, 0);
    readOptionalUint32("maxOutboundPeerConnectionIntervalDeltaSecs", server.maxOutboundPeerConnectionIntervalDeltaSecs,
                       json, kDefaultMaxRedialDeltaSecs);
    readOptionalInt32("peerRtTestIntervalMs", server.peerRtTestIntervalMs, json, kDefaultPeerRtTestIntervalMs);
    // Presence alone does not switch capturing on: {"maxMb": 50} gives a limit of 50 with enabled
    // still false.
    readOptionalObject("rxCapture", server.rxCapture, json);
    readOptionalObject("txCapture", server.txCapture, json);
    readOptionalString("domainName", server.domainName, json);
    readOptionalStringList("allowedDomains", server.allowedDomains, json);
    readOptionalStringList("blockedDomains", server.blockedDomains, json);
    readOptionalStringList("extraDomains", server.extraDomains, json);

    readGuardedObject("statusReport", server.statusReport, json);
    // No key is passed here, nor for server.tls below: the overload receives the whole document
    // and does its own lookup.
    readOptionalObject(json, server.statusUpload);
    readGuardedObject("limits", server.limits, json);
    readGuardedObject("linkGraph", server.linkGraph, json);
    readGuardedObject("externalHealthCheckResponder", server.externalHealthCheckResponder, json);
    readOptionalObject(json, server.tls);
    readGuardedObject("discovery", server.discovery, json);
    readGuardedObject("multicastRestrictions", server.multicastRestrictions, json);
    readGuardedObject("igmpSnooping", server.igmpSnooping, json);
    readGuardedList("staticReflectors", server.staticReflectors, json);
    readGuardedObject("tcpTxOptions", server.tcpTxOptions, json);
    readGuardedObject("multicastTxOptions", server.multicastTxOptions, json);
    readGuardedList("extendedGroupRestrictions", server.extendedGroupRestrictions, json);
    readGuardedObject("udpStreaming", server.udpStreaming, json);
    readGuardedObject("routeMap", server.routeMap, json);
    readGuardedObject("streamStatsExport", server.streamStatsExport, json);
    readGuardedList("peerRtBehaviors", server.peerRtBehaviors, json);
    readGuardedObject("websocket", server.websocket, json);
    readGuardedObject("quic", server.quic, json);
    readGuardedObject("advertising", server.advertising, json);
    readGuardedObject("tuning", server.tuning, json);
    readGuardedList("additionalIdentities", server.additionalIdentities, json);

    readNodeConfiguration(json, server.nsm);
}

} // namespace ConfigurationObjects

// The constructor runs clear() during static initialisation. The order of that between source
// files is unspecified, so a namespace-scope object elsewhere must not read these defaults in its
// own constructor.
ConfigurationObjects::CorvaneServer serverConfiguration;
