#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One route's counters in a stream-statistics export.
struct StreamStatsEntry
{
    std::string id;
    uint64_t rxBlobs = 0;
    uint64_t rxBytes = 0;
    uint64_t txBlobs = 0;
    uint64_t txBytes = 0;
};

// The JSON document ("version" "1.0"): compact for indent 0, else indented.
std::string buildStreamStatsJson(const std::vector<StreamStatsEntry>& entries, const std::string& id,
                                 const std::string& name, int64_t timestampMs, int indent);

// The CSV text: a header line, then one line per entry, each ended by "\n".
// Ids are quoted as RFC 4180 fields (an embedded '"' doubled).
std::string buildStreamStatsCsv(const std::vector<StreamStatsEntry>& entries, int64_t timestampMs);
