/*
 * Builds JSON objects for tests from the smaller settings classes, many of which are nested in the
 * node and server dumps. dumpBase is the common last step: a dump overload gathers its own keys,
 * calling dump on nested settings and dumpList on lists of them, and then hands the result over
 * for the keys of the base class. Since this happens at each level, a nested object can carry
 * those keys just as the outermost one can. The functions keep no state and read their objects
 * through const references.
 */
#include "config/ConfigDumpHelpers.h"

namespace ConfigDump
{

using namespace ConfigurationObjects;

// members must be a JSON object, since adding a string key to an array throws. It is taken by
// value, so the caller's JSON never changes. With {"port": 5000}, a null attached and full output
// off, the result is {"port": 5000}; with attached {"a": 1} and full output on, it also has
// "_attached": {"a": 1} and "_fullOutput": true.
json dumpBase(const ConfigurationObjectBase& object, json members)
{
    // A null attached leaves the key out, so its presence shows that the object carries extra
    // data. An empty JSON object is not null and is still written.
    if (!object.attached.is_null())
        members["_attached"] = object.attached;
    // Only true is recorded, so a missing _fullOutput stands for false. These two assignments
    // would overwrite members of the same name; the leading underscore keeps them apart from the
    // keys used by the overloads.
    if (object.isFullOutput())
        members["_fullOutput"] = true;
    return members;
}

// Switched-off settings are dumped in full: with enabled false, the three millisecond values are
// still there to compare.
json dump(const WatchdogSettings& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"intervalMs", o.intervalMs},
                        {"hangDetectionMs", o.hangDetectionMs},
                        {"abortOnHang", o.abortOnHang},
                        {"slowExecutionThresholdMs", o.slowExecutionThresholdMs}});
}

// Address and port stay separate keys and are not joined into one string, so port 5000 appears as
// the number 5000.
json dump(const NetworkAddress& o)
{
    return dumpBase(o, {{"address", o.address}, {"port", o.port}});
}

// Each direction becomes an object of its own, so extra data attached to rx alone shows up inside
// "rx" and not beside it.
json dump(const NetworkAddressRxTx& o)
{
    return dumpBase(o, {{"rx", dump(o.rx)}, {"tx", dump(o.tx)}});
}

// These elements are settings objects and have to be converted by dumpList first. The elements of
// StringRestrictionList go straight to the JSON library.
json dump(const NetworkAddressRestrictionList& o)
{
    return dumpBase(o, {{"type", o.type}, {"elements", dumpList(o.elements)}});
}

json dump(const StringRestrictionList& o)
{
    return dumpBase(o, {{"type", o.type}, {"elementsType", o.elementsType}, {"elements", o.elements}});
}

// Zero is written like any other number: a jitterMs of 5 with no loss or errors still gives three
// keys, two of them 0.
json dump(const TransportImpairment& o)
{
    return dumpBase(
        o, {{"jitterMs", o.jitterMs}, {"lossPercentage", o.lossPercentage}, {"errorPercentage", o.errorPercentage}});
}

json dump(const PacketCapturer& o)
{
    return dumpBase(o, {{"enabled", o.enabled}, {"maxMb", o.maxMb}, {"filePrefix", o.filePrefix}});
}

// Both restriction lists have the same shape, so the key alone tells subject from issuer. Take
// care to change key and field together when copying a pair.
json dump(const Tls& o)
{
    return dumpBase(o, {{"verifyPeers", o.verifyPeers},
                        {"allowSelfSignedCertificates", o.allowSelfSignedCertificates},
                        {"caCertificates", o.caCertificates},
                        {"subjectRestrictions", dump(o.subjectRestrictions)},
                        {"issuerRestrictions", dump(o.issuerRestrictions)},
                        {"crlSerials", o.crlSerials}});
}

// Both fields are copied as held and nothing is loaded, so a value that names a file appears as
// that name and not as the file's content.
json dump(const SecurityCertificate& o)
{
    return dumpBase(o, {{"certificate", o.certificate}, {"key", o.key}});
}

// The result is three objects deep, because tls brings its subject and issuer restrictions along.
// apiKey is written as held.
json dump(const StatusUploadConfiguration& o)
{
    return dumpBase(
        o, {{"baseUrl", o.baseUrl}, {"timeoutSecs", o.timeoutSecs}, {"apiKey", o.apiKey}, {"tls", dump(o.tls)}});
}

