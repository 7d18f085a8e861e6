/*
 * Turns certificate and key texts into OpenSSL objects, and those objects back into PEM,
 * descriptors and readable reports. A text is either PEM or an "@" reference; resolveReference
 * first swaps a reference for the text it names, then a memory BIO feeds that to the PEM readers.
 * Certificates and keys handed out belong to the caller, who releases them with freeCertificate,
 * freeKey or the vector functions. Failure shows as null, false or an empty string, in some
 * functions with an error text. referenceProblem and identityProblem repeat the loading only to
 * explain in words why a configured text does not work.
 */
#include "shared/Certificates.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "config/CertificateDescriptor.h"
#include "shared/ByteArray.h"
#include "shared/CryptoInit.h"
#include "shared/Utils.h"

namespace Crypto
{

namespace
{

constexpr const char* kCertStorePrefix = "@certstore://";
constexpr const char* kFilePrefix = "@file://";
constexpr const char* kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEndCertificate = "-----END CERTIFICATE-----";

// A text shorter than the prefix is simply unequal: compare from position 0 is valid even for an
// empty string, so no length check is needed.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void resolveReference(std::string& text, PemResolver resolver)
{
    if (startsWith(text, kCertStorePrefix))
    {
        // The id is a separate copy because text is also the resolver's output and may be
        // overwritten while the id is still in use.
        const std::string id = text.substr(std::strlen(kCertStorePrefix));
        // A failed lookup empties the text, so that callers see "nothing there" instead of passing
        // the reference itself on as PEM.
        if (resolver == nullptr || !resolver(id.c_str(), text))
            text.clear();
    }
    else if (startsWith(text, "@") && text.find("://") == std::string::npos)
    {
        text = Utils::readTextFile(text.c_str() + 1);
    }
    else if (startsWith(text, kFilePrefix))
    {
        text = Utils::readTextFile(text.c_str() + std::strlen(kFilePrefix));
    }
    // PEM as written, and "@" texts of other schemes, stay as they are.
    Utils::crlfToLf(text);
}

// The file a text names ("@file://path", or "@path" without a scheme); ""
// for PEM and store references.
std::string referencedFile(const std::string& text)
{
    // These tests must accept the same texts as the file branches of resolveReference, or messages
    // would name another file than the one that was read.
    if (startsWith(text, kFilePrefix))
        return text.substr(std::strlen(kFilePrefix));
    if (startsWith(text, "@") && text.find("://") == std::string::npos)
        return text.substr(1);
    return std::string();
}

// Where a text comes from, as the start of a phrase: "file 'path'",
// "'@certstore://id'" or "text".
std::string sourceOf(const std::string& text)
{
    // Only references are quoted. PEM comes out as the bare word "text", which keeps a private key
    // out of the messages built from this.
    const std::string file = referencedFile(text);
    if (!file.empty())
        return "file '" + file + "'";
    if (startsWith(text, kCertStorePrefix))
        return "'" + text + "'";
    return "text";
}

// The private key of a text (PEM or a reference); null when it holds none.
EVP_PKEY* loadPrivateKey(const char* text, size_t length)
{
    // keyText has to outlive the BIO: BIO_new_mem_buf does not copy, it reads straight from the
    // string's memory.
    const PrivateKeyText keyText(text, length);
    const std::string& pem = keyText.pem();
    BIO* bio = pem.empty() ? nullptr : BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (bio == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

EVP_PKEY* loadPrivateKey(const std::string& text)
{
    return loadPrivateKey(text.data(), text.size());
}

// Everything a memory BIO holds, as text.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating NUL. The text is
    // therefore copied by length, and before the caller frees the BIO.
    const long length = BIO_get_mem_data(bio, &data);
    return (length > 0 && data != nullptr) ? std::string(data, size_t(length)) : std::string();
}

std::string nameOneLine(const X509_NAME* name)
{
    if (name == nullptr)
        return std::string();
    // With a null buffer OpenSSL allocates the line itself, in the form "/C=DE/CN=host", and it
    // must go back through OPENSSL_free.
    char* line = X509_NAME_oneline(name, nullptr, 0);
    if (line == nullptr)
        return std::string();
    std::string text(line);
    OPENSSL_free(line);
    return text;
}

std::string entryName(const X509_NAME_ENTRY* entry)
{
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef)
    {
        const char* shortName = OBJ_nid2sn(nid);
        if (shortName != nullptr)
            return shortName;
    }
    char buffer[80];
    // The result is the length the full text needs and may exceed the buffer. The string is built
    // from the NUL-terminated, possibly shortened buffer, never from length.
    const int length = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    return length > 0 ? std::string(buffer) : std::string();
}

std::string entryValue(const X509_NAME_ENTRY* entry)
{
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    unsigned char* utf8 = nullptr;
    // Converts whichever ASN.1 string type the entry uses to UTF-8 in newly allocated memory. A
    // negative length means failure, which the caller cannot tell from an empty value.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0 || utf8 == nullptr)
        return std::string();
    std::string value(reinterpret_cast<const char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return value;
}

// Elements are taken from the name's entries one by one, never by splitting
// the one-line text at "/": a value holding "/" or "=" must neither forge an
// element nor be cut short.
void appendNameElements(const X509_NAME* name, std::vector<ConfigurationObjects::CertificateSubjectElement>& out)
{
    if (name == nullptr)
        return;
    // Elements keep the order of the name, and a repeated type, such as two OU entries, gives two
    // elements. They are added to out, which is not cleared first.
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i)
    {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (entry == nullptr)
            continue;
        ConfigurationObjects::CertificateSubjectElement element;
        element.name = entryName(entry);
        element.value = entryValue(entry);
        out.push_back(element);
    }
}

std::string timeText(const ASN1_TIME* time)
{
    if (time == nullptr)
        return std::string();
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return std::string();
    std::string text;
    // Output counts only on success, since a failed print can leave a placeholder text in the BIO.
    if (ASN1_TIME_print(bio, time) == 1)
        text = bioText(bio);
    BIO_free(bio);
    if (text.size() > kMaxCertificateTimeTextLength)
        text.resize(kMaxCertificateTimeTextLength);
    return text;
}

// Only the first character of a separator counts; null and "" both give the NUL character.
char separatorOf(const char* separator)
{
    return (separator != nullptr) ? separator[0] : '\0';
}

} // namespace

void resolveCertificateReference(std::string& text)
{
    resolveReference(text, getCertificateResolver());
}

void resolvePrivateKeyReference(std::string& text)
{
    resolveReference(text, getPrivateKeyResolver());
}

void wipeText(std::string& text)
{
    // Growing to the full capacity needs no new allocation and brings bytes left behind by longer,
    // earlier contents into reach. With size 10 and capacity 64, all 64 bytes are overwritten.
    // OPENSSL_cleanse is used because a plain memset before clear could be optimised away.
    text.resize(text.capacity());
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

// Returns the first certificate of the text, or null when the text is empty, cannot be resolved or
// does not parse. The caller owns the result.
X509* loadCertificate(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    std::string pem(text);
    resolveCertificateReference(pem);
    if (pem.empty())
        return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (bio == nullptr)
        return nullptr;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

// Each output pointer may be null when that object is not wanted. Wanted ones are set to null
// first, so after a failure there is nothing to free. An empty certificate text returns false and
// leaves error unchanged.
bool loadCertificateAndKeys(const char* certificateText, const char* privateKeyText, X509** certificate,
                            EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error)
{
    if (certificate != nullptr)
        *certificate = nullptr;
    if (publicKey != nullptr)
        *publicKey = nullptr;
    if (privateKey != nullptr)
        *privateKey = nullptr;
    if (certificateText == nullptr || certificateText[0] == '\0')
        return false;

    X509* cert = loadCertificate(certificateText);
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    bool ok = false;
    // Runs once; each failure breaks out to the one cleanup block below, and no object reaches the
    // caller before all steps have succeeded.
    do
    {
        if (cert == nullptr)
        {
            error = "PEM_read_bio_X509() failed";
            break;
        }
        if (publicKey != nullptr)
        {
            pub = X509_get_pubkey(cert);
            if (pub == nullptr)
            {
                error = "X509_get_pubkey() failed";
                break;
            }
        }
        // A missing key text is no error: the function then succeeds and *privateKey stays null,
        // so callers that need a key must check for it.
        if (privateKey != nullptr && privateKeyText != nullptr && privateKeyText[0] != '\0')
        {
            priv = loadPrivateKey(privateKeyText, std::strlen(privateKeyText));
            if (priv == nullptr)
            {
                error = "PEM_read_bio_PrivateKey() failed";
                break;
            }
        }
        ok = true;
    } while (false);

    if (!ok)
    {
        // The free functions ignore null, so objects that were not reached need no check.
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        X509_free(cert);
        return false;
    }
    // Freeing an unwanted certificate does not harm pub, because X509_get_pubkey took a reference
    // of its own.
    if (certificate != nullptr)
        *certificate = cert;
    else
        X509_free(cert);
    if (publicKey != nullptr)
        *publicKey = pub;
    if (privateKey != nullptr)
        *privateKey = priv;
    return true;
}

// Returns "" when the text loads, otherwise a sentence for the user. The text is really loaded
// first; the later steps only choose the wording.
std::string referenceProblem(const std::string& text, const char* what)
{
    // The wording also selects the test: "private key" contains "key" and is loaded as a key,
    // "certificate" does not and is loaded as a bundle, where one usable certificate is enough.
    const bool isKey = std::strstr(what, "key") != nullptr;
    if (isKey)
    {
        EVP_PKEY* key = loadPrivateKey(text);
        EVP_PKEY_free(key);
        if (key != nullptr)
            return std::string();
    }
    else
    {
        std::vector<X509*>* certificates = loadCertificateBundle(text.c_str());
        const bool found = certificates != nullptr && !certificates->empty();
        deleteCertificateVector(certificates);
        if (found)
            return std::string();
    }
    // Failed parsing leaves entries in OpenSSL's per-thread error queue. They are dropped here so
    // that a later, unrelated operation does not report them.
    ERR_clear_error();
    if (text.empty())
        return std::string("no ") + what + " is given";
    const std::string file = referencedFile(text);
    if (!file.empty())
    {
        // An empty answer means the file can be read, so the trouble lies in its contents and the
        // second message applies.
        const std::string unreadable = Utils::whyUnreadable(file.c_str());
        if (!unreadable.empty())
            return std::string(what) + " file '" + file + "' cannot be read: " + unreadable;
        return std::string(what) + " file '" + file + "' holds no usable PEM " + what;
    }
    if (startsWith(text, kCertStorePrefix))
        return std::string(what) + " '" + text + "' is not in the certificate store, or holds no usable PEM " + what;
    return std::string("the configured ") + what + " text is no usable PEM " + what;
}

// Checks the certificate, then the key, then whether they belong together, so the message names
// the first thing that is wrong. If the certificate text holds several certificates, the first is
// the one the key must match.
std::string identityProblem(const std::string& certificateText, const std::string& keyText)
{
    std::string problem = referenceProblem(certificateText, "certificate");
    if (problem.empty())
        problem = referenceProblem(keyText, "private key");
    if (!problem.empty())
        return problem;
    X509* certificate = loadCertificate(certificateText.c_str());
    EVP_PKEY* key = loadPrivateKey(keyText);
    const bool matching = certificate != nullptr && key != nullptr && X509_check_private_key(certificate, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    // A mismatch also puts an entry in OpenSSL's error queue, although the result is already
    // reported by the returned text.
    ERR_clear_error();
    if (matching)
        return std::string();
    return "certificate " + sourceOf(certificateText) + " and private key " + sourceOf(keyText) + " do not match";
}

// Collects each usable certificate of the text in order and returns null, not an empty vector,
// when there is none. The caller releases the result with deleteCertificateVector.
std::vector<X509*>* loadCertificateBundle(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    std::string pem(text);
    resolveCertificateReference(pem);

    std::vector<X509*>* certificates = nullptr;
    const size_t endLength = std::strlen(kEndCertificate);
    size_t position = 0;
    // Positions stay within the text: a bundle whose last line is an end
    // marker ends the search instead of reading past the text.
    while (position < pem.size())
    {
        const size_t begin = pem.find(kBeginCertificate, position);
        if (begin == std::string::npos)
            break;
        // The search starts at the begin marker, so a stray end marker or other text between
        // blocks is passed over.
        const size_t end = pem.find(kEndCertificate, begin);
        if (end == std::string::npos)
            break;
        // The block includes its end marker, which is 25 characters long: a marker found at 1000
        // gives a blockEnd of 1025.
        const size_t blockEnd = end + endLength;
        const std::string block = pem.substr(begin, blockEnd - begin);
        // Moves on before the block is parsed, so that the continue for an unusable block goes to
        // the next one instead of finding the same block again.
        position = blockEnd;

        // The reference was resolved above; a block starts with dashes, so resolving it again
        // inside loadCertificate finds no reference.
        X509* certificate = loadCertificate(block.c_str());
        if (certificate == nullptr)
            continue;
        if (certificates == nullptr)
            certificates = new std::vector<X509*>();
        certificates->push_back(certificate);
    }
    return certificates;
}

void freeCertificate(X509* certificate)
{
    X509_free(certificate);
}

void freeKey(EVP_PKEY* key)
{
    EVP_PKEY_free(key);
}

// Frees the certificates but keeps the vector itself for further use; deleteCertificateVector also
// deletes the vector, which must therefore come from new.
void clearCertificateVector(std::vector<X509*>* certificates)
{
    if (certificates == nullptr)
        return;
    for (X509* certificate : *certificates)
        X509_free(certificate);
    certificates->clear();
}

void deleteCertificateVector(std::vector<X509*>* certificates)
{
    if (certificates == nullptr)
        return;
    clearCertificateVector(certificates);
    delete certificates;
}

namespace
{

// PEM text of one object through the given PEM writer; "" on any failure.
template <typename T, typename Writer> std::string pemOf(T* object, Writer write)
{
    // Null is accepted so that callers can pass on the result of a failed key lookup unchecked, as
    // fillCertificateDescriptor does.
    if (object == nullptr)
        return std::string();
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return std::string();
    std::string pem;
    if (write(bio, object) == 1)
        pem = bioText(bio);
    BIO_free(bio);
    return pem;
}

} // namespace

std::string certificateToPem(X509* certificate)
{
    return pemOf(certificate, PEM_write_bio_X509);
}

// The lambda fixes the extra arguments so that pemOf can call it like the other writers. With no
// cipher given the key is written unencrypted, so the returned text is as secret as the key.
std::string privateKeyToPem(EVP_PKEY* key)
{
    return pemOf(key, [](BIO* bio, EVP_PKEY* k)
                 { return PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string publicKeyToPem(EVP_PKEY* key)
{
    return pemOf(key, PEM_write_bio_PUBKEY);
}

// The key carries its own reference: it stays usable after the certificate is freed and must be
// released with freeKey.
EVP_PKEY* getCertificatePublicKey(X509* certificate)
{
    return certificate != nullptr ? X509_get_pubkey(certificate) : nullptr;
}

// Expects a complete SubjectPublicKeyInfo structure, which names the algorithm, and not the bare
// key bits.
EVP_PKEY* publicKeyFromDer(const uint8_t* der, size_t length)
{
    if (der == nullptr || length == 0)
        return nullptr;
    const std::vector<uint8_t> copy(der, der + length);
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a variable
    // of its own.
    const unsigned char* cursor = copy.data();
    return d2i_PUBKEY(nullptr, &cursor, long(copy.size()));
}

// Returns 0 inside the validity period, 1 before it and 2 after it. A null certificate gives 1,
// and a time that cannot be compared counts as outside the period, with the code of the end it
// belongs to.
int checkCertificateValidityPeriod(X509* certificate)
{
    if (certificate == nullptr)
        return 1;
    // X509_cmp_current_time: -1 when the time is at or before now, 1 when
    // after, 0 when it cannot be compared.
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) != -1)
        return 1;
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) != 1)
        return 2;
    return 0;
}

// Accepts OpenSSL's self-signed flag or a certificate that could have issued itself by its names
// and extensions. Neither test verifies the signature.
bool isSelfSigned(X509* certificate)
{
    if (certificate == nullptr)
        return false;
    if ((X509_get_extension_flags(certificate) & EXFLAG_SS) != 0)
        return true;
    return X509_check_issued(certificate, certificate) == X509_V_OK;
}

// The name must be in the form entryName produces: "CN" finds the common name, "commonName" does
// not.
std::string getCertificateSubjectElement(X509* certificate, const char* name)
{
    if (certificate == nullptr || name == nullptr)
        return std::string();
    std::vector<ConfigurationObjects::CertificateSubjectElement> elements;
    appendNameElements(X509_get_subject_name(certificate), elements);
    return findSubjectElementValue(elements, name);
}

std::string getCertificateSerialNumber(X509* certificate, const char* separator)
{
    if (certificate == nullptr)
        return std::string();
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    if (serial == nullptr)
        return std::string();
    const int length = ASN1_STRING_length(serial);
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    // An over-long serial gives "" and is not cut, since a shortened number could pass for that of
    // another certificate.
    if (length <= 0 || bytes == nullptr || size_t(length) > kMaxSerialNumberBytes)
        return std::string();
    return Utils::bytesToHex(bytes, size_t(length), separatorOf(separator));
}

std::string getCertificateSha1Fingerprint(X509* certificate, const char* separator)
{
    if (certificate == nullptr)
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the whole DER encoding, signature included, so any changed byte gives
    // another fingerprint. SHA-1 fills 20 bytes of the buffer.
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1)
        return std::string();
    return Utils::bytesToHex(digest, length, separatorOf(separator));
}

std::string findSubjectElementValue(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                                    const char* name)
{
    if (name == nullptr)
        return std::string();
    for (const ConfigurationObjects::CertificateSubjectElement& element : elements)
    {
        // The comparison is exact and case-sensitive, and the first of several equal names wins.
        // An element with an empty value looks the same as a missing one.
        if (element.name == name)
            return element.value;
    }
    return std::string();
}

// Expects a fresh descriptor: the text fields are overwritten, but the subject and issuer elements
// are appended to what is there.
bool fillCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor)
{
    if (certificate == nullptr)
        return false;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const X509_NAME* issuer = X509_get_issuer_name(certificate);
    descriptor.subject = nameOneLine(subject);
    appendNameElements(subject, descriptor.subjectElements);
    descriptor.issuer = nameOneLine(issuer);
    appendNameElements(issuer, descriptor.issuerElements);
    descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
    // X.509 stores the version counted from zero, so a v3 certificate holds 2 and is shown as 3.
    descriptor.version = int32_t(X509_get_version(certificate) + 1);
    descriptor.notBefore = timeText(X509_get0_notBefore(certificate));
    descriptor.notAfter = timeText(X509_get0_notAfter(certificate));
    descriptor.serial = getCertificateSerialNumber(certificate, ":");
    descriptor.fingerprint = getCertificateSha1Fingerprint(certificate, ":");
    descriptor.certificatePem = certificateToPem(certificate);
    // This key is only borrowed from the certificate and must not be freed here, unlike one from
    // X509_get_pubkey.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    descriptor.publicKeyPem = publicKeyToPem(key);
    return true;
}

std::string describeCertificate(X509* certificate)
{
    if (certificate == nullptr)
        return "null certificate";
    ConfigurationObjects::CertificateDescriptor descriptor;
    // The result needs no check, because a null certificate is the one case that fails and it was
    // handled above.
    fillCertificateDescriptor(certificate, descriptor);
    std::string text;
    text += "subject..........: [" + descriptor.subject + "]\n";
    text += "issuer...........: [" + descriptor.issuer + "]\n";
    text += std::string("selfSigned.......: [") + (descriptor.selfSigned ? "1" : "0") + "]\n";
    text += "version..........: [" + std::to_string(descriptor.version) + "]\n";
    text += "notBefore........: [" + descriptor.notBefore + "]\n";
    text += "notAfter.........: [" + descriptor.notAfter + "]\n";
    text += "serial...........: [" + descriptor.serial + "]\n";
    text += "fingerprint......: [" + descriptor.fingerprint + "]";
    return text;
}

// Returns either the description or the error text, with nothing to tell them apart. A null or
// empty text gives "", as no error is set for it.
std::string describeCertificateText(const char* text)
{
    X509* certificate = nullptr;
    std::string error;
    if (!loadCertificateAndKeys(text, nullptr, &certificate, nullptr, nullptr, error))
        return error;
    std::string description = describeCertificate(certificate);
    X509_free(certificate);
    return description;
}

// Takes the certificate and its key out of a PKCS#12 container. Success promises a certificate but
// not a key: *privateKey is null when the container has none.
bool importPkcs12(const ByteArray& pkcs12, const char* password, X509** certificate, EVP_PKEY** privateKey,
                  std::string& error)
{
    if (certificate != nullptr)
        *certificate = nullptr;
    if (privateKey != nullptr)
        *privateKey = nullptr;

    BIO* bio = BIO_new_mem_buf(pkcs12.data(), int(pkcs12.length()));
    PKCS12* container = bio != nullptr ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    if (container == nullptr)
    {
        error = "d2i_PKCS12_bio() failed";
        return false;
    }

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* authorities = nullptr;
    const int parsed = PKCS12_parse(container, password, &key, &cert, &authorities);
    PKCS12_free(container);
    // PKCS12_parse fills cert only with the certificate that belongs to the key. A container
    // without a key leaves its certificates in authorities, so the last of them is taken. Popping
    // removes it from the stack, which keeps the next line from freeing it.
    if (parsed == 1 && cert == nullptr && authorities != nullptr && sk_X509_num(authorities) > 0)
        cert = sk_X509_pop(authorities);
    // The remaining authority certificates are not handed out, so they are freed with the stack on
    // success and failure alike.
    sk_X509_pop_free(authorities, X509_free);
    // A container that yields no certificate at all is not a successful import.
    if (parsed != 1 || cert == nullptr)
    {
        // A key may have been found even though no certificate was, so both are released here.
        EVP_PKEY_free(key);
        X509_free(cert);
        error = "PKCS12_parse() failed";
        return false;
    }

    if (certificate != nullptr)
        *certificate = cert;
    else
        X509_free(cert);
    if (privateKey != nullptr)
        *privateKey = key;
    else
        EVP_PKEY_free(key);
    return true;
}

} // namespace Crypto
