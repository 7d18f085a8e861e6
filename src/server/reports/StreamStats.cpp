/*
 * Turns one set of route counters into a JSON document or CSV text. Neither builder keeps state or
 * checks for duplicate ids: entries come out in the order given. Both write a negative timestamp
 * as 0.
 */
#include "server/reports/StreamStats.h"

#include "server/reports/ReportJson.h"

namespace
{

constexpr const char* kDocumentVersion = "1.0";
constexpr const char* kCsvHeader = "exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes\n";

// Quotes the field even when nothing needs it, so a comma or line break in an id stays inside its
// column; a"b becomes "a""b".
std::string csvField(const std::string& text)
{
    std::string field = "\"";
    for (const char c : text)
    {
        if (c == '"')
            field += '"';
        field += c;
    }
    field += '"';
    return field;
}

} // namespace

std::string buildStreamStatsJson(const std::vector<StreamStatsEntry>& entries, const std::string& id,
                                 const std::string& name, int64_t timestampMs, int indent)
{
    // Made as an array explicitly, so that no entries give [] and not null.
    nlohmann::json stats = nlohmann::json::array();
    for (const StreamStatsEntry& entry : entries)
    {
        stats.push_back({{"id", entry.id},
                         {"rxBlobs", entry.rxBlobs},
                         {"rxBytes", entry.rxBytes},
                         {"txBlobs", entry.txBlobs},
                         {"txBytes", entry.txBytes}});
    }
    nlohmann::json document = nlohmann::json::object();
    document["entryCount"] = static_cast<uint64_t>(entries.size());
    // Clamped before the cast, as -1 would otherwise turn into 18446744073709551615.
    document["exportTimestampMs"] = static_cast<uint64_t>(timestampMs < 0 ? 0 : timestampMs);
    document["id"] = id;
    document["name"] = name;
    document["streamStats"] = std::move(stats);
    document["version"] = kDocumentVersion;
    return dumpReportJson(document, indent);
}

std::string buildStreamStatsCsv(const std::vector<StreamStatsEntry>& entries, int64_t timestampMs)
{
    const std::string stamp = std::to_string(timestampMs < 0 ? 0 : timestampMs);
    std::string text = kCsvHeader;
    for (const StreamStatsEntry& entry : entries)
    {
        // The order must follow kCsvHeader; stamp 5, id A and counters 1 to 4 give 5,"A",1,2,3,4.
        text += stamp + "," + csvField(entry.id) + "," + std::to_string(entry.rxBlobs) + "," +
                std::to_string(entry.rxBytes) + "," + std::to_string(entry.txBlobs) + "," +
                std::to_string(entry.txBytes) + "\n";
    }
    return text;
}
