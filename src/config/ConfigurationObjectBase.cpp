/*
 * Reads optional members out of JSON and, while a ReadRecorder lives on the thread, records what
 * was asked for. Each getter looks its key up through findMember, which notes it, then takes a
 * value of a fitting type or else falls back to a default or the current content and notes the
 * mismatch. KeyScope keeps the recorder's path in step with the nesting, so that unknownKeys can
 * compare the noted paths with the document. The recorder is reached through a thread-local
 * pointer, so it has to be constructed before the reading and questioned after it.
 */
#include "config/ConfigurationObjectBase.h"

#include <cmath>
#include <exception>
#include <limits>

namespace ConfigurationObjects
{

ConfigurationObjectBase& ConfigurationObjectBase::operator=(const ConfigurationObjectBase& other)
{
    if (this != &other)
    {
        // The copy is made before anything changes, so if copying throws, this object still holds
        // its old document.
        nlohmann::json copy(other.attached);
        attached.swap(copy);
        _fullOutput = other._fullOutput;
    }
    return *this;
}

ConfigurationObjectBase::~ConfigurationObjectBase() = default;

void ConfigurationObjectBase::prepareFullOutput()
{
    _fullOutput = true;
}

std::string ConfigurationObjectBase::describe() const
{
    return std::string();
}

bool ConfigurationObjectBase::isFullOutput() const
{
    return _fullOutput;
}

namespace
{

constexpr double kTwoTo32 = 4294967296.0;

// The free-form member any object may carry; no reader looks into it.
constexpr const char* kAttachedKey = "_attached";

thread_local ReadRecorder* tlsRecorder = nullptr;

// Null when `json` is not an object holding `key`.
const nlohmann::json* findMember(const char* key, const nlohmann::json& json)
{
    // Noted before the lookup, so a key that is absent here still counts as known when it turns up
    // in another element of the same list.
    ReadRecorder::noteKeyRead(key);
    if (!json.is_object())
        return nullptr;
    auto it = json.find(key);
    if (it == json.end())
        return nullptr;
    return &*it;
}

uint32_t lowBitsOfDouble(double value)
{
    if (!std::isfinite(value))
        return 0;
    // fmod is exact, so this is the true low 32 bits of the truncated value
    // for any magnitude, without an out-of-range conversion.
    double rest = std::fmod(std::trunc(value), kTwoTo32);
    // fmod keeps the sign of its first operand: -1.5 is cut to -1, stays -1 here and becomes
    // 4294967295. Without this step a negative value would be converted to an unsigned type out of
    // range.
    if (rest < 0)
        rest += kTwoTo32;
    return static_cast<uint32_t>(rest);
}

// A value of the wrong type for a key: noted with what the member holds now.
template <typename T> void noteIfMistyped(const char* key, const nlohmann::json* value, bool taken, const T& member)
{
    // Without a recorder this returns before the member is turned into JSON text, so ordinary
    // reading does not pay for it.
    if (value == nullptr || taken || ReadRecorder::current() == nullptr)
        return;
    ReadRecorder::noteMistyped(key, *value, nlohmann::json(member).dump());
}

} // namespace

ReadRecorder::ReadRecorder()
{
    tlsRecorder = this;
}

ReadRecorder::~ReadRecorder()
{
    tlsRecorder = nullptr;
}

ReadRecorder* ReadRecorder::current()
{
    return tlsRecorder;
}

void ReadRecorder::noteKeyRead(const char* key)
{
    if (tlsRecorder == nullptr || key == nullptr)
        return;
    // An empty path means the outermost object. This list keeps repeats when a key is read twice,
    // unlike the set below.
    if (tlsRecorder->_path.empty())
        tlsRecorder->topLevelKeys.emplace_back(key);
    Path path = tlsRecorder->_path;
    path.emplace_back(key);
    tlsRecorder->_keysRead.insert(std::move(path));
}

void ReadRecorder::noteAbandoned()
{
    if (tlsRecorder != nullptr)
        tlsRecorder->_abandoned.insert(tlsRecorder->_path);
}

std::vector<std::string> ReadRecorder::unknownKeys(const nlohmann::json& document) const
{
    std::vector<std::string> keys;
    if (!document.is_object())
        return keys;
    Path path;
    std::set<std::string> seen;
    collectUnknownKeys(document, path, seen, keys);
    return keys;
}

// Goes only as deep as the readers went, so the depth is bounded by theirs.
void ReadRecorder::collectUnknownKeys(const nlohmann::json& object, Path& path, std::set<std::string>& seen,
                                      std::vector<std::string>& keys) const
{
    // The path is shared by the whole recursion: each key is pushed, handled and popped again, so
    // it names the current object whenever a sibling is reached. The skip of the free-form key
    // comes before the push and so needs no pop.
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        if (it.key() == kAttachedKey)
            continue;
        path.push_back(it.key());
        if (_keysRead.count(path) == 0)
        {
            std::string text;
            for (const std::string& part : path)
                text += (text.empty() ? "" : ".") + part;
            // Elements of a list share one path, so an unread "x" in both elements of "a" gives
            // the text "a.x" twice; the set lets the first through.
            if (seen.insert(text).second)
                keys.push_back(std::move(text));
        }
        else if (_entered.count(path) != 0 && _abandoned.count(path) == 0)
        {
            // Reached for a key that was read, entered and not given up. An unread object is
            // reported by its own key alone, without its content. Since list elements share a
            // path, one element that failed keeps the whole list from being searched.
            if (it->is_object())
                collectUnknownKeys(*it, path, seen, keys);
            else if (it->is_array())
            {
                for (const nlohmann::json& element : *it)
                {
                    if (element.is_object())
                        collectUnknownKeys(element, path, seen, keys);
                }
            }
        }
        path.pop_back();
    }
}

