#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

typedef struct x509_st X509;

namespace ConfigurationObjects
{

class KvPair : public ConfigurationObjectBase
{
  public:
    std::string key;
    std::string value;
};

// One certificate of the store's document.
class CertStoreCertificate : public ConfigurationObjectBase
{
  public:
    std::string id;
    std::string certificatePem;
    std::string privateKeyPem; // empty when the store holds no key for it
    std::string tags;          // any number of tags separated by " ,;\t"

    // The certificate parsed when the store loaded or put it. Owned by the
    // store, which frees it on close, replace and delete; copies of a record
    // share it and destroying a record does not free it.
    X509* parsedCertificate = nullptr;
};

// The certificate store's document: what its file's encrypted JSON holds.
class CertStore : public ConfigurationObjectBase
{
  public:
    CertStore() { clear(); }

    void clear();

    // Reads a document from its JSON text; false only for a null or empty
    // text or a JSON syntax error. A "certificates" array with any element
    // lacking a string "id" or "certificatePem" leaves the list empty.
    bool deserialize(const char* text);

    std::string id;
    std::vector<CertStoreCertificate> certificates;
    std::vector<KvPair> kvp;
};

// One certificate as the store's listing shows it.
class CertStoreCertificateElement : public ConfigurationObjectBase
{
  public:
    std::string id;
    bool hasPrivateKey = false;
    std::string certificatePem; // only when the listing was asked for it
    std::string tags;
};

// The listing of a whole store.
class CertStoreDescriptor : public ConfigurationObjectBase
{
  public:
    CertStoreDescriptor() { clear(); }

    void clear();

    std::string id;
    std::string fileName;
    uint32_t version;
    uint32_t reserved; // header byte 33, zero in every file this program writes
    std::vector<CertStoreCertificateElement> certificates;
    std::vector<KvPair> kvp;
};

} // namespace ConfigurationObjects
