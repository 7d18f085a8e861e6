#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

class ByteArray;

namespace Crypto
{

// How long the cached root CA store serves before the next call rebuilds it.
constexpr int64_t kRootCaCacheMaxAgeMs = 60000;

// Root CA cache, built from the root CA locations on first use and rebuilt
// when older than kRootCaCacheMaxAgeMs. Each call holds the cache lock for the
// whole operation, the copying included.
void appendCachedCaCertificates(X509_STORE* target);
void appendCachedCaCertificatesAsPem(std::string& text);
void copyCachedCaCertificates(std::vector<X509*>& certificates);

// Frees the cached root store; init and deinit start from an empty cache.
void clearRootCaCache();

// Test seam: the steady clock (milliseconds) that ages the root CA cache;
// null restores the real one.
typedef int64_t (*SteadyClockMs)();
void setRootCaCacheClockForTesting(SteadyClockMs clock);

// Builds a verification store from a collection: self-signed certificates
// become trust anchors, the others untrusted intermediates; the cached system
// roots are added too. The caller frees store and stack (not the
// certificates, which the stack does not own).
bool buildCertificateStore(const std::vector<X509*>* collection, std::string* error, X509_STORE** store,
                           STACK_OF(X509) * *untrusted);

// Verifies certificate against store and untrusted when both are given, else
// against a store built from collection. The tolerated verification errors are
// those of storeVerifyCallback.
bool isCertVerifiedByCollection(X509* certificate, const std::vector<X509*>* collection, std::string* error,
                                X509_STORE* store, STACK_OF(X509) * untrusted);

// Keeps a positive verdict and forgives a fixed set of verification errors
// (expiry, self-signed links, extension and profile complaints).
int storeVerifyCallback(int ok, X509_STORE_CTX* context);
// Whether storeVerifyCallback forgives this X509_V_ERR_* code.
bool isToleratedVerifyError(int code);

// A TLS context for method; in FIPS mode limited to TLS 1.3 with the FIPS
// groups and suites. Null on failure.
SSL_CTX* createSslCtx(const SSL_METHOD* method);

// Installs the certificate (and its chain: the text's further certificates)
// and, when privateKeyText is given, the private key.
bool setSslCtxCertificate(SSL_CTX* context, const char* certificateText, const char* privateKeyText,
                          std::string& error);
bool setSslCtxCertificateFromPkcs12(SSL_CTX* context, const ByteArray& pkcs12, const char* password,
                                    std::string& error);

} // namespace Crypto
