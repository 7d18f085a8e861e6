#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{

// "statusReport".
class CorvaneServerStatusReportConfiguration : public ConfigurationObjectBase
{
  public:
    CorvaneServerStatusReportConfiguration() { clear(); }
    void clear();

    std::string fileName;
    int32_t intervalSecs;
    bool enabled;
    bool includeLinks;
    bool includePeerLinkDetails;
    bool includeClientLinkDetails;
    std::string runCmd; // "${fn}" stands for the file's name
};

// "linkGraph".
class CorvaneServerLinkGraph : public ConfigurationObjectBase
{
  public:
    CorvaneServerLinkGraph() { clear(); }
    void clear();

    std::string fileName;
    int32_t minRefreshSecs;
    bool enabled;
    bool includeDigraphEnclosure;
    bool includeClients;
    std::string coreCvStyling;
    std::string leafCvStyling;
    std::string clientStyling;
    std::string runCmd;
};

// "routeMap".
class CorvaneServerRouteMap : public ConfigurationObjectBase
{
  public:
    CorvaneServerRouteMap() { clear(); }
    void clear();

    std::string fileName;
    int32_t minRefreshSecs;
    bool enabled;
    std::string runCmd;
};

// "format" of "streamStatsExport"; the export refuses other values.
enum StreamStatsExportFormat : int32_t
{
    streamStatsCsv = 0,
    streamStatsJson = 1
};

// "streamStatsExport".
class CorvaneServerStreamStatsExport : public ConfigurationObjectBase
{
  public:
    CorvaneServerStreamStatsExport() { clear(); }
    void clear();

    std::string fileName; // "${file_num}" stands for a six-digit running number
    int32_t intervalSecs;
    bool enabled;
    bool resetCountersAfterExport;
    std::string runCmd; // read and copied; nothing runs it
    // Trap: JSON by default, but a present object without a numeric "format"
    // selects CSV. Stored files rely on it.
    int32_t format;
};

void from_json(const nlohmann::json& json, CorvaneServerStatusReportConfiguration& report);
void from_json(const nlohmann::json& json, CorvaneServerLinkGraph& graph);
void from_json(const nlohmann::json& json, CorvaneServerRouteMap& routeMap);
void from_json(const nlohmann::json& json, CorvaneServerStreamStatsExport& stats);

} // namespace ConfigurationObjects
