/*
 * Guards both ends of a document's life: a depth check runs inside the parser while text is read,
 * and again before a value built elsewhere is written. Both are measured against the same
 * constant, and failures turn into a fixed result instead of an exception.
 */
#include "discovery/JsonDepthLimit.h"

#include <cstring>
#include <utility>
#include <vector>

namespace ConfigurationObjects
{

namespace
{

// Thrown by the parse callback to stop at the first level too deep; caught in
// parseLimitedJson.
struct NestingTooDeep
{
};

} // namespace

bool parseLimitedJson(const char* text, nlohmann::json& out) noexcept
{
    out = nullptr;
    if (text == nullptr || text[0] == '\0')
        return false;
    try
    {
        // `depth` is the number of containers around the one being opened.
        nlohmann::json::parser_callback_t refuseTooDeep =
            [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&)
        {
            // Opening the 65th nested container arrives here with `depth` 64 and is refused, while
            // the 64th arrives with 63 and passes.
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                static_cast<size_t>(depth) >= kMaxJsonNestingDepth)
                throw NestingTooDeep();
            return true;
        };
        out = nlohmann::json::parse(text, text + std::strlen(text), refuseTooDeep);
        return true;
    }
    catch (...)
    {
        out = nullptr;
        return false;
    }
}

size_t jsonNestingDepth(const nlohmann::json& value, size_t limit)
{
    size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, size_t>> pending;
    pending.emplace_back(&value, 0);
    while (!pending.empty())
    {
        const nlohmann::json* current = pending.back().first;
        const size_t level = pending.back().second;
        pending.pop_back();
        if (!current->is_structured())
            continue;
        if (level + 1 > deepest)
            deepest = level + 1;
        // The walk stops at the first container past the limit, so a result above `limit` means
        // only "too deep", not the full depth. For `[[1],2]` it finds levels 1 and 2 and returns
        // 2.
        if (deepest > limit)
            return deepest;
        for (const auto& child : *current)
            if (child.is_structured())
                pending.emplace_back(&child, level + 1);
    }
    return deepest;
}

std::string compactJsonTextOrEmptyObject(const nlohmann::json& value) noexcept
{
    try
    {
        if (jsonNestingDepth(value) > kMaxJsonNestingDepth)
            return "{}";
        return value.dump();
    }
    catch (...)
    {
        return "{}";
    }
}

} // namespace ConfigurationObjects
