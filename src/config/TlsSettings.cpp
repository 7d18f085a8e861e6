/*
 * Reads the TLS, certificate and status-upload settings from JSON. The from_json functions take
 * the value itself and reset the object before reading, while the readOptionalObject functions
 * take the parent, look the key up and pass on what they find. An absent key therefore leaves the
 * object as it was, but a key that is present resets it, whatever its value.
 */
#include "config/TlsSettings.h"

namespace ConfigurationObjects
{

namespace
{
// Shared by clear() and the reader, so a new object and a document without the key agree.
constexpr bool kDefaultVerifyPeers = true;
constexpr int32_t kDefaultUploadTimeoutSecs = 3;
} // namespace

void Tls::clear()
{
    verifyPeers = kDefaultVerifyPeers;
    allowSelfSignedCertificates = false;
    caCertificates.clear();
    subjectRestrictions.elements.clear();
    issuerRestrictions.elements.clear();
    crlSerials.clear();
}

void SecurityCertificate::clear()
{
    certificate.clear();
    key.clear();
}

void StatusUploadConfiguration::clear()
{
    baseUrl.clear();
    timeoutSecs = kDefaultUploadTimeoutSecs;
    apiKey.clear();
    tls.clear();
}

void from_json(const nlohmann::json& json, Tls& settings)
{
    settings.clear();
    readOptionalBool("verifyPeers", settings.verifyPeers, json, kDefaultVerifyPeers);
    readOptionalBool("allowSelfSignedCertificates", settings.allowSelfSignedCertificates, json, false);
    readOptionalStringList("caCertificates", settings.caCertificates, json);
    readOptionalObject("subjectRestrictions", settings.subjectRestrictions, json);
    readOptionalObject("issuerRestrictions", settings.issuerRestrictions, json);
    readOptionalStringList("crlSerials", settings.crlSerials, json);
}

void from_json(const nlohmann::json& json, SecurityCertificate& certificate)
{
    certificate.clear();
    readOptionalString("certificate", certificate.certificate, json, std::string());
    readOptionalString("key", certificate.key, json, std::string());
}

void from_json(const nlohmann::json& json, StatusUploadConfiguration& settings)
{
    settings.clear();
    readOptionalString("baseUrl", settings.baseUrl, json);
    readOptionalInt32("timeoutSecs", settings.timeoutSecs, json, kDefaultUploadTimeoutSecs);
    readOptionalString("apiKey", settings.apiKey, json);
    // Passes the whole section, because this overload looks up "tls" itself. Without that key the
    // defaults set by clear() above remain.
    readOptionalObject(json, settings.tls);
}

void readOptionalObject(const nlohmann::json& parent, Tls& settings)
{
    if (!parent.is_object())
        return;
    // Noted before the lookup, so an absent "tls" is recorded as well.
    ReadRecorder::noteKeyRead("tls");
    auto it = parent.find("tls");
    if (it == parent.end())
        return;
    KeyScope scope("tls");
    from_json(*it, settings);
}

void readOptionalObject(const nlohmann::json& parent, StatusUploadConfiguration& settings)
{
    if (!parent.is_object())
        return;
    ReadRecorder::noteKeyRead("statusUpload");
    auto it = parent.find("statusUpload");
    if (it == parent.end())
        return;
    KeyScope scope("statusUpload");
    from_json(*it, settings);
}

// The key is a parameter because several sections hold a certificate. The object found has a
// "certificate" key of its own for the text, so that name can occur at two levels.
void readOptionalObject(const char* key, SecurityCertificate& member, const nlohmann::json& parent)
{
    if (!parent.is_object())
        return;
    ReadRecorder::noteKeyRead(key);
    auto it = parent.find(key);
    if (it == parent.end())
        return;
    KeyScope scope(key);
    from_json(*it, member);
}

} // namespace ConfigurationObjects
