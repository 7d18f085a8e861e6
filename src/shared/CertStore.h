#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/CertStoreDocument.h"

// The encrypted certificate store: one file holding identity certificates
// with their private keys, trusted CA certificates and key/value pairs.
//
// File layout (all offsets from the start of the file):
//   0  16  magic "Ostrel CertStore"
//  16  16  reserved, zero
//  32   1  format version, 1
//  33   1  reserved, zero (shown by the listing)
//  34  16  reserved, zero
//  50  16  random bytes, new with every save; part of the file key
//  66  32  SHA-256 of bytes 0..65 followed by bytes 98..end
//  98   -  16-byte IV, then AES-256-CBC (PKCS#7) of the document's JSON text
//
// Every operation takes _lock, which is recursive: resolving a certificate
// text during parse may call back into the store's lookups on the same
// thread (they then find the store invalid and fail).
class CertStore
{
  public:
    static constexpr size_t kHeaderLength = 98;
    static constexpr size_t kMagicLength = 16;
    static constexpr size_t kVersionOffset = 32;
    static constexpr size_t kReservedByteOffset = 33;
    static constexpr size_t kRandomOffset = 50;
    static constexpr size_t kRandomLength = 16;
    static constexpr size_t kDigestOffset = 66;
    static constexpr size_t kDigestLength = 32;
    static constexpr uint8_t kVersion = 1;
    // load refuses a larger file before reading it: a store holds a few
    // certificates, and the whole file is held in memory (twice, decrypted).
    static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

    // Replaces the built-in key material when set and not empty: 128 hex
    // digits (64 bytes). Its default is the built-in value, so stores written
    // with the default open without it.
    static constexpr const char* kBuiltInKeyEnvVar = "OSTREL_CERTSTORE_KEY";

    CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;
    virtual ~CertStore();

    bool load(const char* path, const char* password);
    bool parse(const unsigned char* bytes, size_t size, const char* password);
    // Writes the whole store with a fresh header, random bytes and IV to a
    // temporary file beside it, then renames that over the store: a failed
    // save leaves the previous file as it was.
    bool save();
    bool create(const char* path, const char* password);
    void close();

    // The hex text from which the file key is derived: the built-in key
    // material (after its byte exchange), the password text as given, the
    // random header bytes. "" when the key material setting is unusable.
    std::string deriveKey(const char* password, const unsigned char* random16);

    bool isValid();

    // Lookups.
    bool getCertificatePemById(const char* id, std::string& pem);
    bool getPrivateKeyPemById(const char* id, std::string& pem);
    bool getCertificateIdByTag(const char* tag, std::string& id);
    std::vector<std::string> getCertificateIdsByTag(const char* tag);
    std::set<std::string> getCertificateIdsByTags(const std::vector<std::string>& tags);

    // Editing; each edit saves the whole store.
    bool putCertificate(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags);
    bool importPkcs12(const char* id, const void* bytes, size_t size, const char* password, const char* tags);
    bool setCertificateTags(const char* id, const char* tags);
    bool deleteCertificate(const char* id);
    // Changes or removes an existing pair; never adds one. Does not save.
    bool setKvp(const char* key, const char* value);
    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem);

  private:
    void closeLocked();
    bool saveLocked();
    bool writeFileLocked(const std::vector<uint8_t>& bytes);
    ConfigurationObjects::CertStoreCertificate* findById(const char* id);
    // Copies one PEM member of the certificate with that id; false when none.
    bool copyPemById(const char* id, std::string ConfigurationObjects::CertStoreCertificate::*member, std::string& pem);

    // _lock protects the following state.
    std::recursive_mutex _lock;
    ConfigurationObjects::CertStore _document;
    std::string _path;
    std::string _password;
    bool _valid = false;
    uint8_t _header[kHeaderLength];
};
