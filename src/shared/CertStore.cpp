/*
 * Keeps certificates, private keys and key/value pairs in memory and stores them as one file: a
 * 98-byte header followed by the encrypted JSON document. load reads the file and parse checks,
 * decrypts and deserialises it; the certificate changes run the reverse path through saveLocked,
 * which rewrites the whole file. A recursive mutex guards the document, so public methods can call
 * one another while holding it. Content is served only while the store is valid, which takes a
 * successful parse or a create. Methods whose names end in Locked expect the caller to hold the
 * mutex.
 */
#include "shared/CertStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "shared/ByteArray.h"
#include "shared/Certificates.h"
#include "shared/CryptoBasics.h"
#include "shared/CryptoKeyDerivation.h"
#include "shared/CryptoTransformer.h"
#include "shared/Digester.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "CertStore";
// The array has a terminating zero that is not part of the file format, hence the minus 1 below
// and the use of kMagicLength when copying and comparing.
constexpr char kMagic[] = "Ostrel CertStore";
static_assert(sizeof(kMagic) - 1 == CertStore::kMagicLength, "the magic text fills its 16 bytes");

// Default of the store's built-in key material: 64 bytes as 128 lower-case
// hex digits. Every store written with the default needs exactly this value
// (and the exchange below) to open: never change it.
constexpr char kDefaultBuiltInKeyHex[] = "12126ca0fee7a2dfe738f3277ba4efa9b3581a2450176c65304485f157a87a56"
                                         "cc3ff8d141ade28ec8c3efa47bd16003eca0453cf64e60d3f749b40b0f77b7eb";
constexpr size_t kBuiltInKeyLength = 64;
static_assert(sizeof(kDefaultBuiltInKeyHex) - 1 == 2 * kBuiltInKeyLength, "64 bytes of key material");

// The two bytes of the key material exchanged before use, whatever its source.
constexpr size_t kExchangedKeyByteA = 7;
constexpr size_t kExchangedKeyByteB = 41;

const char* const kStoreTagDelimiters = " ,;\t";

// Compares whole pieces of the tag list, case-sensitively: the tag "tls" is not found in "tls2". A
// null tag matches nothing.
bool carriesTag(const std::string& tags, const char* tag)
{
    if (tag == nullptr)
        return false;
    for (const std::string& piece : Utils::splitText(tags, kStoreTagDelimiters, false))
        if (piece == tag)
            return true;
    return false;
}

// Clearing the pointer keeps a later release of the same entry from freeing the certificate twice.
void releaseParsed(ConfigurationObjects::CertStoreCertificate& certificate)
{
    Crypto::freeCertificate(certificate.parsedCertificate);
    certificate.parsedCertificate = nullptr;
}

// Compact JSON with every object's keys in alphabetical order (the library's
// object type is ordered). Throws when a text is not valid UTF-8.
std::string documentText(const ConfigurationObjects::CertStore& document)
{
    nlohmann::json certificates = nlohmann::json::array();
    for (const ConfigurationObjects::CertStoreCertificate& certificate : document.certificates)
    {
        // The parsed certificate is left out, because parse rebuilds it from the PEM text.
        certificates.push_back({{"id", certificate.id},
                                {"certificatePem", certificate.certificatePem},
                                {"privateKeyPem", certificate.privateKeyPem},
                                {"tags", certificate.tags}});
    }
    nlohmann::json kvp = nlohmann::json::array();
    // The JSON library turns a braced list of pairs that start with a string into an object, so
    // each entry becomes an object with "key" and "value".
    for (const ConfigurationObjects::KvPair& pair : document.kvp)
        kvp.push_back({{"key", pair.key}, {"value", pair.value}});
    nlohmann::json root = {{"id", document.id}, {"certificates", std::move(certificates)}, {"kvp", std::move(kvp)}};
    return root.dump();
}

