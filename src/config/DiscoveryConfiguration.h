#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TlsSettings.h"

namespace ConfigurationObjects
{

// "advertising" inside "ssdp" and "sap": own adverts of groups.
class Advertising : public ConfigurationObjectBase
{
  public:
    Advertising() { clear(); }
    void clear();

    bool enabled;
    int32_t intervalMs;
    bool alwaysAdvertise;
};

// "pelorin": interrogation of Pelorin devices over HTTPS.
class DiscoveryPelorin : public ConfigurationObjectBase
{
  public:
    DiscoveryPelorin() { clear(); }
    void clear();

    bool enabled;
    std::string interfaceName;
    SecurityCertificate security;
    Tls tls;
};

// "ssdp".
class DiscoverySsdp : public ConfigurationObjectBase
{
  public:
    DiscoverySsdp() { clear(); }
    void clear();

    bool enabled;
    std::string interfaceName;
    NetworkAddress address;
    std::vector<std::string> searchTerms;
    int32_t ageTimeoutMs;
    Advertising advertising;
};

// "sap".
class DiscoverySap : public ConfigurationObjectBase
{
  public:
    DiscoverySap() { clear(); }
    void clear();

    bool enabled;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs;
    Advertising advertising;
    // Fed to the digest of every advert before its lines; nodes that are to
    // understand each other must share it.
    std::string sharedDigestText;
};

// "cistech".
class DiscoveryCistech : public ConfigurationObjectBase
{
  public:
    DiscoveryCistech() { clear(); }
    void clear();

    bool enabled;
    std::string interfaceName;
    NetworkAddress address; // no substitute for an empty address or port
    int32_t ageTimeoutMs;
};

// "trellisware".
class DiscoveryTrellisware : public ConfigurationObjectBase
{
  public:
    DiscoveryTrellisware() { clear(); }
    void clear();

    bool enabled;
    SecurityCertificate security;
};

// "discovery" of the server configuration.
class DiscoveryConfiguration : public ConfigurationObjectBase
{
  public:
    DiscoveryConfiguration() { clear(); }
    void clear();

    DiscoveryPelorin pelorin;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;
};

// Substitutes applied when "ssdp" / "sap" is present and its address is empty
// or its port not above 0.
constexpr const char* kDefaultSsdpAddress = "255.255.255.255";
constexpr int32_t kDefaultSsdpPort = 1900;
constexpr const char* kDefaultSapAddress = "224.2.127.254";
constexpr int32_t kDefaultSapPort = 9875;
// The built-in value of "sap" "sharedDigestText".
constexpr const char* kDefaultSapSharedDigestText = "{3E7B9A41-6C2D-4F85-B0E9-1D5A8C7F2B63}";

void from_json(const nlohmann::json& json, Advertising& advertising);
void from_json(const nlohmann::json& json, DiscoveryPelorin& pelorin);
void from_json(const nlohmann::json& json, DiscoverySsdp& ssdp);
void from_json(const nlohmann::json& json, DiscoverySap& sap);
void from_json(const nlohmann::json& json, DiscoveryCistech& cistech);
void from_json(const nlohmann::json& json, DiscoveryTrellisware& trellisware);
// Returns the whole object to its defaults, then reads each method present,
// each on its own: a method of the wrong JSON type keeps its defaults and the
// others are still read.
void from_json(const nlohmann::json& json, DiscoveryConfiguration& discovery);

} // namespace ConfigurationObjects
