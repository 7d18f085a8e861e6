/*
 * Resets and reads the settings of four outputs: status report, link graph, route map and stream
 * statistics export. Each reader builds a default object, clears its target and then reads key by
 * key, taking its non-trivial fallbacks from that default object. Changing such a value in clear()
 * therefore changes the read fallback too. The export format is the exception, with a separate
 * fallback for a present object.
 */
#include "config/ReportSettings.h"

namespace ConfigurationObjects
{

namespace
{
// "format" read from a present "streamStatsExport" falls back to CSV, not to
// the class default.
constexpr int32_t kStreamStatsFormatWhenMissing = streamStatsCsv;
} // namespace

void CorvaneServerStatusReportConfiguration::clear()
{
    fileName.clear();
    intervalSecs = 60;
    enabled = false;
    includeLinks = false;
    includePeerLinkDetails = false;
    includeClientLinkDetails = false;
    runCmd.clear();
}

// The two non-empty styling texts are Graphviz attribute lists, brackets included. Client styling
// starts out empty.
void CorvaneServerLinkGraph::clear()
{
    fileName.clear();
    minRefreshSecs = 5;
    enabled = false;
    includeDigraphEnclosure = true;
    includeClients = false;
    coreCvStyling = "[shape=hexagon color=firebrick style=filled]";
    leafCvStyling = "[shape=box color=gray style=filled]";
    clientStyling.clear();
    runCmd.clear();
}

void CorvaneServerRouteMap::clear()
{
    fileName.clear();
    minRefreshSecs = 5;
    enabled = false;
    runCmd.clear();
}

// The JSON format set here survives only while no reader runs on the object, since a read without
// "format" replaces it with CSV.
void CorvaneServerStreamStatsExport::clear()
{
    fileName.clear();
    intervalSecs = 60;
    enabled = false;
    resetCountersAfterExport = false;
    runCmd.clear();
    format = streamStatsJson;
}

void from_json(const nlohmann::json& json, CorvaneServerStatusReportConfiguration& report)
{
    // Its constructor runs clear(), so d holds the defaults without repeating the numbers here.
    const CorvaneServerStatusReportConfiguration d;
    report.clear();
    readOptionalString("fileName", report.fileName, json);
    readOptionalInt32("intervalSecs", report.intervalSecs, json, d.intervalSecs);
    readOptionalBool("enabled", report.enabled, json, false);
    readOptionalBool("includeLinks", report.includeLinks, json, false);
    readOptionalBool("includePeerLinkDetails", report.includePeerLinkDetails, json, false);
    readOptionalBool("includeClientLinkDetails", report.includeClientLinkDetails, json, false);
    readOptionalString("runCmd", report.runCmd, json);
}

void from_json(const nlohmann::json& json, CorvaneServerLinkGraph& graph)
{
    const CorvaneServerLinkGraph d;
    graph.clear();
    readOptionalString("fileName", graph.fileName, json);
    readOptionalInt32("minRefreshSecs", graph.minRefreshSecs, json, d.minRefreshSecs);
    readOptionalBool("enabled", graph.enabled, json, false);
    readOptionalBool("includeDigraphEnclosure", graph.includeDigraphEnclosure, json, d.includeDigraphEnclosure);
    readOptionalBool("includeClients", graph.includeClients, json, false);
    // Leaving the key out keeps the default styling, because the fallback comes from d;
    // "clientStyling" below is read without a fallback text.
    readOptionalString("coreCvStyling", graph.coreCvStyling, json, d.coreCvStyling);
    readOptionalString("leafCvStyling", graph.leafCvStyling, json, d.leafCvStyling);
    readOptionalString("clientStyling", graph.clientStyling, json);
    readOptionalString("runCmd", graph.runCmd, json);
}

void from_json(const nlohmann::json& json, CorvaneServerRouteMap& routeMap)
{
    const CorvaneServerRouteMap d;
    routeMap.clear();
    readOptionalString("fileName", routeMap.fileName, json);
    readOptionalInt32("minRefreshSecs", routeMap.minRefreshSecs, json, d.minRefreshSecs);
    readOptionalBool("enabled", routeMap.enabled, json, false);
    readOptionalString("runCmd", routeMap.runCmd, json);
}

void from_json(const nlohmann::json& json, CorvaneServerStreamStatsExport& stats)
{
    const CorvaneServerStreamStatsExport d;
    stats.clear();
    readOptionalString("fileName", stats.fileName, json);
    readOptionalInt32("intervalSecs", stats.intervalSecs, json, d.intervalSecs);
    readOptionalBool("enabled", stats.enabled, json, false);
    readOptionalBool("resetCountersAfterExport", stats.resetCountersAfterExport, json, false);
    readOptionalString("runCmd", stats.runCmd, json);
    // Not d.format, which is JSON. An untouched object has format 1, reading {} gives 0, and
    // {"format": 1} gives 1; using d.format here would change the output of stored files that omit
    // the key.
    readOptionalEnum("format", stats.format, json, kStreamStatsFormatWhenMissing);
}

} // namespace ConfigurationObjects
