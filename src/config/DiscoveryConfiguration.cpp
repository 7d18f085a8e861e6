/*
 * Gives the discovery settings their defaults and reads the methods held in the "discovery"
 * object. A load resets the whole object, then passes each method through readMethod, which skips
 * a value that is not an object and catches what the method's reader throws, so one method cannot
 * stop the next. SSDP and SAP fill gaps in their address after reading it, so a method that is
 * present but sparse ends up different from one that is absent.
 */
#include "config/DiscoveryConfiguration.h"

namespace ConfigurationObjects
{

namespace
{
constexpr int32_t kDefaultAgeTimeoutMs = 30000;
constexpr int32_t kDefaultAdvertisingIntervalMs = 20000;

void substituteAddress(NetworkAddress& address, const char* defaultAddress, int32_t defaultPort)
{
    if (address.address.empty())
        address.address = defaultAddress;
    if (address.port <= 0)
        address.port = defaultPort;
}

// A method given as anything but an object keeps the defaults the whole
// discovery reset gave it: no substitute addresses either.
template <typename T> void readMethod(const char* key, T& method, const nlohmann::json& discovery)
{
    if (!discovery.is_object())
        return;
    ReadRecorder::noteKeyRead(key);
    auto it = discovery.find(key);
    if (it == discovery.end() || !it->is_object())
        return;
    // Declared outside the try so that it is still in force when the handler records the abandoned
    // read.
    KeyScope scope(key);
    try
    {
        from_json(*it, method);
    }
    catch (...)
    {
        // Nothing is rolled back: members read before the throw keep their new values.
        ReadRecorder::noteAbandoned();
    }
}
} // namespace

void Advertising::clear()
{
    enabled = false;
    intervalMs = kDefaultAdvertisingIntervalMs;
    alwaysAdvertise = false;
}

void DiscoveryPelorin::clear()
{
    enabled = false;
    interfaceName.clear();
    security.clear();
    // Tls::clear() can keep part of what was loaded, so a complete reset takes a new object, as
    // CorvaneServer::clear() assigns for its discovery member.
    tls.clear();
}

void DiscoverySsdp::clear()
{
    enabled = false;
    interfaceName.clear();
    address.clear();
    searchTerms.clear();
    ageTimeoutMs = kDefaultAgeTimeoutMs;
    advertising.clear();
}

void DiscoverySap::clear()
{
    enabled = false;
    interfaceName.clear();
    address.clear();
    ageTimeoutMs = kDefaultAgeTimeoutMs;
    advertising.clear();
    // With a built-in text as the default, nodes that all leave the key out still share the same
    // one.
    sharedDigestText = kDefaultSapSharedDigestText;
}

void DiscoveryCistech::clear()
{
    enabled = false;
    interfaceName.clear();
    address.clear();
    ageTimeoutMs = kDefaultAgeTimeoutMs;
}

void DiscoveryTrellisware::clear()
{
    enabled = false;
    security.clear();
}

void DiscoveryConfiguration::clear()
{
    pelorin.clear();
    ssdp.clear();
    sap.clear();
    cistech.clear();
    trellisware.clear();
}

void from_json(const nlohmann::json& json, Advertising& advertising)
{
    advertising.clear();
    readOptionalBool("enabled", advertising.enabled, json, false);
    readOptionalInt32("intervalMs", advertising.intervalMs, json, kDefaultAdvertisingIntervalMs);
    readOptionalBool("alwaysAdvertise", advertising.alwaysAdvertise, json, false);
}

void from_json(const nlohmann::json& json, DiscoveryPelorin& pelorin)
{
    pelorin.clear();
    readOptionalBool("enabled", pelorin.enabled, json, false);
    readOptionalObject(json, pelorin.tls);
    readOptionalObject("security", pelorin.security, json);
    readOptionalString("interfaceName", pelorin.interfaceName, json, std::string());
}

void from_json(const nlohmann::json& json, DiscoverySsdp& ssdp)
{
    ssdp.clear();
    readOptionalBool("enabled", ssdp.enabled, json, false);
    readOptionalString("interfaceName", ssdp.interfaceName, json);
    readOptionalObject("address", ssdp.address, json);
    substituteAddress(ssdp.address, kDefaultSsdpAddress, kDefaultSsdpPort);
    readOptionalStringList("searchTerms", ssdp.searchTerms, json);
    readOptionalInt32("ageTimeoutMs", ssdp.ageTimeoutMs, json, kDefaultAgeTimeoutMs);
    readGuardedObject("advertising", ssdp.advertising, json);
}

void from_json(const nlohmann::json& json, DiscoverySap& sap)
{
    sap.clear();
    readOptionalBool("enabled", sap.enabled, json, false);
    readOptionalString("interfaceName", sap.interfaceName, json);
    readOptionalObject("address", sap.address, json);
    // The same gap filling with SAP's own values: a given address with port 0 gets 9875.
    substituteAddress(sap.address, kDefaultSapAddress, kDefaultSapPort);
    readOptionalInt32("ageTimeoutMs", sap.ageTimeoutMs, json, kDefaultAgeTimeoutMs);
    readGuardedObject("advertising", sap.advertising, json);
    readOptionalString("sharedDigestText", sap.sharedDigestText, json, std::string(kDefaultSapSharedDigestText));
}

void from_json(const nlohmann::json& json, DiscoveryCistech& cistech)
{
    cistech.clear();
    readOptionalBool("enabled", cistech.enabled, json, false);
    readOptionalString("interfaceName", cistech.interfaceName, json);
    // Kept as read: {"enabled": true} turns the method on with an empty address and port 0, which
    // the consumer has to handle.
    readOptionalObject("address", cistech.address, json);
    readOptionalInt32("ageTimeoutMs", cistech.ageTimeoutMs, json, kDefaultAgeTimeoutMs);
}

void from_json(const nlohmann::json& json, DiscoveryTrellisware& trellisware)
{
    trellisware.clear();
    readOptionalBool("enabled", trellisware.enabled, json, false);
    readOptionalObject("security", trellisware.security, json);
}

void from_json(const nlohmann::json& json, DiscoveryConfiguration& discovery)
{
    // Covers the methods missing from the document, since readMethod returns without touching
    // them.
    discovery.clear();
    readMethod("pelorin", discovery.pelorin, json);
    readMethod("ssdp", discovery.ssdp, json);
    readMethod("sap", discovery.sap, json);
    readMethod("cistech", discovery.cistech, json);
    readMethod("trellisware", discovery.trellisware, json);
}

} // namespace ConfigurationObjects