void ReadRecorder::noteMistyped(const char* key, const nlohmann::json& given, const std::string& used)
{
    if (tlsRecorder == nullptr)
        return;
    std::string path;
    for (const std::string& part : tlsRecorder->_path)
        path += part + ".";
    tlsRecorder->mistyped.push_back({path + key, given.dump(), used});
}

// The count of exceptions in flight is taken at the start, so a scope opened while another
// exception is already unwinding does not mistake that one for its own.
KeyScope::KeyScope(const char* key) : _exceptionsAtStart(std::uncaught_exceptions())
{
    if (tlsRecorder != nullptr && key != nullptr)
    {
        tlsRecorder->_path.emplace_back(key);
        tlsRecorder->_entered.insert(tlsRecorder->_path);
        _pushed = true;
    }
}

KeyScope::~KeyScope()
{
    // Pops only what the constructor pushed; with a null key or no recorder at that time the path
    // was left alone.
    if (!_pushed || tlsRecorder == nullptr)
        return;
    // Has to come before the pop, while the path still names the object being left.
    if (std::uncaught_exceptions() > _exceptionsAtStart)
        tlsRecorder->_abandoned.insert(tlsRecorder->_path);
    tlsRecorder->_path.pop_back();
}

uint32_t lowBitsOfNumber(const nlohmann::json& number)
{
    switch (number.type())
    {
    case nlohmann::json::value_t::boolean:
        return number.get<bool>() ? 1u : 0u;
    case nlohmann::json::value_t::number_integer:
        // Going through uint64_t makes the wrap well defined for negatives; 4294967298 keeps 2.
        return static_cast<uint32_t>(static_cast<uint64_t>(number.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
        return static_cast<uint32_t>(number.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
        return lowBitsOfDouble(number.get<double>());
    // Null, strings, arrays and objects count as 0 instead of throwing.
    default:
        return 0;
    }
}

int32_t signedLowBitsOfNumber(const nlohmann::json& number)
{
    const uint32_t bits = lowBitsOfNumber(number);
    if (bits <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return static_cast<int32_t>(bits);
    // Bits above 2147483647 stand for negatives: 4294967295 gives -1 and 3000000000 gives
    // -1294967296. The subtraction is done in 64 bits, where it cannot overflow.
    return static_cast<int32_t>(static_cast<int64_t>(bits) - static_cast<int64_t>(kTwoTo32));
}

void throwNotAnArray(const nlohmann::json& json)
{
    throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + json.type_name(), &json);
}

void readOptionalUint32(const char* key, uint32_t& member, const nlohmann::json& json, uint32_t defaultValue)
{
    const nlohmann::json* value = findMember(key, json);
    const bool taken = value != nullptr && (value->is_number() || value->is_boolean());
    member = taken ? lowBitsOfNumber(*value) : defaultValue;
    // Comes after the assignment, because the note shows what the member now holds.
    noteIfMistyped(key, value, taken, member);
}

void readOptionalInt32(const char* key, int32_t& member, const nlohmann::json& json, int32_t defaultValue)
{
    const nlohmann::json* value = findMember(key, json);
    const bool taken = value != nullptr && (value->is_number() || value->is_boolean());
    member = taken ? signedLowBitsOfNumber(*value) : defaultValue;
    noteIfMistyped(key, value, taken, member);
}

void readOptionalInt32(const char* key, int32_t& member, const nlohmann::json& json)
{
    readOptionalInt32(key, member, json, 0);
}

void readOptionalBool(const char* key, bool& member, const nlohmann::json& json, bool defaultValue)
{
    const nlohmann::json* value = findMember(key, json);
    const bool taken = value != nullptr && value->is_boolean();
    member = taken ? value->get<bool>() : defaultValue;
    noteIfMistyped(key, value, taken, member);
}

void readOptionalBool(const char* key, bool& member, const nlohmann::json& json)
{
    readOptionalBool(key, member, json, false);
}

void readOptionalBoolOrKeep(const char* key, bool& member, const nlohmann::json& json)
{
    const nlohmann::json* value = findMember(key, json);
    if (value != nullptr && value->is_boolean())
        member = value->get<bool>();
    // On a mismatch the note carries the value that was kept, not a default.
    noteIfMistyped(key, value, value != nullptr && value->is_boolean(), member);
}

void readOptionalString(const char* key, std::string& member, const nlohmann::json& json,
                        const std::string& defaultValue)
{
    const nlohmann::json* value = findMember(key, json);
    const bool taken = value != nullptr && value->is_string();
    member = taken ? value->get_ref<const std::string&>() : defaultValue;
    noteIfMistyped(key, value, taken, member);
}

void readOptionalString(const char* key, std::string& member, const nlohmann::json& json)
{
    const nlohmann::json* value = findMember(key, json);
    if (value != nullptr && value->is_string())
        member = value->get_ref<const std::string&>();
    noteIfMistyped(key, value, value != nullptr && value->is_string(), member);
}

void readOptionalStringList(const char* key, std::vector<std::string>& member, const nlohmann::json& json)
{
    const nlohmann::json* value = findMember(key, json);
    if (value == nullptr)
        return;
    if (!value->is_array())
    {
        noteIfMistyped(key, value, false, member);
        return;
    }
    // Collected aside so that a bad element found late leaves the member whole: ["a", 1] changes
    // nothing and is noted once, as the entire array. An empty array is valid and empties the
    // member.
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const auto& element : *value)
    {
        if (!element.is_string())
        {
            noteIfMistyped(key, value, false, member);
            return;
        }
        list.push_back(element.get_ref<const std::string&>());
    }
    member.swap(list);
}

void readOptionalEnum(const char* key, int32_t& member, const nlohmann::json& json, int32_t defaultValue)
{
    const nlohmann::json* value = findMember(key, json);
    // Unlike readOptionalInt32, a boolean is refused here: true yields the default and is noted as
    // mistyped, where the other would store 1.
    const bool taken = value != nullptr && value->is_number();
    member = taken ? signedLowBitsOfNumber(*value) : defaultValue;
    noteIfMistyped(key, value, taken, member);
}

} // namespace ConfigurationObjects
