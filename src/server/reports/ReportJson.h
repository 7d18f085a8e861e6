#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Every report's JSON text: keys in ascending byte order (the library's
// ordered map), compact for indent 0, else indented by that many blanks.
// Invalid UTF-8 in a text (an id from a peer, a stream key) is replaced by
// U+FFFD: a throw on the reporting queue would end the process.
inline std::string dumpReportJson(const nlohmann::json& document, int indent)
{
    return document.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}