// The SHA-256 over bytes 0..65 and 98..end of a whole file image.
bool digestFile(const uint8_t* bytes, size_t size, uint8_t* digestOut)
{
    Crypto::Digester digester;
    if (!digester.init())
    {
        CV_LOGE(kTag, "Cannot create digestor");
        return false;
    }
    // The digest field itself, bytes 66 to 97, is skipped since it cannot cover its own value.
    // size must be at least the header length.
    if (!digester.update(bytes, CertStore::kDigestOffset))
    {
        CV_LOGE(kTag, "Cannot digest chunk 1");
        return false;
    }
    // A file that is just a header has no second chunk.
    if (size > CertStore::kHeaderLength &&
        !digester.update(bytes + CertStore::kHeaderLength, size - CertStore::kHeaderLength))
    {
        CV_LOGE(kTag, "Cannot digest chunk 2");
        return false;
    }
    if (!digester.finalize() || digester.getDigestSize() != static_cast<int>(CertStore::kDigestLength))
    {
        CV_LOGE(kTag, "Digest failure");
        return false;
    }
    // Written last, and into a range the digest does not cover, so digestOut may point into the
    // same image, as saveLocked does.
    memcpy(digestOut, digester.getDigest(), CertStore::kDigestLength);
    return true;
}

// Holds the derived file key and wipes it.
struct FileKey
{
    ~FileKey()
    {
        // The cleanse goes through OpenSSL because a plain memset just before a delete may be
        // optimised away.
        if (key != nullptr)
            OPENSSL_cleanse(key, Crypto::kDerivedKeyLength);
        delete[] key;
    }
    uint8_t* key = nullptr;
};

} // namespace

CertStore::CertStore()
{
    memset(_header, 0, sizeof(_header));
}

// The password outlives close, so it is wiped separately here.
CertStore::~CertStore()
{
    close();
    Crypto::wipeText(_password);
}

bool CertStore::isValid()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _valid;
}

void CertStore::close()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    closeLocked();
}

// Needs _lock held. Parsed certificates are released before the entries that point to them are
// cleared. The path and the password stay as they are.
void CertStore::closeLocked()
{
    for (ConfigurationObjects::CertStoreCertificate& certificate : _document.certificates)
        releaseParsed(certificate);
    _document.clear();
    _valid = false;
}

// Builds the text from which the file key is derived, not the key itself: 128 hex digits of key
// material, then the password, then the random bytes in hex. parse and saveLocked both come
// through here, so any change to the order or the format makes existing files unreadable. The text
// is secret and the callers wipe it after use. An unusable environment value gives an empty text.
std::string CertStore::deriveKey(const char* password, const unsigned char* random16)
{
    // The key material comes from OSTREL_CERTSTORE_KEY when that is set and
    // not empty; its value is never logged.
    std::string material = Utils::getEnvVarOrDefault(kBuiltInKeyEnvVar, "");
    if (material.empty())
        material = kDefaultBuiltInKeyHex;

    uint8_t bytes[kBuiltInKeyLength];
    // Both tests are needed: the length limits what can be written to the 64-byte array, and the
    // conversion count shows that the digits were really hex.
    if (material.size() != 2 * kBuiltInKeyLength ||
        Utils::hexToBytes(material.c_str(), material.size(), bytes) != kBuiltInKeyLength)
    {
        Crypto::wipeText(material);
        CV_LOGE(kTag, "%s must hold %d hex digits", kBuiltInKeyEnvVar, static_cast<int>(2 * kBuiltInKeyLength));
        return std::string();
    }
    Crypto::wipeText(material);
    // Applied to the environment value and to the default alike, so a given key setting leads to
    // the same text when saving and when loading.
    std::swap(bytes[kExchangedKeyByteA], bytes[kExchangedKeyByteB]);

    std::string text = Utils::bytesToHex(bytes, sizeof(bytes));
    OPENSSL_cleanse(bytes, sizeof(bytes));
    if (password != nullptr)
        text += password;
    if (random16 != nullptr)
        text += Utils::bytesToHex(random16, kRandomLength);
    return text;
}

// Reads the whole file into memory and leaves its interpretation to parse. The file lock is held
// until parse has finished.
bool CertStore::load(const char* path, const char* password)
{
    CV_LOGI(kTag, "Loading '%s'", path != nullptr ? path : "");
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _path = path != nullptr ? path : "";
    }

    FILE* file = Utils::openLockedFile(path, "rb", Utils::kFileLockExclusive);
    if (file == nullptr)
        return false;

    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    // A failed seek or ftell leaves -1, which the lower bound rejects before the conversion to
    // unsigned.
    if (size < static_cast<long>(kHeaderLength) || static_cast<unsigned long>(size) > kMaxFileBytes ||
        fseek(file, 0, SEEK_SET) != 0)
    {
        CV_LOGE(kTag, "Invalid certstore file size");
        Utils::closeLockedFile(file);
        return false;
    }

    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
    {
        CV_LOGE(kTag, "Cannot read certstore");
        Utils::closeLockedFile(file);
        return false;
    }

    bool result = parse(bytes.data(), bytes.size(), password);
    Utils::closeLockedFile(file);
    return result;
}

