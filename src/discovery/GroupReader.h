#pragma once

#include <nlohmann/json.hpp>

#include "discovery/Group.h"

namespace ConfigurationObjects
{

// The lenient reader of the group JSON format. `group` is cleared, then every
// key the format knows is read in a fixed order: a missing key or one of the
// wrong JSON type gives its read default (which for some keys of member
// objects differs from the value a Group is built with), a text or list of
// the wrong kind keeps the reset value, a member object present in any form
// is reset and then read key by key. "_attached", when present, is copied in.
//
// Throws std::invalid_argument when the element is not an object, "type" is
// missing or not a number (a boolean is not) or "id" is missing or not a
// string; `group` then holds a partial read and must be discarded.
void readGroup(const nlohmann::json& element, Group& group);

} // namespace ConfigurationObjects
