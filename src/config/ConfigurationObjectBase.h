#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Configuration reading never fails and never logs: a missing key yields the
// default, a value of the wrong JSON type yields the default (or leaves the
// member as it was, in the forms without a default). Stored configuration
// files rely on these rules; keep them exactly.
namespace ConfigurationObjects
{

// Base of every configuration class. Plain value: no lock, no thread; a tree is
// built and read on one thread and copied for any other.
class ConfigurationObjectBase
{
  public:
    ConfigurationObjectBase() = default;
    ConfigurationObjectBase(const ConfigurationObjectBase& other) = default;
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase& other);
    virtual ~ConfigurationObjectBase();

    // Sets the full-output flag; overrides that reset values do not set it.
    virtual void prepareFullOutput();
    virtual std::string describe() const;
    virtual bool isFullOutput() const;

    // Free-form document: no reader here fills it, writers emit it as "_attached"
    // when it is not null.
    nlohmann::json attached;

  protected:
    bool _fullOutput = false;
};

// What the readers met on this thread while a recorder lived: every key they
// looked for, in which object, and every value of the wrong type they
// replaced. The readers still never log; whoever installs a recorder reports
// from it. One recorder per thread at a time.
//
// A reader that goes into a nested object or list does so in a KeyScope, and
// looks every key of it up through the getters or noteKeyRead, even one it
// then does not take: keys of an object the readers went into and never asked
// for are what unknownKeys answers.
class ReadRecorder
{
  public:
    struct Mistyped
    {
        std::string key;   // "websocket.enabled"
        std::string given; // the value as JSON text
        std::string used;  // what the member holds instead
    };

    ReadRecorder();
    ~ReadRecorder();
    ReadRecorder(const ReadRecorder&) = delete;
    ReadRecorder& operator=(const ReadRecorder&) = delete;

    std::vector<std::string> topLevelKeys;
    std::vector<Mistyped> mistyped;

    // The keys of document that no reader asked for, each with its objects
    // ("websocket.enable"; a list's elements share the list's key), once each,
    // in document order. Searched are the top and every object the readers
    // went into and did not give up part way; "_attached" values are
    // free-form and never searched.
    std::vector<std::string> unknownKeys(const nlohmann::json& document) const;

    // The recorder of this thread, or null.
    static ReadRecorder* current();
    // A key looked up in the object at the current depth.
    static void noteKeyRead(const char* key);
    static void noteMistyped(const char* key, const nlohmann::json& given, const std::string& used);
    // The object or list at the current depth was given up part way (an
    // exception ended its reading): keys never reached are not unknown.
    static void noteAbandoned();

  private:
    friend class KeyScope;
    using Path = std::vector<std::string>;

    void collectUnknownKeys(const nlohmann::json& object, Path& path, std::set<std::string>& seen,
                            std::vector<std::string>& keys) const;

    Path _path;
    std::set<Path> _keysRead;  // the object's path, then the key
    std::set<Path> _entered;   // objects and lists the readers went into
    std::set<Path> _abandoned; // of those, the ones given up part way
};

// While it lives, keys read are inside the object under key. Left by an
// exception, it marks that object as given up.
class KeyScope
{
  public:
    explicit KeyScope(const char* key);
    ~KeyScope();
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;

  private:
    bool _pushed = false;
    int _exceptionsAtStart = 0;
};

// The optional-key getters. Each reads only when `json` is an object holding
// `key`; a value of the wrong type is never an error.

// Any number or a boolean (0/1). A fraction is cut toward zero, then the low 32
// bits are kept (-1 becomes 4294967295). Non-finite values count as 0.
void readOptionalUint32(const char* key, uint32_t& member, const nlohmann::json& json, uint32_t defaultValue);
void readOptionalInt32(const char* key, int32_t& member, const nlohmann::json& json, int32_t defaultValue);
// Default 0.
void readOptionalInt32(const char* key, int32_t& member, const nlohmann::json& json);

// A JSON boolean only; a number is never taken for a boolean.
void readOptionalBool(const char* key, bool& member, const nlohmann::json& json, bool defaultValue);
// Default false.
void readOptionalBool(const char* key, bool& member, const nlohmann::json& json);
// Leaves the member unchanged when the key is absent or not a boolean.
void readOptionalBoolOrKeep(const char* key, bool& member, const nlohmann::json& json);

void readOptionalString(const char* key, std::string& member, const nlohmann::json& json,
                        const std::string& defaultValue);
// Leaves the member unchanged when the key is absent or not a string.
void readOptionalString(const char* key, std::string& member, const nlohmann::json& json);

// All or nothing: the member is replaced only by an array whose every element
// is a string; anything else leaves it unchanged.
void readOptionalStringList(const char* key, std::vector<std::string>& member, const nlohmann::json& json);

// Enumerations: any number (never a boolean), cut to a 32-bit integer as above.
// The fixed forms of the file: "ipFamily" default kDefaultIpFamily, "type"
// default 0, "priority" default kDefaultTxPriority.
void readOptionalEnum(const char* key, int32_t& member, const nlohmann::json& json, int32_t defaultValue);

constexpr int32_t kDefaultIpFamily = 4;
constexpr int32_t kDefaultTxPriority = 3;

// Number conversions shared by the getters: truncate toward zero, keep the low
// 32 bits. No undefined behaviour for any input (1e12, -1.5, 1e300, NaN).
uint32_t lowBitsOfNumber(const nlohmann::json& number);
int32_t signedLowBitsOfNumber(const nlohmann::json& number);

// Throws the JSON library's type error 302 ("type must be array, but is ...").
[[noreturn]] void throwNotAnArray(const nlohmann::json& json);

// List reader: every array element yields one entry (defaults for whatever is
// missing or mistyped), in array order; the member is replaced only when every
// element was read. Throws the type error above when `json` is not an array,
// leaving the member as it was.
template <typename T> void readObjectList(const nlohmann::json& json, std::vector<T>& member)
{
    if (!json.is_array())
        throwNotAnArray(json);
    std::vector<T> list;
    list.reserve(json.size());
    for (const auto& element : json)
    {
        T entry;
        from_json(element, entry);
        list.push_back(std::move(entry));
    }
    member.swap(list);
}

// Reads a nested object present under `key` with its class reader (which
// resets it first); absent keeps it. Any exception is swallowed, so one wrong
// nested object or list never stops the rest of a document being read.
template <typename T> void readGuardedObject(const char* key, T& member, const nlohmann::json& parent)
{
    if (!parent.is_object())
        return;
    ReadRecorder::noteKeyRead(key);
    auto it = parent.find(key);
    if (it == parent.end())
        return;
    if (!it->is_object())
        ReadRecorder::noteMistyped(key, *it, "the defaults");
    KeyScope scope(key);
    try
    {
        from_json(*it, member);
    }
    catch (...)
    {
        ReadRecorder::noteAbandoned();
    }
}

// As above for a list of configuration objects.
template <typename T> void readGuardedList(const char* key, std::vector<T>& member, const nlohmann::json& parent)
{
    if (!parent.is_object())
        return;
    ReadRecorder::noteKeyRead(key);
    auto it = parent.find(key);
    if (it == parent.end())
        return;
    if (!it->is_array())
        ReadRecorder::noteMistyped(key, *it, "the defaults");
    KeyScope scope(key);
    try
    {
        readObjectList(*it, member);
    }
    catch (...)
    {
        ReadRecorder::noteAbandoned();
    }
}

} // namespace ConfigurationObjects
