#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"

namespace ConfigurationObjects
{

// How a TLS far end is verified.
class Tls : public ConfigurationObjectBase
{
  public:
    Tls() { clear(); }
    // Trap: empties only the elements of the two restriction lists; their
    // "type" and "elementsType" keep their values.
    void clear();

    bool verifyPeers;
    bool allowSelfSignedCertificates;
    // PEM text (one or more certificates) or "@certstore://id", "@file://path", "@path".
    std::vector<std::string> caCertificates;
    StringRestrictionList subjectRestrictions; // stored and copied, evaluated nowhere
    StringRestrictionList issuerRestrictions;  // stored and copied, evaluated nowhere
    std::vector<std::string> crlSerials;
};

// The certificate and private key an endpoint presents, as written (PEM or a
// reference resolved by whoever uses it).
class SecurityCertificate : public ConfigurationObjectBase
{
  public:
    SecurityCertificate() { clear(); }
    void clear();

    std::string certificate;
    std::string key;
};

class StatusUploadConfiguration : public ConfigurationObjectBase
{
  public:
    StatusUploadConfiguration() { clear(); }
    void clear();

    std::string baseUrl;
    int32_t timeoutSecs;
    std::string apiKey;
    Tls tls;
};

// Readers of a value; each resets the object first (Tls as its clear does).
void from_json(const nlohmann::json& json, Tls& settings);
void from_json(const nlohmann::json& json, SecurityCertificate& certificate);
void from_json(const nlohmann::json& json, StatusUploadConfiguration& settings);

// "tls" of the parent, when present; otherwise unchanged.
void readOptionalObject(const nlohmann::json& parent, Tls& settings);
// "statusUpload" of the parent, when present; otherwise unchanged.
void readOptionalObject(const nlohmann::json& parent, StatusUploadConfiguration& settings);
void readOptionalObject(const char* key, SecurityCertificate& member, const nlohmann::json& parent);

} // namespace ConfigurationObjects
