// The certificate store file, opened with a fixed test password.
//
// Input: 1 byte choosing the form, then the bytes:
//   0  the whole file as it lies on disk;
//   1  the whole file, its digest corrected first, so that decryption and
//      what follows it are reached with any body;
//   2  the document's JSON text, which the target encrypts into a well-formed
//      file under the test password, so that the document and every
//      certificate and key in it are read.
// A store that opens answers every lookup of what its listing shows.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "FuzzSupport.h"
#include "config/CertStoreDocument.h"
#include "shared/CertStore.h"
#include "shared/CryptoKeyDerivation.h"
#include "shared/CryptoTransformer.h"
#include "shared/Digester.h"
#include "shared/Utils.h"

namespace
{

using FuzzSupport::check;

constexpr char kPassword[] = "0123456789abcdef";
constexpr char kMagic[] = "Ostrel CertStore";
// The random bytes of every file the target builds: one file key serves all.
constexpr uint8_t kRandom[CertStore::kRandomLength] = {0x3c, 0x11, 0x9e, 0x42, 0x07, 0xd5, 0x68, 0xa1,
                                                       0xf0, 0x2b, 0x84, 0x5d, 0xc6, 0x39, 0x70, 0x1e};

std::vector<uint8_t> fileKey;

void correctDigest(std::vector<uint8_t>& file)
{
    Crypto::Digester digester;
    check(digester.init() && digester.update(file.data(), CertStore::kDigestOffset), "digest set-up failed");
    if (file.size() > CertStore::kHeaderLength)
        check(digester.update(file.data() + CertStore::kHeaderLength, file.size() - CertStore::kHeaderLength),
              "digest failed");
    check(digester.finalize(), "digest failed");
    std::memcpy(file.data() + CertStore::kDigestOffset, digester.getDigest(), CertStore::kDigestLength);
}

std::vector<uint8_t> header()
{
    std::vector<uint8_t> file(CertStore::kHeaderLength, 0);
    std::memcpy(file.data(), kMagic, CertStore::kMagicLength);
    file[CertStore::kVersionOffset] = CertStore::kVersion;
    std::memcpy(file.data() + CertStore::kRandomOffset, kRandom, sizeof(kRandom));
    return file;
}

std::vector<uint8_t> encryptedFile(const std::string& document)
{
    std::vector<uint8_t> file = header();
    std::unique_ptr<Crypto::Transformer> encryptor(Crypto::newEncryptor(Crypto::kCipherAes256Cbc, fileKey.data(), 256));
    check(encryptor->direction() == Crypto::kDirectionEncrypt, "encryptor set-up failed");
    std::vector<uint8_t> body(document.size() + Crypto::kTransformerOutputOverhead);
    const size_t length =
        encryptor->transform(reinterpret_cast<const uint8_t*>(document.data()), document.size(), 0, body.data());
    check(length > 0, "encryption failed");
    file.insert(file.end(), body.begin(), body.begin() + static_cast<long>(length));
    correctDigest(file);
    return file;
}

void lookEverythingUp(CertStore& store)
{
    ConfigurationObjects::CertStoreDescriptor listing;
    check(store.getDescriptor(listing, true), "an open store gave no listing");
    std::set<std::string> seen;
    for (const ConfigurationObjects::CertStoreCertificateElement& element : listing.certificates)
    {
        // Lookups take C texts: an id or tag holding a zero byte is out of their reach.
        if (element.id.find('\0') != std::string::npos)
            continue;
        std::string pem;
        check(store.getCertificatePemById(element.id.c_str(), pem), "a listed certificate cannot be looked up");
        // A lookup answers the first record of an id; later duplicates are not reachable.
        if (seen.insert(element.id).second)
            check(store.getPrivateKeyPemById(element.id.c_str(), pem) && pem.empty() != element.hasPrivateKey,
                  "a listed key cannot be looked up");
        for (const std::string& tag : Utils::splitText(element.tags, " ,;\t", false))
        {
            if (tag.find('\0') != std::string::npos)
                continue;
            std::string id;
            check(store.getCertificateIdByTag(tag.c_str(), id), "a listed tag finds no certificate");
            check(!store.getCertificateIdsByTag(tag.c_str()).empty(), "a listed tag finds no certificates");
        }
    }
}

} // namespace

// The store derives its file key with thousands of PBKDF2 rounds at every
// open, which would hold the target to a few runs a second. The derivation is
// the library's, not the store's, so the target stands in for it and
// remembers every key it derived (one per password and random bytes).
extern "C" int PKCS5_PBKDF2_HMAC_SHA1(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                                      int keylen, unsigned char* out)
{
    using Derive = int (*)(const char*, int, const unsigned char*, int, int, int, unsigned char*);
    static const Derive library = reinterpret_cast<Derive>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC_SHA1"));
    static std::map<std::string, std::string> derived;
    check(library != nullptr, "the library's PBKDF2 cannot be found");
    if (pass == nullptr || salt == nullptr || passlen < 0 || saltlen < 0 || keylen <= 0)
        return library(pass, passlen, salt, saltlen, iter, keylen, out);

    std::string input(pass, static_cast<size_t>(passlen));
    input += '|' + std::string(reinterpret_cast<const char*>(salt), static_cast<size_t>(saltlen)) + '|' +
             std::to_string(iter) + '|' + std::to_string(keylen);
    auto it = derived.find(input);
    if (it == derived.end())
    {
        std::string key(static_cast<size_t>(keylen), '\0');
        if (library(pass, passlen, salt, saltlen, iter, keylen, reinterpret_cast<unsigned char*>(&key[0])) != 1)
            return 0;
        if (derived.size() >= 4096)
            derived.clear();
        it = derived.emplace(std::move(input), std::move(key)).first;
    }
    std::memcpy(out, it->second.data(), it->second.size());
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    unsetenv(CertStore::kBuiltInKeyEnvVar);
    CertStore store;
    const std::string keyText = store.deriveKey(kPassword, kRandom);
    uint8_t* key = nullptr;
    check(Crypto::keyFromHexPassword(keyText.c_str(), &key), "the test file key cannot be derived");
    fileKey.assign(key, key + Crypto::kDerivedKeyLength);
    delete[] key;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::InputReader input(data, size);
    const uint8_t form = input.byte() % 3;
    std::vector<uint8_t> file;
    if (form == 2)
    {
        file = encryptedFile(input.rest());
    }
    else
    {
        file.assign(input.cursor(), input.cursor() + input.remaining());
        if (form == 1)
        {
            if (file.size() < CertStore::kHeaderLength)
                return 0;
            correctDigest(file);
        }
    }

    CertStore store;
    if (store.parse(file.data(), file.size(), kPassword))
    {
        check(store.isValid(), "an opened store is not valid");
        lookEverythingUp(store);
    }
    else
    {
        check(!store.isValid(), "a refused store is valid");
    }
    return 0;
}
