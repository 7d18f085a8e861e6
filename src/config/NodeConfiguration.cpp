/*
 * Fills the "nsm" settings objects from JSON and puts them back to their defaults. The object
 * readers reset their target and then overwrite what the JSON supplies, so nothing from an earlier
 * load survives. readNested carries control from the node down to its nested objects, noting each
 * key and keeping a KeyScope open around the nested read. The NsmNode reader takes the full form;
 * the NsmConfiguration reader serves both its "stateMachine" part and the flat form, and
 * isFullNsmNodeForm tells the two apart. Defaults are applied both in clear() and as read
 * fallbacks, so the two places have to change together.
 */
#include "config/NodeConfiguration.h"

namespace ConfigurationObjects
{

namespace
{

// Fallback for a "networking" object that has no "port". NsmNetworking::clear() uses 0 instead, so
// this constant must not be shared with it the way the other defaults are.
constexpr int32_t kDefaultNetworkingPortWhenRead = 8513;
constexpr int32_t kDefaultNetworkingTtl = 1;
constexpr int32_t kDefaultMaxUdpPayloadBytes = 800;
constexpr int32_t kDefaultResourcePriority = -1;
constexpr int32_t kDefaultTokenStart = 1000000;
constexpr int32_t kDefaultTokenEnd = 2000000;
constexpr int32_t kDefaultStateIntervalSecs = 1;
constexpr int32_t kDefaultTransitionSecsFactor = 3;
constexpr int32_t kDefaultInternalMultiplier = 1;
constexpr int32_t kDefaultGoingActiveRandomDelayMs = 500;
constexpr int32_t kDefaultLoggingLevel = 3;
constexpr int32_t kDefaultCotIdleIntervalSecs = 30;
constexpr int32_t kDefaultLocationPollIntervalSecs = 10;
constexpr int32_t kDefaultPeriodicIntervalSecs = 1;
constexpr int32_t kDefaultElectionGateIntervalSecs = 2;
constexpr int32_t kDefaultHealthCheckIntervalSecs = 5;
// In milliseconds, unlike the neighbouring intervals: 5000 equals one default health check
// interval of 5 seconds.
constexpr int32_t kDefaultUnhealthyGraceMs = 5000;
constexpr int32_t kDefaultReleaseCooldownSecs = 30;
constexpr int32_t kDefaultNodeReportIntervalSecs = 60;
constexpr int32_t kDefaultImmediateMinIntervalSecs = 3;
constexpr int32_t kDefaultPriority = 0;
constexpr int32_t kDefaultFixedToken = -1;

// Keys that only the full node form has; any one of them selects it.
const char* const kFullNodeFormKeys[] = {
    "stateMachine",          "cot", "scripts", "periodics", "electionGate", "activeHealthCheck", "statusReport",
    "multicastInterfaceName"};

// Applies read to json[key], inside the key's scope, when json is an object
// holding the key.
template <typename T, typename Read> void readNested(const char* key, T& member, const nlohmann::json& json, Read read)
{
    // Noted before the checks below, so the key counts as known even when the JSON lacks it.
    ReadRecorder::noteKeyRead(key);
    if (!json.is_object())
        return;
    // A key holding null or a value of the wrong kind is still found and handed on, so each read
    // function has to cope with a value that is not the object or array it expects.
    auto it = json.find(key);
    // The member keeps what the enclosing reset gave it, which is how an absent nested object ends
    // up with its defaults.
    if (it == json.end())
        return;
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement, before
    // read runs.
    KeyScope scope(key);
    read(*it, member);
}

// Called only for a present "networking" key, which is what makes the port differ: no object
// leaves port 0 from the enclosing reset, an empty object gives 8513, and {"port": 7000} gives
// 7000.
void readNetworking(const nlohmann::json& json, NsmNetworking& networking)
{
    networking.clear();
    readOptionalString("address", networking.address, json);
    readOptionalInt32("port", networking.port, json, kDefaultNetworkingPortWhenRead);
    readOptionalInt32("ttl", networking.ttl, json, kDefaultNetworkingTtl);
    readOptionalEnum("priority", networking.priority, json, kDefaultTxPriority);
    readOptionalInt32("txOversend", networking.txOversend, json, 0);
    readOptionalObject("rxImpairment", networking.rxImpairment, json);
    readOptionalObject("txImpairment", networking.txImpairment, json);
    readOptionalString("cryptoPassword", networking.cryptoPassword, json, std::string());
    readOptionalInt32("maxUdpPayloadBytes", networking.maxUdpPayloadBytes, json, kDefaultMaxUdpPayloadBytes);
}

// Appends without emptying the list first, so it depends on NsmConfiguration::clear() having run.
// For [{"id": "a"}, 5, {"priority": 2}] the list gets one entry, "a" with priority -1: the number
// is skipped as a non-object and the last element is dropped for its missing id. Duplicate ids are
// kept, in array order.
void readResources(const nlohmann::json& json, std::vector<NsmNodeResource>& resources)
{
    // Any other kind of value counts as no resources rather than as an error, which leaves the
    // list empty after the reset.
    if (!json.is_array())
        return;
    for (const auto& element : json)
    {
        if (!element.is_object())
            continue;
        // Constructed anew for each element, so an id or priority cannot carry over from the
        // previous one.
        NsmNodeResource resource;
        readOptionalString("id", resource.id, element);
        readOptionalInt32("priority", resource.priority, element, kDefaultResourcePriority);
        // Tested after reading, so a missing id and one written as an empty string are treated
        // alike. This keeps the rule that the list never holds an empty id.
        if (!resource.id.empty())
            resources.push_back(std::move(resource));
    }
}

// An empty object reads as disabled, 10 seconds and failClosed true, the same values the reset
// gives. The literals for the flags are repeated in clear() and have to stay equal to it.
void readLocationPoll(const nlohmann::json& json, NsmNodeCotLocationPollSettings& poll)
{
    poll.clear();
    readOptionalBool("enabled", poll.enabled, json, false);
    readOptionalString("runCmd", poll.runCmd, json);
    readOptionalInt32("intervalSecs", poll.intervalSecs, json, kDefaultLocationPollIntervalSecs);
    readOptionalBool("failClosed", poll.failClosed, json, true);
}

void readCot(const nlohmann::json& json, NsmNodeCotSettings& cot)
{
    cot.clear();
    readOptionalBool("useCot", cot.useCot, json, false);
    readOptionalString("uid", cot.uid, json);
    readOptionalString("type", cot.type, json);
    readOptionalString("how", cot.how, json);
    readOptionalString("lat", cot.lat, json);
    readOptionalString("lon", cot.lon, json);
    readOptionalString("ce", cot.ce, json);
    readOptionalString("hae", cot.hae, json);
    readOptionalString("le", cot.le, json);
    readOptionalString("callsign", cot.callsign, json);
    readOptionalString("detailJson", cot.detailJson, json);
    readOptionalBool("announceWhenIdle", cot.announceWhenIdle, json, false);
    readOptionalInt32("idleIntervalSecs", cot.idleIntervalSecs, json, kDefaultCotIdleIntervalSecs);
    // cot.clear() has already reset the nested poll settings, so a "cot" object without
    // "locationPoll" still yields a complete poll configuration.
    readNested("locationPoll", cot.locationPoll, json, readLocationPoll);
}

void readScripts(const nlohmann::json& json, NsmNodeScripts& scripts)
{
    scripts.clear();
    readOptionalString("onIdle", scripts.onIdle, json);
    readOptionalString("beforeGoingActive", scripts.beforeGoingActive, json);
    readOptionalString("onGoingActive", scripts.onGoingActive, json);
    readOptionalString("beforeActive", scripts.beforeActive, json);
    readOptionalString("onActive", scripts.onActive, json);
    readOptionalString("inDashboard", scripts.inDashboard, json);
    readOptionalString("onStatusReport", scripts.onStatusReport, json);
}

void readLogging(const nlohmann::json& json, NsmNodeLogging& logging)
{
    logging.clear();
    readOptionalInt32("level", logging.level, json, kDefaultLoggingLevel);
    readOptionalBool("dashboard", logging.dashboard, json, false);
    readOptionalBool("logCommandOutput", logging.logCommandOutput, json, false);
    readOptionalBool("logResourceStates", logging.logResourceStates, json, false);
}

// failClosed falls back to true while enabled falls back to false, so a gate switched on with just
// {"enabled": true} has failClosed set and an interval of 2 seconds.
void readElectionGate(const nlohmann::json& json, NsmNodeElectionGateSettings& gate)
{
    gate.clear();
    readOptionalBool("enabled", gate.enabled, json, false);
    readOptionalString("runCmd", gate.runCmd, json);
    readOptionalInt32("intervalSecs", gate.intervalSecs, json, kDefaultElectionGateIntervalSecs);
    readOptionalBool("failClosed", gate.failClosed, json, true);
}

// Mixes units: the interval and the cooldown are in seconds, the grace period in milliseconds.
// With no keys given they become 5 s, 5000 ms and 30 s.
void readHealthCheck(const nlohmann::json& json, NsmNodeActiveHealthCheckSettings& check)
{
    check.clear();
    readOptionalBool("enabled", check.enabled, json, false);
    readOptionalString("runCmd", check.runCmd, json);
    readOptionalInt32("intervalSecs", check.intervalSecs, json, kDefaultHealthCheckIntervalSecs);
    readOptionalInt32("unhealthyGraceMs", check.unhealthyGraceMs, json, kDefaultUnhealthyGraceMs);
    readOptionalInt32("releaseCooldownSecs", check.releaseCooldownSecs, json, kDefaultReleaseCooldownSecs);
    readOptionalBool("failClosed", check.failClosed, json, true);
}

void readImmediate(const nlohmann::json& json, NsmNodeStatusReportImmediateConfiguration& immediate)
{
    immediate.clear();
    readOptionalBool("enabled", immediate.enabled, json, false);
    readOptionalInt32("minIntervalSecs", immediate.minIntervalSecs, json, kDefaultImmediateMinIntervalSecs);
    // Both triggers default to true, so {"enabled": true} alone turns on state and owner changes;
    // a file has to write false to leave one out.
    readOptionalBool("onStateChange", immediate.onStateChange, json, true);
    readOptionalBool("onOwnerChange", immediate.onOwnerChange, json, true);
}

void readNodeStatusReport(const nlohmann::json& json, NsmNodeStatusReportConfiguration& report)
{
    report.clear();
    readOptionalString("fileName", report.fileName, json);
    readOptionalInt32("intervalSecs", report.intervalSecs, json, kDefaultNodeReportIntervalSecs);
    readOptionalBool("enabled", report.enabled, json, false);
    readOptionalString("runCmd", report.runCmd, json);
    readOptionalBool("includeResourceDetail", report.includeResourceDetail, json, false);
    // The nested object has its own "enabled" key, read independently of the report's: either can
    // be true while the other is false.
    readNested("immediate", report.immediate, json, readImmediate);
}

} // namespace

void NsmNetworking::clear()
{
    address.clear();
    port = 0;
    ttl = kDefaultNetworkingTtl;
    priority = kDefaultTxPriority;
    txOversend = 0;
    rxImpairment.clear();
    txImpairment.clear();
    cryptoPassword.clear();
    maxUdpPayloadBytes = kDefaultMaxUdpPayloadBytes;
}

void NsmNodeResource::clear()
{
    id.clear();
    priority = kDefaultResourcePriority;
}

// Also the starting state for the reader. Emptying the resources here is required, because
// readResources appends and a second load would otherwise double the list.
void NsmConfiguration::clear()
{
    id.clear();
    favorUptime = false;
    networking.clear();
    resources.clear();
    tokenStart = kDefaultTokenStart;
    tokenEnd = kDefaultTokenEnd;
    intervalSecs = kDefaultStateIntervalSecs;
    transitionSecsFactor = kDefaultTransitionSecsFactor;
    internalMultiplier = kDefaultInternalMultiplier;
    goingActiveRandomDelayMs = kDefaultGoingActiveRandomDelayMs;
    logCommandOutput = false;
}

void NsmNodeScripts::clear()
{
    onIdle.clear();
    beforeGoingActive.clear();
    onGoingActive.clear();
    beforeActive.clear();
    onActive.clear();
    inDashboard.clear();
    onStatusReport.clear();
}

void NsmNodeLogging::clear()
{
    level = kDefaultLoggingLevel;
    dashboard = false;
    logCommandOutput = false;
    logResourceStates = false;
}

// Run by the constructor, as in the sibling classes. The numeric and boolean members have no
// initialisers of their own, so a new one left out of clear() would hold an indeterminate value.
void NsmNodeCotLocationPollSettings::clear()
{
    enabled = false;
    runCmd.clear();
    intervalSecs = kDefaultLocationPollIntervalSecs;
    failClosed = true;
}

void NsmNodeCotSettings::clear()
{
    useCot = false;
    uid.clear();
    type.clear();
    how.clear();
    lat.clear();
    lon.clear();
    ce.clear();
    hae.clear();
    le.clear();
    callsign.clear();
    detailJson.clear();
    announceWhenIdle = false;
    idleIntervalSecs = kDefaultCotIdleIntervalSecs;
    locationPoll.clear();
}

void NsmNodePeriodic::clear()
{
    id.clear();
    intervalSecs = kDefaultPeriodicIntervalSecs;
    command.clear();
}

void NsmNodeElectionGateSettings::clear()
{
    enabled = false;
    runCmd.clear();
    intervalSecs = kDefaultElectionGateIntervalSecs;
    failClosed = true;
}

void NsmNodeActiveHealthCheckSettings::clear()
{
    enabled = false;
    runCmd.clear();
    intervalSecs = kDefaultHealthCheckIntervalSecs;
    unhealthyGraceMs = kDefaultUnhealthyGraceMs;
    releaseCooldownSecs = kDefaultReleaseCooldownSecs;
    failClosed = true;
}

void NsmNodeStatusReportImmediateConfiguration::clear()
{
    enabled = false;
    minIntervalSecs = kDefaultImmediateMinIntervalSecs;
    onStateChange = true;
    onOwnerChange = true;
}

void NsmNodeStatusReportConfiguration::clear()
{
    fileName.clear();
    intervalSecs = kDefaultNodeReportIntervalSecs;
    enabled = false;
    runCmd.clear();
    includeResourceDetail = false;
    immediate.clear();
}

// Resets the whole tree, since the nested clear() calls reach further objects such as the
// networking part of the state machine. The reader relies on this for nested keys that are absent:
// readNested then leaves the member untouched.
void NsmNode::clear()
{
    fipsCrypto.clear();
    watchdog.clear();
    id.clear();
    name.clear();
    domainId.clear();
    ipFamily = kDefaultIpFamily;
    multicastInterfaceName.clear();
    stateMachine.clear();
    defaultPriority = kDefaultPriority;
    fixedToken = kDefaultFixedToken;
    dashboardToken = false;
    scripts.clear();
    logging.clear();
    cot.clear();
    periodics.clear();
    electionGate.clear();
    activeHealthCheck.clear();
    statusReport.clear();
    // A fresh object, not its clear(): that keeps the "type" and
    // "elementsType" of the TLS restriction lists.
    statusUpload = StatusUploadConfiguration();
    configurationCheckSignalName = kDefaultConfigurationCheckSignalName;
    rxCapture.clear();
    txCapture.clear();
    tuning.clear();
}

// Tests for the presence of a key, not its value, so {"cot": null} is already the full form. Keys
// outside the list do not decide: {"id": "n", "logging": {}} counts as flat although the node
// reader knows "logging". A value that is not an object is never the full form.
bool isFullNsmNodeForm(const nlohmann::json& nsm)
{
    if (!nsm.is_object())
        return false;
    for (const char* key : kFullNodeFormKeys)
    {
        if (nsm.contains(key))
            return true;
    }
    return false;
}

// The same keys are read whether the value comes from "stateMachine" or is the flat "nsm" object
// itself, so a key added here becomes valid in both places.
void from_json(const nlohmann::json& json, NsmConfiguration& settings)
{
    settings.clear();
    readOptionalString("id", settings.id, json);
    readOptionalBool("favorUptime", settings.favorUptime, json, false);
    readNested("networking", settings.networking, json, readNetworking);
    readNested("resources", settings.resources, json, readResources);
    // The two token bounds are read independently: giving just "tokenStart" leaves the end at
    // 2000000, and this reader does not compare them.
    readOptionalInt32("tokenStart", settings.tokenStart, json, kDefaultTokenStart);
    readOptionalInt32("tokenEnd", settings.tokenEnd, json, kDefaultTokenEnd);
    readOptionalInt32("intervalSecs", settings.intervalSecs, json, kDefaultStateIntervalSecs);
    readOptionalInt32("transitionSecsFactor", settings.transitionSecsFactor, json, kDefaultTransitionSecsFactor);
    readOptionalInt32("internalMultiplier", settings.internalMultiplier, json, kDefaultInternalMultiplier);
    readOptionalInt32("goingActiveRandomDelayMs", settings.goingActiveRandomDelayMs, json,
                      kDefaultGoingActiveRandomDelayMs);
    readOptionalBool("logCommandOutput", settings.logCommandOutput, json, false);
}

void from_json(const nlohmann::json& json, NsmNodePeriodic& periodic)
{
    periodic.clear();
    readOptionalString("id", periodic.id, json);
    readOptionalInt32("intervalSecs", periodic.intervalSecs, json, kDefaultPeriodicIntervalSecs);
    readOptionalString("command", periodic.command, json);
}

// Entries without an id stay in this list, unlike in the resources. The throw for a non-array is
// the reason the node reader goes through readGuardedList instead of calling this directly.
void from_json(const nlohmann::json& json, std::vector<NsmNodePeriodic>& periodics)
{
    readObjectList(json, periodics);
}

void from_json(const nlohmann::json& json, NsmNode& node)
{
    node.clear();
    readGuardedObject("fipsCrypto", node.fipsCrypto, json);
    readGuardedObject("watchdog", node.watchdog, json);
    readOptionalString("id", node.id, json);
    readOptionalString("name", node.name, json);
    readOptionalString("domainId", node.domainId, json);
    // An empty "domainId" falls back just like a missing one. {"domainName": "a"} gives "a", while
    // {"domainId": "b", "domainName": "a"} gives "b".
    if (node.domainId.empty())
        readOptionalString("domainName", node.domainId, json);
    else
        ReadRecorder::noteKeyRead("domainName"); // known, though "domainId" wins
    readOptionalString("multicastInterfaceName", node.multicastInterfaceName, json);
    // The lambda picks one from_json overload; the bare name of an overloaded function would not
    // let the template deduce its Read parameter.
    readNested("stateMachine", node.stateMachine, json,
               [](const nlohmann::json& value, NsmConfiguration& settings) { from_json(value, settings); });
    readOptionalInt32("defaultPriority", node.defaultPriority, json, kDefaultPriority);
    readOptionalInt32("fixedToken", node.fixedToken, json, kDefaultFixedToken);
    readOptionalBool("dashboardToken", node.dashboardToken, json, false);
    readNested("scripts", node.scripts, json, readScripts);
    readNested("logging", node.logging, json, readLogging);
    readNested("cot", node.cot, json, readCot);
    // Not an array: the list stays as the reset left it, empty.
    readGuardedList("periodics", node.periodics, json);
    readNested("electionGate", node.electionGate, json, readElectionGate);
    readNested("activeHealthCheck", node.activeHealthCheck, json, readHealthCheck);
    readNested("statusReport", node.statusReport, json, readNodeStatusReport);
    // No key is named here: the node object itself is passed on, so these settings are looked up
    // from the node's level and not from a nested object chosen in this function.
    readOptionalObject(json, node.statusUpload);
    readOptionalString("configurationCheckSignalName", node.configurationCheckSignalName, json,
                       kDefaultConfigurationCheckSignalName);
    readOptionalObject("rxCapture", node.rxCapture, json);
    readOptionalObject("txCapture", node.txCapture, json);
    readGuardedObject("tuning", node.tuning, json);
    readOptionalEnum("ipFamily", node.ipFamily, json, kDefaultIpFamily);
}

} // namespace ConfigurationObjects