// Replaces whatever the store held. The old document is dropped first, so after a failed parse the
// store is empty and invalid rather than still serving the former content.
bool CertStore::parse(const unsigned char* bytes, size_t size, const char* password)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    closeLocked();
    Crypto::wipeText(_password);
    // Kept because each later save derives a new key from it.
    _password = password != nullptr ? password : "";
    memset(_header, 0, sizeof(_header));

    bool ok = false;
    // Declared outside the try block and before the transformer, so the key is wiped on leaving by
    // any path, and only after the transformer is gone.
    FileKey fileKey;
    std::unique_ptr<Crypto::Transformer> decryptor;
    std::vector<uint8_t> plain;
    try
    {
        // A loop that runs once: break leaves for the common cleanup at the end from any of the
        // checks.
        do
        {
            if (bytes == nullptr || size < kHeaderLength)
            {
                CV_LOGE(kTag, "Invalid certstore file size");
                break;
            }
            memcpy(_header, bytes, kHeaderLength);
            if (memcmp(bytes, kMagic, kMagicLength) != 0)
            {
                CV_LOGE(kTag, "Not an Ostrel CertStore");
                break;
            }
            if (bytes[kVersionOffset] != kVersion)
            {
                CV_LOGE(kTag, "Unsupported certstore version");
                break;
            }
            uint8_t digest[kDigestLength];
            if (!digestFile(bytes, size, digest))
                break;
            // Checked before the key is derived, so a damaged file is reported as corrupt and not
            // as a wrong password.
            if (memcmp(digest, bytes + kDigestOffset, kDigestLength) != 0)
            {
                CV_LOGE(kTag, "CertStore has been corrupted");
                break;
            }
            // A bare header is accepted as an empty store. There is nothing to decrypt, and the
            // document stays as closeLocked left it.
            if (size == kHeaderLength)
            {
                ok = true;
                break;
            }

            std::string keyText = deriveKey(_password.c_str(), bytes + kRandomOffset);
            bool keyed = Crypto::keyFromHexPassword(keyText.c_str(), &fileKey.key);
            Crypto::wipeText(keyText);
            if (!keyed)
            {
                CV_LOGE(kTag, "Password failure");
                break;
            }
            decryptor.reset(Crypto::newDecryptor(Crypto::kCipherAes256Cbc, fileKey.key, 256));
            // A transformer with the wrong direction is how a failed setup shows itself here; the
            // pointer is used without a null test.
            if (decryptor->direction() != Crypto::kDirectionDecrypt)
            {
                CV_LOGE(kTag, "newDecryptor failed");
                break;
            }
            size_t bodyLength = size - kHeaderLength;
            // The extra byte holds the terminating zero, since deserialize receives a plain C
            // string.
            plain.resize(bodyLength + Crypto::kTransformerOutputOverhead + 1);
            size_t plainLength = decryptor->transform(bytes + kHeaderLength, bodyLength, 0, plain.data());
            if (plainLength == 0)
            {
                CV_LOGE(kTag, "Cannot decrypt certstore");
                break;
            }
            plain[plainLength] = 0;
            bool readable = _document.deserialize(reinterpret_cast<const char*>(plain.data()));
            // The plain text contains private keys, so it is wiped as soon as the document has
            // been built from it.
            OPENSSL_cleanse(plain.data(), plain.size());
            if (!readable)
            {
                CV_LOGE(kTag, "CertStore is corrupted");
                break;
            }

            // Assumes success until an entry fails. The breaks below leave just the inner loop, so
            // the cleared flag carries the result out.
            ok = true;
            for (ConfigurationObjects::CertStoreCertificate& certificate : _document.certificates)
            {
                if (certificate.id.empty())
                {
                    CV_LOGE(kTag, "Certificate has no ID");
                    ok = false;
                    break;
                }
                if (certificate.certificatePem.empty())
                {
                    CV_LOGE(kTag, "Certificate has no content");
                    ok = false;
                    break;
                }
                std::string error;
                X509* parsed = nullptr;
                // A certificate without a private key is allowed; null asks the loader for the
                // certificate alone.
                const char* key = certificate.privateKeyPem.empty() ? nullptr : certificate.privateKeyPem.c_str();
                if (!Crypto::loadCertificateAndKeys(certificate.certificatePem.c_str(), key, &parsed, nullptr, nullptr,
                                                    error))
                {
                    CV_LOGE(kTag, "Certificate and/or keys could not be loaded [%s] for '%s'", error.c_str(),
                            certificate.id.c_str());
                    ok = false;
                    break;
                }
                // Attached to its entry at once, so that closeLocked frees it if a later entry
                // turns out to be bad.
                certificate.parsedCertificate = parsed;
                CV_LOGI(kTag, "loaded '%s'", certificate.id.c_str());
            }
        } while (false);
    }
    catch (const std::exception&)
    {
        // Exhausted memory while reading a store counts as a failed load.
        ok = false;
    }
    // Repeats the wipe for the paths that skipped the one above, such as an exception thrown by
    // deserialize.
    if (!plain.empty())
        OPENSSL_cleanse(plain.data(), plain.size());

    _valid = ok;
    // Also frees the certificates parsed before the failing entry; callers never see a partly
    // loaded store.
    if (!ok)
        closeLocked();
    return ok;
}