// Limits are reported as plain numbers, with no word put in place of 0 or a negative value. A
// limit missing from this list would go unnoticed: two dumps would compare equal even if the
// objects differed in it.
json dump(const CorvaneServerLimits& o)
{
    return dumpBase(o, {{"maxClients", o.maxClients},
                        {"maxPeers", o.maxPeers},
                        {"maxMulticastReflectors", o.maxMulticastReflectors},
                        {"maxRegisteredStreams", o.maxRegisteredStreams},
                        {"maxStreamPaths", o.maxStreamPaths},
                        {"maxRxPacketsPerSec", o.maxRxPacketsPerSec},
                        {"maxTxPacketsPerSec", o.maxTxPacketsPerSec},
                        {"maxRxBytesPerSec", o.maxRxBytesPerSec},
                        {"maxTxBytesPerSec", o.maxTxBytesPerSec},
                        {"maxQOpsPerSec", o.maxQOpsPerSec},
                        {"maxInboundBacklog", o.maxInboundBacklog},
                        {"lowPriorityQueueThreshold", o.lowPriorityQueueThreshold},
                        {"normalPriorityQueueThreshold", o.normalPriorityQueueThreshold},
                        {"denyNewConnectionCpuThreshold", o.denyNewConnectionCpuThreshold},
                        {"warnAtCpuThreshold", o.warnAtCpuThreshold}});
}

// Rtp, Blob and Buffer each have a pooled size, a pooled count and an active count under nearly
// equal names. A key paired with a neighbour's field could still compile and give a believable
// number, so check both halves of a changed pair.
json dump(const TuningSettings& o)
{
    return dumpBase(o, {{"maxPooledRtpMb", o.maxPooledRtpMb},
                        {"maxPooledRtpObjects", o.maxPooledRtpObjects},
                        {"maxActiveRtpObjects", o.maxActiveRtpObjects},
                        {"maxPooledBlobMb", o.maxPooledBlobMb},
                        {"maxPooledBlobObjects", o.maxPooledBlobObjects},
                        {"maxActiveBlobObjects", o.maxActiveBlobObjects},
                        {"maxPooledBufferMb", o.maxPooledBufferMb},
                        {"maxPooledBufferObjects", o.maxPooledBufferObjects},
                        {"maxActiveBufferObjects", o.maxActiveBufferObjects},
                        {"maxActiveRtpProcessors", o.maxActiveRtpProcessors}});
}

json dump(const FipsCryptoSettings& o)
{
    return dumpBase(
        o,
        {{"enabled", o.enabled}, {"path", o.path}, {"debug", o.debug}, {"curves", o.curves}, {"ciphers", o.ciphers}});
}

json dump(const NetworkTxOptions& o)
{
    return dumpBase(o, {{"priority", o.priority}, {"ttl", o.ttl}});
}

json dump(const CorvaneUdpStreamingIpvX& o)
{
    return dumpBase(o, {{"enabled", o.enabled}, {"external", dump(o.external)}});
}

// enabled appears here and again inside ipv4 and ipv6. The flags are not combined: streaming on
// with IPv6 off gives true at the top and false within "ipv6".
json dump(const CorvaneUdpStreaming& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"cryptoType", o.cryptoType},
                        {"listenPort", o.listenPort},
                        {"ipv4", dump(o.ipv4)},
                        {"ipv6", dump(o.ipv6)},
                        {"keepaliveIntervalSecs", o.keepaliveIntervalSecs},
                        {"priority", o.priority},
                        {"ttl", o.ttl}});
}

json dump(const CorvaneWebsocketSettings& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"listenPort", o.listenPort},
                        {"certificate", dump(o.certificate)},
                        {"requireClientCertificate", o.requireClientCertificate},
                        {"requireTls", o.requireTls}});
}

json dump(const CorvaneQuicSettings& o)
{
    return dumpBase(o, {{"enabled", o.enabled}, {"listenPort", o.listenPort}});
}

json dump(const IgmpSnooping& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"queryIntervalMs", o.queryIntervalMs},
                        {"subscriptionTimeoutMs", o.subscriptionTimeoutMs}});
}

json dump(const ExternalHealthCheckResponder& o)
{
    return dumpBase(o, {{"listenPort", o.listenPort}, {"immediateClose", o.immediateClose}});
}

json dump(const CorvaneAdvertisingSettings& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"hostName", o.hostName},
                        {"serviceName", o.serviceName},
                        {"interfaceName", o.interfaceName},
                        {"port", o.port},
                        {"ttl", o.ttl}});
}

// The link detail flags do not depend on includeLinks here: false for includeLinks beside true for
// includePeerLinkDetails is shown as it stands.
json dump(const CorvaneServerStatusReportConfiguration& o)
{
    return dumpBase(o, {{"fileName", o.fileName},
                        {"intervalSecs", o.intervalSecs},
                        {"enabled", o.enabled},
                        {"includeLinks", o.includeLinks},
                        {"includePeerLinkDetails", o.includePeerLinkDetails},
                        {"includeClientLinkDetails", o.includeClientLinkDetails},
                        {"runCmd", o.runCmd}});
}

