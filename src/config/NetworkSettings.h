#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{

// "type" of both restriction lists.
enum RestrictionListKind : int32_t
{
    kindUndefined = 0, // no restriction; elements with this type are a configuration error
    kindWhitelist = 1, // only what matches is allowed; empty allows nothing
    kindBlacklist = 2  // what matches is denied; empty denies nothing
};

// Every other value, negative ones included, is unsupported: start-up checks
// refuse it rather than guess.
bool isSupportedRestrictionListKind(int32_t kind);

// "elementsType": the far end's certificate attribute the elements are matched
// against. Any other value (0 among them) matches nothing.
enum RestrictionMatchAttribute : int32_t
{
    matchOidSubjectElement = 2,
    matchSerial = 3,
    matchFingerprint = 4,
    matchSubject = 5,
    matchIssuer = 6
};

// Subject element named by matchOidSubjectElement: an identifier under the
// product's own private-enterprise arc.
constexpr const char* kPrivateEnterpriseSubjectOid = "1.3.6.1.4.1.58392.1.1";

class NetworkAddress : public ConfigurationObjectBase
{
  public:
    NetworkAddress() { clear(); }
    void clear();

    std::string address;
    // Not validated: consumers decide what 0, negative or >65535 mean.
    int32_t port;
};

class NetworkAddressRxTx : public ConfigurationObjectBase
{
  public:
    NetworkAddressRxTx() { clear(); }
    void clear();

    NetworkAddress rx;
    NetworkAddress tx;
};

class NetworkAddressRestrictionList : public ConfigurationObjectBase
{
  public:
    NetworkAddressRestrictionList() { clear(); }
    void clear();

    int32_t type; // RestrictionListKind
    std::vector<NetworkAddressRxTx> elements;
};

class StringRestrictionList : public ConfigurationObjectBase
{
  public:
    StringRestrictionList() { clear(); }
    StringRestrictionList(const StringRestrictionList& other) = default;
    // Takes over the elements; the base part is copied.
    StringRestrictionList(StringRestrictionList&& other) noexcept;
    StringRestrictionList& operator=(const StringRestrictionList& other) = default;
    StringRestrictionList& operator=(StringRestrictionList&& other) = default;
    ~StringRestrictionList() override = default;

    void clear();

    int32_t type;         // RestrictionListKind
    int32_t elementsType; // RestrictionMatchAttribute
    std::vector<std::string> elements;
};

class TransportImpairment : public ConfigurationObjectBase
{
  public:
    TransportImpairment() { clear(); }
    void clear();

    int32_t jitterMs;
    int32_t lossPercentage;
    int32_t errorPercentage;
};

class PacketCapturer : public ConfigurationObjectBase
{
  public:
    PacketCapturer() { clear(); }
    void clear();

    bool enabled;
    uint32_t maxMb;
    std::string filePrefix;
};

// Readers of a value: each resets the object first, so a value that is not an
// object leaves defaults.
void from_json(const nlohmann::json& json, NetworkAddress& address);
void from_json(const nlohmann::json& json, NetworkAddressRxTx& pair);
// Empties the elements before reading; elements of the wrong kind leave none.
void from_json(const nlohmann::json& json, StringRestrictionList& list);
void from_json(const nlohmann::json& json, TransportImpairment& impairment);
void from_json(const nlohmann::json& json, PacketCapturer& capturer);
// "multicastRestrictions": type 0 and no elements, then "type", then "elements"
// when present; elements that are not an array leave the list empty. Never throws.
void from_json(const nlohmann::json& json, NetworkAddressRestrictionList& list);

// List readers: throw the type error when `json` is not an array.
void from_json(const nlohmann::json& json, std::vector<NetworkAddressRxTx>& list);
void from_json(const nlohmann::json& json, std::vector<NetworkAddress>& list);
void from_json(const nlohmann::json& json, std::vector<StringRestrictionList>& list);

// Read the member from parent[key] when the parent is an object holding the
// key; otherwise the member is left unchanged.
void readOptionalObject(const char* key, NetworkAddress& member, const nlohmann::json& parent);
void readOptionalObject(const char* key, StringRestrictionList& member, const nlohmann::json& parent);
void readOptionalObject(const char* key, TransportImpairment& member, const nlohmann::json& parent);
void readOptionalObject(const char* key, PacketCapturer& member, const nlohmann::json& parent);

} // namespace ConfigurationObjects
