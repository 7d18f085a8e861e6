/*
 * Turns the JSON text of a certificate store into a CertStore, and resets the store's records. The
 * text is parsed before anything is cleared, so a text that cannot be parsed leaves the previous
 * content in place. After that each member is filled on its own, and one that is missing or of the
 * wrong type stays empty without failing the read.
 */
#include "config/CertStoreDocument.h"

#include <utility>

namespace ConfigurationObjects
{

namespace
{

std::string optionalString(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Drops the records without freeing their parsedCertificate, so the owner has to release those
// before calling this or deserialize. The attached document and the full-output flag stay as they
// are.
void CertStore::clear()
{
    id.clear();
    certificates.clear();
    kvp.clear();
}

bool CertStore::deserialize(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return false;

    nlohmann::json document;
    try
    {
        document = nlohmann::json::parse(text);
    }
    catch (const std::exception&)
    {
        return false;
    }

    clear();
    // Valid JSON that is not an object, such as [] or 5, counts as read and leaves an empty store.
    if (!document.is_object())
        return true;

    auto idIt = document.find("id");
    if (idIt != document.end() && idIt->is_string())
        id = idIt->get<std::string>();

    auto certificatesIt = document.find("certificates");
    if (certificatesIt != document.end() && certificatesIt->is_array())
    {
        std::vector<CertStoreCertificate> list;
        bool complete = true;
        for (const nlohmann::json& element : *certificatesIt)
        {
            if (!element.is_object())
            {
                complete = false;
                break;
            }
            auto elementId = element.find("id");
            auto elementPem = element.find("certificatePem");
            if (elementId == element.end() || !elementId->is_string() || elementPem == element.end() ||
                !elementPem->is_string())
            {
                complete = false;
                break;
            }
            CertStoreCertificate certificate;
            certificate.id = elementId->get<std::string>();
            certificate.certificatePem = elementPem->get<std::string>();
            // A missing or mistyped key or tag text becomes empty and does not reject the
            // certificate.
            certificate.privateKeyPem = optionalString(element, "privateKeyPem");
            certificate.tags = optionalString(element, "tags");
            list.push_back(std::move(certificate));
        }
        if (complete)
            certificates.swap(list);
    }

    auto kvpIt = document.find("kvp");
    if (kvpIt != document.end() && kvpIt->is_array())
    {
        for (const nlohmann::json& element : *kvpIt)
        {
            // Every element yields a pair, even a bad one: [1, {"key":"a"}] gives two, one wholly
            // empty and one with key "a" and no value.
            KvPair pair;
            if (element.is_object())
            {
                pair.key = optionalString(element, "key");
                pair.value = optionalString(element, "value");
            }
            kvp.push_back(std::move(pair));
        }
    }
    return true;
}

void CertStoreDescriptor::clear()
{
    id.clear();
    fileName.clear();
    version = 0;
    reserved = 0;
    certificates.clear();
    kvp.clear();
}

} // namespace ConfigurationObjects