// fileName and runCmd are only reported; a dump writes no graph and runs no command. The styling
// values are passed on without a check of their syntax.
json dump(const CorvaneServerLinkGraph& o)
{
    return dumpBase(o, {{"fileName", o.fileName},
                        {"minRefreshSecs", o.minRefreshSecs},
                        {"enabled", o.enabled},
                        {"includeDigraphEnclosure", o.includeDigraphEnclosure},
                        {"includeClients", o.includeClients},
                        {"coreCvStyling", o.coreCvStyling},
                        {"leafCvStyling", o.leafCvStyling},
                        {"clientStyling", o.clientStyling},
                        {"runCmd", o.runCmd}});
}

json dump(const CorvaneServerRouteMap& o)
{
    return dumpBase(
        o,
        {{"fileName", o.fileName}, {"minRefreshSecs", o.minRefreshSecs}, {"enabled", o.enabled}, {"runCmd", o.runCmd}});
}

json dump(const CorvaneServerStreamStatsExport& o)
{
    return dumpBase(o, {{"fileName", o.fileName},
                        {"intervalSecs", o.intervalSecs},
                        {"enabled", o.enabled},
                        {"resetCountersAfterExport", o.resetCountersAfterExport},
                        {"runCmd", o.runCmd},
                        {"format", o.format}});
}

json dump(const Advertising& o)
{
    return dumpBase(o, {{"enabled", o.enabled}, {"intervalMs", o.intervalMs}, {"alwaysAdvertise", o.alwaysAdvertise}});
}

json dump(const DiscoveryPelorin& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"interfaceName", o.interfaceName},
                        {"security", dump(o.security)},
                        {"tls", dump(o.tls)}});
}

// searchTerms is converted by the JSON library, while address and advertising are settings objects
// and need dump. The nested advertising has its own enabled flag, separate from the one at this
// level.
json dump(const DiscoverySsdp& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"interfaceName", o.interfaceName},
                        {"address", dump(o.address)},
                        {"searchTerms", o.searchTerms},
                        {"ageTimeoutMs", o.ageTimeoutMs},
                        {"advertising", dump(o.advertising)}});
}

// Differs from the SSDP dump in one key, with sharedDigestText in place of searchTerms. The
// overloads share no code, so a field added to both classes needs a pair in each.
json dump(const DiscoverySap& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"interfaceName", o.interfaceName},
                        {"address", dump(o.address)},
                        {"ageTimeoutMs", o.ageTimeoutMs},
                        {"advertising", dump(o.advertising)},
                        {"sharedDigestText", o.sharedDigestText}});
}

json dump(const DiscoveryCistech& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"interfaceName", o.interfaceName},
                        {"address", dump(o.address)},
                        {"ageTimeoutMs", o.ageTimeoutMs}});
}

json dump(const DiscoveryTrellisware& o)
{
    return dumpBase(o, {{"enabled", o.enabled}, {"security", dump(o.security)}});
}

// No enabled flag is consulted, so the five keys are present even when a mechanism is off, and a
// test can index them without looking first.
json dump(const DiscoveryConfiguration& o)
{
    return dumpBase(o, {{"pelorin", dump(o.pelorin)},
                        {"ssdp", dump(o.ssdp)},
                        {"sap", dump(o.sap)},
                        {"cistech", dump(o.cistech)},
                        {"trellisware", dump(o.trellisware)}});
}

// Name and value are stored as data, not as a key with its value. Two elements of the same name,
// such as two "OU" entries, therefore stay separate objects.
json dump(const CertificateSubjectElement& o)
{
    return dumpBase(o, {{"name", o.name}, {"value", o.value}});
}

// The subject and issuer values and their element lists are written side by side, neither derived
// from the other, so a mismatch between them stays visible in the output. The validity dates are
// likewise passed on without reformatting.
json dump(const CertificateDescriptor& o)
{
    return dumpBase(o, {{"subject", o.subject},
                        {"issuer", o.issuer},
                        {"selfSigned", o.selfSigned},
                        {"version", o.version},
                        {"notBefore", o.notBefore},
                        {"notAfter", o.notAfter},
                        {"serial", o.serial},
                        {"fingerprint", o.fingerprint},
                        {"subjectElements", dumpList(o.subjectElements)},
                        {"issuerElements", dumpList(o.issuerElements)},
                        {"certificatePem", o.certificatePem},
                        {"publicKeyPem", o.publicKeyPem}});
}

} // namespace ConfigDump