bool CertStore::save()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return saveLocked();
}

// Builds the complete file image in memory before touching the disk. Needs _lock held, a valid
// store and a path; without the last two it returns false and writes nothing.
bool CertStore::saveLocked()
{
    if (!_valid || _path.empty())
        return false;
    CV_LOGI(kTag, "Saving '%s'", _path.c_str());

    try
    {
        // Zeroed first, so the reserved byte and the digest field have defined values until the
        // digest is filled in.
        uint8_t header[kHeaderLength] = {};
        memcpy(header, kMagic, kMagicLength);
        header[kVersionOffset] = kVersion;
        // Drawn anew for each save, so the derived key differs from one save to the next even when
        // the password stays the same.
        if (Crypto::randomBytes(header + kRandomOffset, static_cast<int>(kRandomLength)) != 1)
        {
            CV_LOGE(kTag, "Cannot draw random bytes for '%s'", _path.c_str());
            return false;
        }
        // Keeps the header in memory in step with the one being written; getDescriptor reads the
        // version from it.
        memcpy(_header, header, kHeaderLength);

        // Done before serialising so that the id reaches the file. Once set, it is kept by later
        // saves.
        if (_document.id.empty())
            _document.id = Utils::makeUuid();

        std::string text;
        // An inner try of its own, because the outer handler would otherwise swallow the JSON
        // error without this log line.
        try
        {
            text = documentText(_document);
        }
        catch (const nlohmann::json::exception&)
        {
            CV_LOGE(kTag, "Cannot write '%s' as JSON: a text is not valid UTF-8", _path.c_str());
            return false;
        }

        FileKey fileKey;
        // Uses the random bytes that go into the file header, since parse can derive the key only
        // from what it finds there.
        std::string keyText = deriveKey(_password.c_str(), header + kRandomOffset);
        bool keyed = Crypto::keyFromHexPassword(keyText.c_str(), &fileKey.key);
        Crypto::wipeText(keyText);
        if (!keyed)
        {
            Crypto::wipeText(text);
            CV_LOGE(kTag, "Password failure");
            return false;
        }
        std::unique_ptr<Crypto::Transformer> encryptor(
            Crypto::newEncryptor(Crypto::kCipherAes256Cbc, fileKey.key, 256));
        if (encryptor->direction() != Crypto::kDirectionEncrypt)
        {
            Crypto::wipeText(text);
            CV_LOGE(kTag, "newEncryptor failed");
            return false;
        }

        // Sized for the largest possible output; the resize below cuts it to what the transformer
        // really produced.
        std::vector<uint8_t> file(kHeaderLength + text.size() + Crypto::kTransformerOutputOverhead);
        memcpy(file.data(), header, kHeaderLength);
        size_t bodyLength = encryptor->transform(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0,
                                                 file.data() + kHeaderLength);
        Crypto::wipeText(text);
        if (bodyLength == 0)
        {
            CV_LOGE(kTag, "Cannot encrypt certstore");
            return false;
        }
        file.resize(kHeaderLength + bodyLength);
        // Comes last: the digest covers the final header and the encrypted body, so a later change
        // to either would make parse reject the file.
        if (!digestFile(file.data(), file.size(), file.data() + kDigestOffset))
            return false;
        return writeFileLocked(file);
    }
    catch (const std::exception&)
    {
        // Exhausted memory while building the file: the store on disk is untouched.
        return false;
    }
}

