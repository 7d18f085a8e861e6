#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// Outside documents (vendor configurations, discovered records) are parsed
// through here. The JSON library parses and destroys without recursion, but
// copies and dumps recurse once per nesting level, so a document of 10^5
// nested arrays would overflow the stack in the first copy: such a document
// is refused while it is parsed, before anything copies or dumps it.
namespace ConfigurationObjects
{

// Deepest nesting of arrays and objects a document may have: a scalar is
// level 0, `{}` and `[1]` level 1, `[[1]]` level 2. Far above any real group
// or device document (a group document reaches level 5 without "_attached").
constexpr size_t kMaxJsonNestingDepth = 64;

// Strict parse (no comments, nothing but white space after the value) of a
// zero-terminated text. False for a null or empty text, a syntax error
// (invalid UTF-8 included) or a document deeper than kMaxJsonNestingDepth;
// `out` is then null. Never throws.
bool parseLimitedJson(const char* text, nlohmann::json& out) noexcept;

// Nesting level of a value (as above), counted without recursion and without
// looking further than `limit` + 1 levels down.
size_t jsonNestingDepth(const nlohmann::json& value, size_t limit = kMaxJsonNestingDepth);

// Compact serialisation (UTF-8 not escaped), or "{}" when the value cannot be
// written: invalid UTF-8 in a string, nesting deeper than
// kMaxJsonNestingDepth, or no memory. Never throws.
std::string compactJsonTextOrEmptyObject(const nlohmann::json& value) noexcept;

} // namespace ConfigurationObjects
