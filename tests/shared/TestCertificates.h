/*
 * Builds throwaway P-256 keys with matching self-signed certificates in memory and hands them out
 * as PEM text or as DER-encoded PKCS#12 bytes. Both makers generate a fresh key, pass it to
 * makeCertificate, and serialise through memory BIOs that bioText drains. OpenSSL objects are
 * freed before the makers return, so callers hold only standard containers.
 */
#pragma once

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// Self-signed certificates and PKCS#12 containers made at test time.
namespace TestCertificates
{

struct Identity
{
    std::string certificatePem;
    std::string privateKeyPem;
};

// Takes ownership of bio: the text is copied out first because data points into the BIO's own
// buffer, which BIO_free releases.
inline std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

// The caller must free the returned certificate; key stays the caller's.
inline X509* makeCertificate(EVP_PKEY* key, const char* commonName)
{
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 4711);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Copies the name, so the CN must already be added for issuer and subject to match.
    X509_set_issuer_name(certificate, name);
    // Signing comes last because the signature covers all fields set above.
    X509_sign(certificate, key, EVP_sha256());
    return certificate;
}

inline Identity makeIdentity(const char* commonName)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = makeCertificate(key, commonName);
    Identity identity;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    identity.certificatePem = bioText(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.privateKeyPem = bioText(bio);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

// A container with the key and its certificate, protected by password.
inline std::vector<unsigned char> makePkcs12(const char* commonName, const char* password, Identity* identity)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = makeCertificate(key, commonName);
    PKCS12* p12 = PKCS12_create(password, "test", key, certificate, nullptr, 0, 0, 0, 0, 0);
    std::vector<unsigned char> bytes;
    // A null pointer makes i2d_PKCS12 allocate the buffer, hence the OPENSSL_free below.
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12, &der);
    // On an encoding error the length is not positive and the result stays empty.
    if (length > 0)
        bytes.assign(der, der + length);
    OPENSSL_free(der);
    if (identity != nullptr)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, certificate);
        identity->certificatePem = bioText(bio);
        bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        identity->privateKeyPem = bioText(bio);
    }
    PKCS12_free(p12);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return bytes;
}

} // namespace TestCertificates