// Needs _lock held. Returns true once the new file has taken the place of the old one; on failure
// before that, the old file remains.
bool CertStore::writeFileLocked(const std::vector<uint8_t>& bytes)
{
    // Written beside the store and renamed over it, so that readers see the
    // old file or the new one whole, never a partial one.
    std::string temporary = _path + ".XXXXXX";
    // mkstemp replaces the six X characters in the string itself, so temporary holds the real name
    // for the rename and the unlink. Staying in the same directory keeps both names on one file
    // system, which rename requires.
    int fd = mkstemp(&temporary[0]);
    if (fd < 0)
    {
        CV_LOGE(kTag, "Cannot open '%s' for writing", _path.c_str());
        return false;
    }

    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t written = 0;
    while (ok && written < bytes.size())
    {
        // write may take fewer bytes than offered: if 4096 of 5000 are accepted, the next round
        // offers the remaining 904 from offset 4096.
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Ends the loop early; the length comparison below then turns it into a failure.
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // Flushed before the rename, so the store's name does not come to refer to data that has not
    // reached the disk.
    ok = ok && written == bytes.size() && fsync(fd) == 0;
    // The close stands first in the condition so that it runs even after an earlier failure. The
    // :: is needed because the class has a close of its own.
    ok = ::close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), _path.c_str()) == 0;
    if (!ok)
    {
        unlink(temporary.c_str());
        CV_LOGE(kTag, "Cannot write to '%s'", _path.c_str());
        return false;
    }

    // Make the rename itself durable; a failure here leaves a complete store.
    std::string directory = _path.find('/') == std::string::npos ? "." : _path.substr(0, _path.rfind('/'));
    // For "/store" the text before the last slash is empty and stands for the root directory; for
    // "store" with no slash it is the current directory.
    int dirFd = open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0)
    {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Starts an empty store under the given path and password and writes it at once.
bool CertStore::create(const char* path, const char* password)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    closeLocked();
    Crypto::wipeText(_password);
    _password = password != nullptr ? password : "";
    memset(_header, 0, sizeof(_header));
    _path = path != nullptr ? path : "";
    // Must follow closeLocked, which clears the flag, and precede saveLocked, which refuses an
    // invalid store.
    _valid = true;
    return saveLocked();
}

// Needs _lock held and a non-null id. Gives the first match in document order. The pointer is good
// only until the certificate list changes.
ConfigurationObjects::CertStoreCertificate* CertStore::findById(const char* id)
{
    for (ConfigurationObjects::CertStoreCertificate& certificate : _document.certificates)
        if (certificate.id == id)
            return &certificate;
    return nullptr;
}

// The member pointer selects which text is copied, so the certificate and key getters share one
// lookup. The result is a copy made under the lock and stays usable after later changes. On false,
// pem is untouched.
bool CertStore::copyPemById(const char* id, std::string ConfigurationObjects::CertStoreCertificate::*member,
                            std::string& pem)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_valid)
    {
        CV_LOGD(kTag, "No or invalid certstore");
        return false;
    }
    ConfigurationObjects::CertStoreCertificate* certificate = id != nullptr ? findById(id) : nullptr;
    if (certificate == nullptr)
        return false;
    pem = certificate->*member;
    return true;
}

bool CertStore::getCertificatePemById(const char* id, std::string& pem)
{
    if (copyPemById(id, &ConfigurationObjects::CertStoreCertificate::certificatePem, pem))
        return true;
    CV_LOGE(kTag, "Cannot find certificate for '%s'", id != nullptr ? id : "");
    pem.clear();
    return false;
}

