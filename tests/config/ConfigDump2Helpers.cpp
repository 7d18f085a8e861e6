/*
 * Turns peering, node and server settings into JSON trees for tests. Each dump overload pairs
 * string keys with its object's fields, calls dump again for a nested settings object and dumpEach
 * or dumpList for a list of them, and ends in dumpBase, which adds the keys that belong to the
 * common base class. The overload is picked at compile time from the field's declared type, so
 * control descends from the outer object to the leaves and the tree is put together on the way
 * back. The objects are only read and no state is shared, so calls need no particular order.
 */
#include "config/ConfigDump2Helpers.h"

namespace ConfigDump
{

using namespace ConfigurationObjects;

// Nested settings must go through dump: host and certificate become sub-objects with base keys of
// their own, while values such as protocol or sni are converted by the JSON library itself.
// Nothing is skipped for being empty or switched off, so a peer with enabled false still shows its
// full set of keys.
json dump(const CorvanePeer& o)
{
    // The JSON library takes a brace list for an object only when every element is a pair that
    // starts with a string. One entry without its key would turn the whole list into an array, to
    // which dumpBase could not add a named key.
    return dumpBase(o, {{"id", o.id},
                        {"enabled", o.enabled},
                        {"host", dump(o.host)},
                        {"certificate", dump(o.certificate)},
                        {"connectionTimeoutSecs", o.connectionTimeoutSecs},
                        {"forceIsMeshLeaf", o.forceIsMeshLeaf},
                        {"outboundLeafPolicy", o.outboundLeafPolicy},
                        {"protocol", o.protocol},
                        {"path", o.path},
                        {"additionalProtocols", o.additionalProtocols},
                        {"sni", o.sni},
                        {"outboundWebSocketTlsPolicy", o.outboundWebSocketTlsPolicy}});
}

// With two peers the result holds "peers": [{...}, {...}] in the order of the vector; with none it
// holds "peers": [], not a missing key.
json dump(const PeeringConfiguration& o)
{
    return dumpBase(o, {{"id", o.id}, {"version", o.version}, {"comments", o.comments}, {"peers", dumpEach(o.peers)}});
}

// additionalTx can go through dumpList, since the overload its elements need is already visible to
// that earlier template.
json dump(const CorvaneReflector& o)
{
    return dumpBase(o, {{"id", o.id},
                        {"rx", dump(o.rx)},
                        {"tx", dump(o.tx)},
                        {"multicastInterfaceName", o.multicastInterfaceName},
                        {"additionalTx", dumpList(o.additionalTx)},
                        {"directionRestriction", o.directionRestriction}});
}

// A threshold is written as the number held: atOrAboveMs 250 gives "atOrAboveMs": 250. Nothing
// here sorts or checks several of these against each other.
json dump(const CorvaneCvRtTimingBehavior& o)
{
    return dumpBase(o, {{"behavior", o.behavior}, {"atOrAboveMs", o.atOrAboveMs}, {"runCmd", o.runCmd}});
}

// The outer object carries the id, and each entry of restrictions becomes a complete object with
// its own base keys. A repeated entry is kept, because dumpEach appends without comparing.
json dump(const CorvaneExtendedGroupRestriction& o)
{
    return dumpBase(o, {{"id", o.id}, {"restrictions", dumpEach(o.restrictions)}});
}

json dump(const NamedIdentity& o)
{
    return dumpBase(o, {{"name", o.name}, {"certificate", dump(o.certificate)}});
}

// The two impairments have the same shape, so only the key tells them apart, and pairing a key
// with the wrong field could still compile. cryptoPassword is copied as held, so the JSON has the
// same value as the object.
json dump(const NsmNetworking& o)
{
    return dumpBase(o, {{"address", o.address},
                        {"port", o.port},
                        {"ttl", o.ttl},
                        {"priority", o.priority},
                        {"txOversend", o.txOversend},
                        {"rxImpairment", dump(o.rxImpairment)},
                        {"txImpairment", dump(o.txImpairment)},
                        {"cryptoPassword", o.cryptoPassword},
                        {"maxUdpPayloadBytes", o.maxUdpPayloadBytes}});
}

json dump(const NsmNodeResource& o)
{
    return dumpBase(o, {{"id", o.id}, {"priority", o.priority}});
}

// Timing values are written as they are and never combined: intervalSecs 2 with
// transitionSecsFactor 3 appears as those two numbers, with no product worked out.
json dump(const NsmConfiguration& o)
{
    return dumpBase(o, {{"id", o.id},
                        {"favorUptime", o.favorUptime},
                        {"networking", dump(o.networking)},
                        {"resources", dumpEach(o.resources)},
                        {"tokenStart", o.tokenStart},
                        {"tokenEnd", o.tokenEnd},
                        {"intervalSecs", o.intervalSecs},
                        {"transitionSecsFactor", o.transitionSecsFactor},
                        {"internalMultiplier", o.internalMultiplier},
                        {"goingActiveRandomDelayMs", o.goingActiveRandomDelayMs},
                        {"logCommandOutput", o.logCommandOutput}});
}

// The hooks are only read as values, so dumping them runs nothing. A hook with an empty value
// still gets its key.
json dump(const NsmNodeScripts& o)
{
    return dumpBase(o, {{"onIdle", o.onIdle},
                        {"beforeGoingActive", o.beforeGoingActive},
                        {"onGoingActive", o.onGoingActive},
                        {"beforeActive", o.beforeActive},
                        {"onActive", o.onActive},
                        {"inDashboard", o.inDashboard},
                        {"onStatusReport", o.onStatusReport}});
}

json dump(const NsmNodeLogging& o)
{
    return dumpBase(o, {{"level", o.level},
                        {"dashboard", o.dashboard},
                        {"logCommandOutput", o.logCommandOutput},
                        {"logResourceStates", o.logResourceStates}});
}

json dump(const NsmNodeCotLocationPollSettings& o)
{
    return dumpBase(
        o,
        {{"enabled", o.enabled}, {"runCmd", o.runCmd}, {"intervalSecs", o.intervalSecs}, {"failClosed", o.failClosed}});
}

// detailJson is not parsed here: held as text, it stays one JSON string and does not become a
// sub-object, unlike locationPoll, which is expanded by its own overload.
json dump(const NsmNodeCotSettings& o)
{
    return dumpBase(o, {{"useCot", o.useCot},
                        {"uid", o.uid},
                        {"type", o.type},
                        {"how", o.how},
                        {"lat", o.lat},
                        {"lon", o.lon},
                        {"ce", o.ce},
                        {"hae", o.hae},
                        {"le", o.le},
                        {"callsign", o.callsign},
                        {"detailJson", o.detailJson},
                        {"announceWhenIdle", o.announceWhenIdle},
                        {"idleIntervalSecs", o.idleIntervalSecs},
                        {"locationPoll", dump(o.locationPoll)}});
}

json dump(const NsmNodePeriodic& o)
{
    return dumpBase(o, {{"id", o.id}, {"intervalSecs", o.intervalSecs}, {"command", o.command}});
}

// The keys equal those of NsmNodeCotLocationPollSettings, but the two types are separate, so a
// field gained by both classes has to be added in both overloads.
json dump(const NsmNodeElectionGateSettings& o)
{
    return dumpBase(
        o,
        {{"enabled", o.enabled}, {"runCmd", o.runCmd}, {"intervalSecs", o.intervalSecs}, {"failClosed", o.failClosed}});
}

// Values keep the unit named in their key, with no conversion: 1500 in unhealthyGraceMs and 5 in
// intervalSecs come out as 1500 and 5.
json dump(const NsmNodeActiveHealthCheckSettings& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"runCmd", o.runCmd},
                        {"intervalSecs", o.intervalSecs},
                        {"unhealthyGraceMs", o.unhealthyGraceMs},
                        {"releaseCooldownSecs", o.releaseCooldownSecs},
                        {"failClosed", o.failClosed}});
}

