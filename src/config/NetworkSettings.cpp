/*
 * Gives address, restriction, impairment and capture settings their defaults and reads them from
 * JSON. Readers of one value drop the old contents first, keyed readers go through
 * readKeyedObject, and list readers hand over to readObjectList. A keyed read changes nothing when
 * the key is absent, so the owning object has to be reset before it.
 */
#include "config/NetworkSettings.h"

#include <utility>

namespace ConfigurationObjects
{

namespace
{
constexpr uint32_t kDefaultCaptureMaxMb = 10;

// Applies `read` to parent[key] when the parent is an object holding the key.
template <typename T> void readKeyedObject(const char* key, T& member, const nlohmann::json& parent)
{
    if (!parent.is_object())
        return;
    ReadRecorder::noteKeyRead(key);
    auto it = parent.find(key);
    if (it == parent.end())
        return;
    KeyScope scope(key);
    // The value's type is not checked: null or a number still reaches from_json, which resets the
    // member, whereas an absent key leaves it alone.
    from_json(*it, member);
}
} // namespace

bool isSupportedRestrictionListKind(int32_t kind)
{
    // Undefined passes too, so true does not mean that a restriction is in force; 3 or -1 gives
    // false.
    return kind == kindUndefined || kind == kindWhitelist || kind == kindBlacklist;
}

void NetworkAddress::clear()
{
    address.clear();
    port = 0;
}

void NetworkAddressRxTx::clear()
{
    rx.clear();
    tx.clear();
}

void NetworkAddressRestrictionList::clear()
{
    type = kindUndefined;
    elements.clear();
}

// Being noexcept lets a growing std::vector move these lists instead of copying their strings; it
// also means that a throw while copying the base ends the program.
StringRestrictionList::StringRestrictionList(StringRestrictionList&& other) noexcept
    : ConfigurationObjectBase(other), type(other.type), elementsType(other.elementsType),
      elements(std::move(other.elements))
{
    // The source keeps its type and elementsType, so a moved-from whitelist allows nothing until
    // it is filled again.
    other.elements.clear();
}

void StringRestrictionList::clear()
{
    type = kindUndefined;
    elementsType = 0;
    elements.clear();
}

void TransportImpairment::clear()
{
    jitterMs = 0;
    lossPercentage = 0;
    errorPercentage = 0;
}

void PacketCapturer::clear()
{
    enabled = false;
    maxMb = kDefaultCaptureMaxMb;
    filePrefix.clear();
}

void from_json(const nlohmann::json& json, NetworkAddress& address)
{
    address.clear();
    readOptionalString("address", address.address, json);
    readOptionalInt32("port", address.port, json, 0);
}

void from_json(const nlohmann::json& json, NetworkAddressRxTx& pair)
{
    // Needed because an absent "rx" or "tx" is left untouched: a document with "tx" alone must not
    // keep an older rx.
    pair.clear();
    readOptionalObject("rx", pair.rx, json);
    readOptionalObject("tx", pair.tx, json);
}

void from_json(const nlohmann::json& json, StringRestrictionList& list)
{
    // Only the elements are emptied here; type and elementsType rely on the defaults of 0 passed
    // to their reads.
    list.elements.clear();
    readOptionalEnum("type", list.type, json, kindUndefined);
    readOptionalEnum("elementsType", list.elementsType, json, 0);
    readOptionalStringList("elements", list.elements, json);
}

void from_json(const nlohmann::json& json, TransportImpairment& impairment)
{
    impairment.clear();
    readOptionalInt32("jitterMs", impairment.jitterMs, json, 0);
    readOptionalInt32("lossPercentage", impairment.lossPercentage, json, 0);
    readOptionalInt32("errorPercentage", impairment.errorPercentage, json, 0);
}

void from_json(const nlohmann::json& json, PacketCapturer& capturer)
{
    capturer.clear();
    readOptionalBool("enabled", capturer.enabled, json, false);
    readOptionalUint32("maxMb", capturer.maxMb, json, kDefaultCaptureMaxMb);
    readOptionalString("filePrefix", capturer.filePrefix, json, std::string());
}

void from_json(const nlohmann::json& json, NetworkAddressRestrictionList& list)
{
    list.clear();
    readOptionalEnum("type", list.type, json, kindUndefined);
    if (!json.is_object())
        return;
    ReadRecorder::noteKeyRead("elements");
    auto it = json.find("elements");
    if (it == json.end())
        return;
    KeyScope scope("elements");
    // The type read above stands when the elements fail: {"type": 1, "elements": "x"} gives an
    // empty whitelist, which allows nothing.
    try
    {
        readObjectList(*it, list.elements);
    }
    catch (...)
    {
        // Elements in the wrong form leave the list empty.
        ReadRecorder::noteAbandoned();
    }
}

void from_json(const nlohmann::json& json, std::vector<NetworkAddressRxTx>& list)
{
    // Left uncaught here, unlike in the restriction list's reader above, so the caller has to
    // contain a type error.
    readObjectList(json, list);
}

void from_json(const nlohmann::json& json, std::vector<NetworkAddress>& list)
{
    readObjectList(json, list);
}

void from_json(const nlohmann::json& json, std::vector<StringRestrictionList>& list)
{
    readObjectList(json, list);
}

void readOptionalObject(const char* key, NetworkAddress& member, const nlohmann::json& parent)
{
    // This overload and the three below differ only in the member's type, which selects the
    // from_json that readKeyedObject calls.
    readKeyedObject(key, member, parent);
}

void readOptionalObject(const char* key, StringRestrictionList& member, const nlohmann::json& parent)
{
    readKeyedObject(key, member, parent);
}

void readOptionalObject(const char* key, TransportImpairment& member, const nlohmann::json& parent)
{
    readKeyedObject(key, member, parent);
}

void readOptionalObject(const char* key, PacketCapturer& member, const nlohmann::json& parent)
{
    readKeyedObject(key, member, parent);
}

} // namespace ConfigurationObjects