// Returns true with an empty text when the certificate exists but has no private key; false means
// that the id was not found or the store is invalid.
bool CertStore::getPrivateKeyPemById(const char* id, std::string& pem)
{
    if (copyPemById(id, &ConfigurationObjects::CertStoreCertificate::privateKeyPem, pem))
        return true;
    CV_LOGE(kTag, "Cannot find private key for '%s'", id != nullptr ? id : "");
    pem.clear();
    return false;
}

// When several certificates carry the tag, the first in document order wins. Without a match the
// id is cleared, so no earlier value is left in it.
bool CertStore::getCertificateIdByTag(const char* tag, std::string& id)
{
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        if (!_valid)
        {
            CV_LOGD(kTag, "No or invalid certstore");
        }
        else
        {
            for (const ConfigurationObjects::CertStoreCertificate& certificate : _document.certificates)
            {
                if (carriesTag(certificate.tags, tag))
                {
                    id = certificate.id;
                    found = true;
                    break;
                }
            }
        }
    }
    if (!found)
    {
        CV_LOGD(kTag, "Cannot find element with tag '%s'", tag != nullptr ? tag : "");
        id.clear();
    }
    return found;
}

std::vector<std::string> CertStore::getCertificateIdsByTag(const char* tag)
{
    std::vector<std::string> ids;
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_valid)
    {
        CV_LOGD(kTag, "No or invalid certstore");
        return ids;
    }
    for (const ConfigurationObjects::CertStoreCertificate& certificate : _document.certificates)
        if (carriesTag(certificate.tags, tag))
            ids.push_back(certificate.id);
    return ids;
}

// Collects certificates that carry at least one of the tags; the set removes ids matched by more
// than one.
std::set<std::string> CertStore::getCertificateIdsByTags(const std::vector<std::string>& tags)
{
    std::set<std::string> ids;
    // Held across the loop so that the lookups for all tags see the same document.
    // getCertificateIdsByTag locks again, which works because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> guard(_lock);
    for (const std::string& tag : tags)
        for (std::string& id : getCertificateIdsByTag(tag.c_str()))
            ids.insert(std::move(id));
    return ids;
}