json dump(const NsmNodeStatusReportImmediateConfiguration& o)
{
    return dumpBase(o, {{"enabled", o.enabled},
                        {"minIntervalSecs", o.minIntervalSecs},
                        {"onStateChange", o.onStateChange},
                        {"onOwnerChange", o.onOwnerChange}});
}

// immediate has an enabled flag of its own. The two flags are written independently, so false
// outside with true inside shows up exactly like that.
json dump(const NsmNodeStatusReportConfiguration& o)
{
    return dumpBase(o, {{"fileName", o.fileName},
                        {"intervalSecs", o.intervalSecs},
                        {"enabled", o.enabled},
                        {"runCmd", o.runCmd},
                        {"includeResourceDetail", o.includeResourceDetail},
                        {"immediate", dump(o.immediate)}});
}

// The field's type, not its key, chooses the overload, which is how statusReport can have other
// keys here than in the server dump. A field added to NsmNode stays out of the result until it
// gets a pair here, and the compiler will not point that out.
json dump(const NsmNode& o)
{
    return dumpBase(o, {{"fipsCrypto", dump(o.fipsCrypto)},
                        {"watchdog", dump(o.watchdog)},
                        {"id", o.id},
                        {"name", o.name},
                        {"domainId", o.domainId},
                        {"ipFamily", o.ipFamily},
                        {"multicastInterfaceName", o.multicastInterfaceName},
                        {"stateMachine", dump(o.stateMachine)},
                        {"defaultPriority", o.defaultPriority},
                        {"fixedToken", o.fixedToken},
                        {"dashboardToken", o.dashboardToken},
                        {"scripts", dump(o.scripts)},
                        {"logging", dump(o.logging)},
                        {"cot", dump(o.cot)},
                        {"periodics", dumpEach(o.periodics)},
                        {"electionGate", dump(o.electionGate)},
                        {"activeHealthCheck", dump(o.activeHealthCheck)},
                        {"statusReport", dump(o.statusReport)},
                        {"statusUpload", dump(o.statusUpload)},
                        {"configurationCheckSignalName", o.configurationCheckSignalName},
                        {"rxCapture", dump(o.rxCapture)},
                        {"txCapture", dump(o.txCapture)},
                        {"tuning", dump(o.tuning)}});
}

