/*
 * Holds the defaults of the transport, limit and tuning sections and reads those sections from
 * JSON. Each constructor runs clear(), so a new object already carries its defaults. A reader
 * builds such an object, clears the target, and hands the matching default to the helper for each
 * plain value. Nested objects get no default argument: they rely on the parent's clear() having
 * reset them. A new field therefore has to be set in clear() and read in from_json, or it starts
 * out indeterminate.
 */
#include "config/TransportSettings.h"

namespace ConfigurationObjects
{

// Readers take every default from a freshly built object, so each class keeps
// its defaults in its clear() alone.

void CorvaneServerLimits::clear()
{
    maxClients = 0;
    maxPeers = 0;
    maxMulticastReflectors = 0;
    maxRegisteredStreams = 0;
    maxStreamPaths = 0;
    maxRxPacketsPerSec = 0;
    maxTxPacketsPerSec = 0;
    maxRxBytesPerSec = 0;
    maxTxBytesPerSec = 0;
    maxQOpsPerSec = 0;
    maxInboundBacklog = 64;
    // The low threshold lies under the normal one, 64 against 256. The reader takes the two
    // independently, so a document can set them in another order.
    lowPriorityQueueThreshold = 64;
    normalPriorityQueueThreshold = 256;
    // By default the warning threshold, 65, is reached before the denying one, 75. This order too
    // is a matter of the defaults and is not enforced when reading.
    denyNewConnectionCpuThreshold = 75;
    warnAtCpuThreshold = 65;
}

void TuningSettings::clear()
{
    maxPooledRtpMb = 0;
    maxPooledRtpObjects = 0;
    maxActiveRtpObjects = 0;
    maxPooledBlobMb = 0;
    maxPooledBlobObjects = 0;
    maxActiveBlobObjects = 0;
    maxPooledBufferMb = 0;
    maxPooledBufferObjects = 0;
    maxActiveBufferObjects = 0;
    maxActiveRtpProcessors = 0;
}

// Discards whatever the object holds, so values to be kept must be set after this call.
void TuningSettings::prepareFullOutput()
{
    clear();
}

void FipsCryptoSettings::clear()
{
    enabled = false;
    path.clear();
    debug = false;
    curves.clear();
    ciphers.clear();
}

void FipsCryptoSettings::prepareFullOutput()
{
    clear();
}

void NetworkTxOptions::clear()
{
    // The priority default is one constant shared with the TCP options and UDP streaming; only the
    // ttl differs between the three.
    priority = kDefaultTxPriority;
    // Multicast sent with a ttl of 1 stays on the local network segment; crossing a router takes a
    // higher value from the configuration.
    ttl = 1;
}

// Keeps the current values, unlike the tuning and FIPS versions, which reset theirs.
void NetworkTxOptions::prepareFullOutput() {}

void TcpNetworkTxOptions::clear()
{
    priority = kDefaultTxPriority;
    // Below 1, so by the rule of the inherited member the system's value applies. The base
    // constructor has set 1 before this runs, so the derived constructor needs its own clear()
    // call.
    ttl = -1;
}

void TcpNetworkTxOptions::prepareFullOutput() {}

void CorvaneUdpStreamingIpvX::clear()
{
    enabled = true;
    external.clear();
}

void CorvaneUdpStreaming::clear()
{
    enabled = true;
    cryptoType = sharedKeyAes256FullIv;
    listenPort = 7444;
    // Each family returns to its own defaults, which are enabled with a cleared external address.
    // A configuration that names neither family thus has both switched on.
    ipv4.clear();
    ipv6.clear();
    keepaliveIntervalSecs = 15;
    priority = kDefaultTxPriority;
    // Lets packets cross routers, which the multicast default of 1 would not.
    ttl = 64;
}

void CorvaneWebsocketSettings::clear()
{
    enabled = false;
    // Set although the section is disabled: {"enabled": true} alone gives port 8443 with TLS
    // required and an empty certificate.
    listenPort = 8443;
    certificate.clear();
    requireClientCertificate = false;
    requireTls = true;
}

void CorvaneQuicSettings::clear()
{
    enabled = false;
    // Differs from the 7444 of UDP streaming on purpose of use: QUIC also runs over UDP, so equal
    // numbers would compete for the same port.
    listenPort = 7443;
}

void IgmpSnooping::clear()
{
    enabled = false;
    // 125 seconds. This section counts in milliseconds, whereas keepaliveIntervalSecs of UDP
    // streaming counts in seconds.
    queryIntervalMs = 125000;
    subscriptionTimeoutMs = 0;
}

void ExternalHealthCheckResponder::clear()
{
    listenPort = 0;
    immediateClose = true;
}

void CorvaneAdvertisingSettings::clear()
{
    enabled = false;
    hostName.clear();
    // A complete DNS-SD service type with its domain and trailing dot. A configured name replaces
    // the whole text; the reader adds nothing to it.
    serviceName = "_corvane._tcp.local.";
    interfaceName.clear();
    port = 0;
    ttl = 60;
}

void from_json(const nlohmann::json& json, CorvaneServerLimits& limits)
{
    const CorvaneServerLimits d;
    // Resets the target before the first read, so if a read throws, the fields not yet reached
    // hold defaults and not values of an earlier document. With {"maxClients": 10}, maxClients
    // becomes 10 while maxInboundBacklog stays 64 and warnAtCpuThreshold 65.
    limits.clear();
    readOptionalUint32("maxClients", limits.maxClients, json, d.maxClients);
    readOptionalUint32("maxPeers", limits.maxPeers, json, d.maxPeers);
    readOptionalUint32("maxMulticastReflectors", limits.maxMulticastReflectors, json, d.maxMulticastReflectors);
    readOptionalUint32("maxRegisteredStreams", limits.maxRegisteredStreams, json, d.maxRegisteredStreams);
    readOptionalUint32("maxStreamPaths", limits.maxStreamPaths, json, d.maxStreamPaths);
    readOptionalUint32("maxRxPacketsPerSec", limits.maxRxPacketsPerSec, json, d.maxRxPacketsPerSec);
    readOptionalUint32("maxTxPacketsPerSec", limits.maxTxPacketsPerSec, json, d.maxTxPacketsPerSec);
    readOptionalUint32("maxRxBytesPerSec", limits.maxRxBytesPerSec, json, d.maxRxBytesPerSec);
    readOptionalUint32("maxTxBytesPerSec", limits.maxTxBytesPerSec, json, d.maxTxBytesPerSec);
    readOptionalUint32("maxQOpsPerSec", limits.maxQOpsPerSec, json, d.maxQOpsPerSec);
    readOptionalUint32("maxInboundBacklog", limits.maxInboundBacklog, json, d.maxInboundBacklog);
    readOptionalUint32("lowPriorityQueueThreshold", limits.lowPriorityQueueThreshold, json,
                       d.lowPriorityQueueThreshold);
    readOptionalUint32("normalPriorityQueueThreshold", limits.normalPriorityQueueThreshold, json,
                       d.normalPriorityQueueThreshold);
    readOptionalUint32("denyNewConnectionCpuThreshold", limits.denyNewConnectionCpuThreshold, json,
                       d.denyNewConnectionCpuThreshold);
    readOptionalUint32("warnAtCpuThreshold", limits.warnAtCpuThreshold, json, d.warnAtCpuThreshold);
}

void from_json(const nlohmann::json& json, TuningSettings& tuning)
{
    const TuningSettings d;
    tuning.clear();
    readOptionalUint32("maxPooledRtpMb", tuning.maxPooledRtpMb, json, d.maxPooledRtpMb);
    readOptionalUint32("maxPooledRtpObjects", tuning.maxPooledRtpObjects, json, d.maxPooledRtpObjects);
    readOptionalUint32("maxActiveRtpObjects", tuning.maxActiveRtpObjects, json, d.maxActiveRtpObjects);
    readOptionalUint32("maxPooledBlobMb", tuning.maxPooledBlobMb, json, d.maxPooledBlobMb);
    readOptionalUint32("maxPooledBlobObjects", tuning.maxPooledBlobObjects, json, d.maxPooledBlobObjects);
    readOptionalUint32("maxActiveBlobObjects", tuning.maxActiveBlobObjects, json, d.maxActiveBlobObjects);
    readOptionalUint32("maxPooledBufferMb", tuning.maxPooledBufferMb, json, d.maxPooledBufferMb);
    readOptionalUint32("maxPooledBufferObjects", tuning.maxPooledBufferObjects, json, d.maxPooledBufferObjects);
    readOptionalUint32("maxActiveBufferObjects", tuning.maxActiveBufferObjects, json, d.maxActiveBufferObjects);
    readOptionalUint32("maxActiveRtpProcessors", tuning.maxActiveRtpProcessors, json, d.maxActiveRtpProcessors);
}

void from_json(const nlohmann::json& json, FipsCryptoSettings& fips)
{
    const FipsCryptoSettings d;
    fips.clear();
    readOptionalBool("enabled", fips.enabled, json, d.enabled);
    readOptionalString("path", fips.path, json, d.path);
    readOptionalBool("debug", fips.debug, json, d.debug);
    readOptionalString("curves", fips.curves, json, d.curves);
    readOptionalString("ciphers", fips.ciphers, json, d.ciphers);
}

void from_json(const nlohmann::json& json, NetworkTxOptions& options)
{
    const NetworkTxOptions d;
    options.clear();
    readOptionalEnum("priority", options.priority, json, d.priority);
    readOptionalInt32("ttl", options.ttl, json, d.ttl);
}

// Needed beside the base reader: without this overload a TcpNetworkTxOptions would bind to
// NetworkTxOptions&, and a missing "ttl" would be read as 1 instead of -1.
void from_json(const nlohmann::json& json, TcpNetworkTxOptions& options)
{
    const TcpNetworkTxOptions d;
    options.clear();
    readOptionalEnum("priority", options.priority, json, d.priority);
    readOptionalInt32("ttl", options.ttl, json, d.ttl);
}

void from_json(const nlohmann::json& json, CorvaneUdpStreamingIpvX& family)
{
    const CorvaneUdpStreamingIpvX d;
    family.clear();
    readOptionalBool("enabled", family.enabled, json, d.enabled);
    // No default is passed, so without the key the address cleared just above stands.
    readOptionalObject("external", family.external, json);
}

void from_json(const nlohmann::json& json, CorvaneUdpStreaming& streaming)
{
    const CorvaneUdpStreaming d;
    streaming.clear();
    readOptionalBool("enabled", streaming.enabled, json, d.enabled);
    // 0 is not a UdpStreamingCryptoType, so the default handed over is 1, sharedKeyAes256FullIv.
    // The reflector's "directionRestriction" differs in that its 0 is a valid choice.
    readOptionalEnum("cryptoType", streaming.cryptoType, json, d.cryptoType);
    readOptionalInt32("listenPort", streaming.listenPort, json, d.listenPort);
    readGuardedObject("ipv4", streaming.ipv4, json);
    readGuardedObject("ipv6", streaming.ipv6, json);
    readOptionalInt32("keepaliveIntervalSecs", streaming.keepaliveIntervalSecs, json, d.keepaliveIntervalSecs);
    readOptionalEnum("priority", streaming.priority, json, d.priority);
    readOptionalInt32("ttl", streaming.ttl, json, d.ttl);
}

void from_json(const nlohmann::json& json, CorvaneWebsocketSettings& websocket)
{
    const CorvaneWebsocketSettings d;
    websocket.clear();
    readOptionalBool("enabled", websocket.enabled, json, d.enabled);
    readOptionalInt32("listenPort", websocket.listenPort, json, d.listenPort);
    // Has its own reader, which resets the certificate and then takes its text and key; without
    // the section both stay empty.
    readOptionalObject("certificate", websocket.certificate, json);
    readOptionalBool("requireClientCertificate", websocket.requireClientCertificate, json, d.requireClientCertificate);
    readOptionalBool("requireTls", websocket.requireTls, json, d.requireTls);
}

void from_json(const nlohmann::json& json, CorvaneQuicSettings& quic)
{
    const CorvaneQuicSettings d;
    quic.clear();
    readOptionalBool("enabled", quic.enabled, json, d.enabled);
    readOptionalInt32("listenPort", quic.listenPort, json, d.listenPort);
}

void from_json(const nlohmann::json& json, IgmpSnooping& snooping)
{
    const IgmpSnooping d;
    snooping.clear();
    readOptionalBool("enabled", snooping.enabled, json, d.enabled);
    readOptionalInt32("queryIntervalMs", snooping.queryIntervalMs, json, d.queryIntervalMs);
    readOptionalInt32("subscriptionTimeoutMs", snooping.subscriptionTimeoutMs, json, d.subscriptionTimeoutMs);
}

void from_json(const nlohmann::json& json, ExternalHealthCheckResponder& responder)
{
    const ExternalHealthCheckResponder d;
    responder.clear();
    // The default of 0 means no responder, so a section that only sets "immediateClose" starts
    // none.
    readOptionalInt32("listenPort", responder.listenPort, json, d.listenPort);
    readOptionalBool("immediateClose", responder.immediateClose, json, d.immediateClose);
}

void from_json(const nlohmann::json& json, CorvaneAdvertisingSettings& advertising)
{
    const CorvaneAdvertisingSettings d;
    advertising.clear();
    readOptionalBool("enabled", advertising.enabled, json, d.enabled);
    readOptionalString("hostName", advertising.hostName, json, d.hostName);
    readOptionalString("serviceName", advertising.serviceName, json, d.serviceName);
    readOptionalString("interfaceName", advertising.interfaceName, json, d.interfaceName);
    // {"enabled": true} alone leaves 0 here, which stands for the server's "listenPort".
    readOptionalInt32("port", advertising.port, json, d.port);
    readOptionalInt32("ttl", advertising.ttl, json, d.ttl);
}

} // namespace ConfigurationObjects