// Adds a certificate, or replaces the one with the same id, and saves the store.
bool CertStore::putCertificate(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_valid)
    {
        CV_LOGD(kTag, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || id[0] == '\0')
    {
        CV_LOGE(kTag, "No or invalid ID");
        return false;
    }

    // An empty key text counts as no key, just as parse treats it.
    bool hasKey = privateKeyPem != nullptr && privateKeyPem[0] != '\0';
    std::string error;
    X509* parsed = nullptr;
    // Parsed before the document is touched, so unusable PEM text leaves an existing entry as it
    // was.
    if (!Crypto::loadCertificateAndKeys(certificatePem, hasKey ? privateKeyPem : nullptr, &parsed, nullptr, nullptr,
                                        error))
    {
        CV_LOGE(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }

    try
    {
        ConfigurationObjects::CertStoreCertificate* certificate = findById(id);
        if (certificate == nullptr)
        {
            _document.certificates.emplace_back();
            certificate = &_document.certificates.back();
            certificate->id = id;
        }
        // Frees the certificate of an entry being replaced before its pointer is overwritten.
        releaseParsed(*certificate);
        certificate->parsedCertificate = parsed;
        // The entry owns the certificate from here on; without this the handler below would free
        // it a second time.
        parsed = nullptr;
        certificate->certificatePem = certificatePem;
        certificate->privateKeyPem = hasKey ? privateKeyPem : "";
        certificate->tags = tags != nullptr ? tags : "";
    }
    catch (const std::exception&)
    {
        Crypto::freeCertificate(parsed);
        return false;
    }

    if (!saveLocked())
    {
        CV_LOGW(kTag, "General failure while trying to put certificate '%s'", id);
        return false;
    }
    CV_LOGI(kTag, "Added/updated certificate '%s'", id);
    return true;
}

// Converts the container to PEM texts and hands them to putCertificate, which takes the lock,
// checks the id and saves.
bool CertStore::importPkcs12(const char* id, const void* bytes, size_t size, const char* password, const char* tags)
{
    ByteArray container;
    if (bytes != nullptr && size != 0)
        container.append(bytes, size);

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    if (!Crypto::importPkcs12(container, password, &certificate, &key, error))
    {
        CV_LOGE(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    std::string certificatePem = Crypto::certificateToPem(certificate);
    std::string keyPem = Crypto::privateKeyToPem(key);
    // The parsed objects are no longer needed: putCertificate parses the PEM text again and keeps
    // its own.
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(key);

    bool result = putCertificate(id, certificatePem.c_str(), keyPem.c_str(), tags);
    // Wiped whether or not the certificate was stored.
    Crypto::wipeText(keyPem);
    return result;
}

// Replaces the whole tag text instead of adding to it; null removes the tags. The certificate need
// not be parsed again.
bool CertStore::setCertificateTags(const char* id, const char* tags)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_valid)
    {
        CV_LOGD(kTag, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || id[0] == '\0')
    {
        CV_LOGE(kTag, "No or invalid ID");
        return false;
    }
    ConfigurationObjects::CertStoreCertificate* certificate = findById(id);
    if (certificate == nullptr)
    {
        CV_LOGW(kTag, "Element '%s' not found", id);
        return false;
    }
    certificate->tags = tags != nullptr ? tags : "";
    if (!saveLocked())
    {
        CV_LOGW(kTag, "General failure while trying to save tags for '%s'", id);
        return false;
    }
    CV_LOGI(kTag, "Updated tags for '%s'", id);
    return true;
}

// Returns true only when the entry was found and the shortened store was saved; an unknown id
// gives false without a save.
bool CertStore::deleteCertificate(const char* id)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_valid)
    {
        CV_LOGD(kTag, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || id[0] == '\0')
    {
        CV_LOGE(kTag, "No or invalid ID");
        return false;
    }
    auto& certificates = _document.certificates;
    for (auto it = certificates.begin(); it != certificates.end(); ++it)
    {
        if (it->id == id)
        {
            releaseParsed(*it);
            // erase invalidates the iterator, which is why both paths below return instead of
            // continuing the loop.
            certificates.erase(it);
            if (!saveLocked())
            {
                CV_LOGW(kTag, "General failure while trying to delete certificate '%s'", id);
                return false;
            }
            CV_LOGI(kTag, "Deleted certificate '%s'", id);
            return true;
        }
    }
    CV_LOGW(kTag, "Certificate '%s' not found", id);
    return false;
}

bool CertStore::setKvp(const char* key, const char* value)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (key == nullptr || key[0] == '\0')
    {
        CV_LOGE(kTag, "No or invalid key");
        return false;
    }
    if (!_valid)
    {
        CV_LOGD(kTag, "No or invalid certstore");
        return false;
    }
    auto& pairs = _document.kvp;
    for (auto it = pairs.begin(); it != pairs.end(); ++it)
    {
        if (it->key == key)
        {
            if (value != nullptr && value[0] != '\0')
                it->value = value;
            else
                pairs.erase(it);
            break;
        }
    }
    return true;
}

// Describes the store without handing out private keys: an entry only tells whether it has one.
// The certificate text is included on request. On false the descriptor is empty.
bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem)
{
    descriptor.clear();
    std::lock_guard<std::recursive_mutex> guard(_lock);
    try
    {
        descriptor.id = _document.id;
        descriptor.fileName = _path;
        descriptor.version = _header[kVersionOffset];
        descriptor.reserved = _header[kReservedByteOffset];
        descriptor.kvp = _document.kvp;
        if (!_valid)
        {
            CV_LOGD(kTag, "No or invalid certstore");
            descriptor.clear();
            return false;
        }
        for (const ConfigurationObjects::CertStoreCertificate& certificate : _document.certificates)
        {
            ConfigurationObjects::CertStoreCertificateElement element;
            element.id = certificate.id;
            element.hasPrivateKey = !certificate.privateKeyPem.empty();
            if (includeCertificatePem)
                element.certificatePem = certificate.certificatePem;
            element.tags = certificate.tags;
            descriptor.certificates.push_back(std::move(element));
        }
    }
    catch (const std::exception&)
    {
        // Running out of memory halfway must not leave a partly filled descriptor with the caller.
        descriptor.clear();
        return false;
    }
    return true;
}