json dump(const CorvaneServer& o)
{
    // Starting from an explicit object settles the JSON type before the first key is set. Each
    // assignment below creates its key; a second one to the same key would silently replace the
    // first value.
    json members = json::object();
    members["streamIdPrivacyType"] = o.streamIdPrivacyType;
    members["fipsCrypto"] = dump(o.fipsCrypto);
    members["watchdog"] = dump(o.watchdog);
    members["id"] = o.id;
    members["name"] = o.name;
    members["listenPort"] = o.listenPort;
    members["ipFamily"] = o.ipFamily;
    members["interfaceName"] = o.interfaceName;
    members["certificate"] = dump(o.certificate);
    members["peeringConfigurationFileName"] = o.peeringConfigurationFileName;
    members["peeringConfigurationFileCommand"] = o.peeringConfigurationFileCommand;
    members["peeringConfigurationFileCheckSecs"] = o.peeringConfigurationFileCheckSecs;
    members["allowMulticastForwarding"] = o.allowMulticastForwarding;
    members["ioPools"] = o.ioPools;
    members["statusReport"] = dump(o.statusReport);
    members["statusUpload"] = dump(o.statusUpload);
    members["limits"] = dump(o.limits);
    members["linkGraph"] = dump(o.linkGraph);
    members["externalHealthCheckResponder"] = dump(o.externalHealthCheckResponder);
    members["allowPeerForwarding"] = o.allowPeerForwarding;
    members["multicastInterfaceName"] = o.multicastInterfaceName;
    members["tls"] = dump(o.tls);
    members["discovery"] = dump(o.discovery);
    members["forwardDiscoveredGroups"] = o.forwardDiscoveredGroups;
    members["forwardMulticastAddressing"] = o.forwardMulticastAddressing;
    // Leads into PeeringConfiguration, then one object per peer, then that peer's host and
    // certificate. The peeringConfigurationFile keys above only report their fields; no file is
    // opened and no command is run.
    members["peeringConfiguration"] = dump(o.peeringConfiguration);
    members["isMeshLeaf"] = o.isMeshLeaf;
    members["disableMessageSigning"] = o.disableMessageSigning;
    members["multicastRestrictions"] = dump(o.multicastRestrictions);
    members["igmpSnooping"] = dump(o.igmpSnooping);
    // The settings classes live in ConfigurationObjects, so lookup by argument type does not
    // search ConfigDump. A list template therefore finds only the dump overloads declared ahead of
    // it, which is why dumpEach is used here and not dumpList.
    members["staticReflectors"] = dumpEach(o.staticReflectors);
    members["tcpTxOptions"] = dump(o.tcpTxOptions);
    members["multicastTxOptions"] = dump(o.multicastTxOptions);
    members["certStoreFileName"] = o.certStoreFileName;
    members["certStorePasswordHex"] = o.certStorePasswordHex;
    members["groupRestrictions"] = dump(o.groupRestrictions);
    members["groupRestrictionAccessPolicyType"] = o.groupRestrictionAccessPolicyType;
    // Lists within a list: one entry with two restrictions gives an array of one object, whose
    // "restrictions" is an array of two.
    members["extendedGroupRestrictions"] = dumpEach(o.extendedGroupRestrictions);
    members["configurationCheckSignalName"] = o.configurationCheckSignalName;
    members["udpStreaming"] = dump(o.udpStreaming);
    members["normalTaskQueueBias"] = o.normalTaskQueueBias;
    members["enableLeafReflectionReverseSubscription"] = o.enableLeafReflectionReverseSubscription;
    members["disableLoopDetection"] = o.disableLoopDetection;
    members["maxSecurityLevel"] = o.maxSecurityLevel;
    members["routeMap"] = dump(o.routeMap);
    members["streamStatsExport"] = dump(o.streamStatsExport);
    members["maxOutboundPeerConnectionIntervalDeltaSecs"] = o.maxOutboundPeerConnectionIntervalDeltaSecs;
    members["peerRtTestIntervalMs"] = o.peerRtTestIntervalMs;
    members["peerRtBehaviors"] = dumpEach(o.peerRtBehaviors);
    members["websocket"] = dump(o.websocket);
    members["quic"] = dump(o.quic);
    members["nsm"] = dump(o.nsm);
    members["advertising"] = dump(o.advertising);
    members["rxCapture"] = dump(o.rxCapture);
    members["txCapture"] = dump(o.txCapture);
    members["domainName"] = o.domainName;
    // The domain fields need no dump helper, as the JSON library converts plain values and
    // containers of them by itself.
    members["allowedDomains"] = o.allowedDomains;
    members["blockedDomains"] = o.blockedDomains;
    members["extraDomains"] = o.extraDomains;
    members["tuning"] = dump(o.tuning);
    members["additionalIdentities"] = dumpEach(o.additionalIdentities);
    // dumpBase receives its own copy of members, so the base keys appear only in the value it
    // returns. This call has to come last: a key set on the local object afterwards would not
    // reach the result.
    return dumpBase(o, members);
}

} // namespace ConfigDump
