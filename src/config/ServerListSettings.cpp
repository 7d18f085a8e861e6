/*
 * Turns the list-valued parts of a server configuration from JSON into objects, and round-trip
 * behaviours back into JSON. A list reader passes its array to readObjectList; an element reader
 * empties its object first, then fills it key by key. Lookups are reported to ReadRecorder, and a
 * KeyScope stays open while a nested value is being read. The reflector reader insists on its
 * required keys, whereas the other element readers go through the optional or guarded helpers.
 */
#include "config/ServerListSettings.h"

#include <string>

namespace ConfigurationObjects
{

namespace
{

// An enumeration that is not a number (a boolean included) reads as 0.
uint32_t enumOrZero(const char* key, const nlohmann::json& json)
{
    // Noted ahead of both checks, so a missing key, or a parent that is no object, still counts as
    // asked for.
    ReadRecorder::noteKeyRead(key);
    if (!json.is_object())
        return 0;
    auto it = json.find(key);
    if (it == json.end() || !it->is_number())
        return 0;
    return lowBitsOfNumber(*it);
}

// As readOptionalUint32 converts, but a value of another type throws.
uint32_t thresholdOf(const nlohmann::json& behavior)
{
    const nlohmann::json& value = behavior.at("atOrAboveMs");
    // Booleans pass here although enumOrZero turns them away. 302 is the library's own id for a
    // type mismatch, so a caller can catch this like a failed get().
    if (!value.is_number() && !value.is_boolean())
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                 &value);
    return lowBitsOfNumber(value);
}

} // namespace

void CorvaneReflector::clear()
{
    id.clear();
    rx.clear();
    tx.clear();
    multicastInterfaceName.clear();
    additionalTx.clear();
    directionRestriction = reflectBoth;
}

void CorvaneCvRtTimingBehavior::clear()
{
    behavior = rtBehaviorNone;
    atOrAboveMs = 0;
    runCmd.clear();
}

void CorvaneExtendedGroupRestriction::clear()
{
    id.clear();
    restrictions.clear();
}

void NamedIdentity::clear()
{
    name.clear();
    certificate.clear();
}

void from_json(const nlohmann::json& json, CorvaneReflector& reflector)
{
    reflector.clear();
    ReadRecorder::noteKeyRead("id");
    reflector.id = json.at("id").get<std::string>();
    {
        // The key is noted before its scope opens, so it belongs to the reflector and not to "rx"
        // itself.
        ReadRecorder::noteKeyRead("rx");
        KeyScope scope("rx");
        from_json(json.at("rx"), reflector.rx);
    }
    {
        ReadRecorder::noteKeyRead("tx");
        KeyScope scope("tx");
        from_json(json.at("tx"), reflector.tx);
    }
    readOptionalString("multicastInterfaceName", reflector.multicastInterfaceName, json);
    ReadRecorder::noteKeyRead("additionalTx");
    auto it = json.find("additionalTx");
    if (it != json.end())
    {
        // Opened outside the try, so the scope is still open when the handler notes the abandoned
        // value.
        KeyScope scope("additionalTx");
        try
        {
            readObjectList(*it, reflector.additionalTx);
        }
        catch (...)
        {
            // Only this reflector's further destinations are lost.
            ReadRecorder::noteAbandoned();
        }
    }
    reflector.directionRestriction = enumOrZero("directionRestriction", json);
}

void from_json(const nlohmann::json& json, CorvaneCvRtTimingBehavior& behavior)
{
    behavior.clear();
    behavior.behavior = enumOrZero("behavior", json);
    readOptionalUint32("atOrAboveMs", behavior.atOrAboveMs, json, 0);
    readOptionalString("runCmd", behavior.runCmd, json);
}

void from_json(const nlohmann::json& json, CorvaneExtendedGroupRestriction& restriction)
{
    restriction.clear();
    readOptionalString("id", restriction.id, json);
    readGuardedList("restrictions", restriction.restrictions, json);
}

void from_json(const nlohmann::json& json, NamedIdentity& identity)
{
    identity.clear();
    readOptionalString("name", identity.name, json);
    readOptionalObject("certificate", identity.certificate, json);
}

void from_json(const nlohmann::json& json, std::vector<CorvaneReflector>& list)
{
    readObjectList(json, list);
}

void from_json(const nlohmann::json& json, std::vector<CorvaneCvRtTimingBehavior>& list)
{
    readObjectList(json, list);
}

void from_json(const nlohmann::json& json, std::vector<CorvaneExtendedGroupRestriction>& list)
{
    readObjectList(json, list);
}

void from_json(const nlohmann::json& json, std::vector<NamedIdentity>& list)
{
    readObjectList(json, list);
}

void to_json(nlohmann::json& out, const CorvaneCvRtTimingBehavior& behavior)
{
    // Each inner pair starts with a string, which makes the library build an object and not an
    // array. Swapping a finished local in leaves `out` untouched if building it throws.
    nlohmann::json object = {
        {"behavior", behavior.behavior}, {"atOrAboveMs", behavior.atOrAboveMs}, {"runCmd", behavior.runCmd}};
    out.swap(object);
}

bool compareRtBehaviorsDescending(const nlohmann::json& a, const nlohmann::json& b)
{
    // Strictly greater, as a sort needs: 200 goes before 100, and two equal thresholds compare
    // false both ways.
    return thresholdOf(a) > thresholdOf(b);
}

} // namespace ConfigurationObjects
