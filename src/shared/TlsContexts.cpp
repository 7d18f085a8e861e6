/*
 * Supplies root certificates, chain verification and configured TLS contexts. A process-wide store
 * of root CAs is loaded on demand, aged by a steady clock and read through one template that runs
 * a visitor under the cache lock; public functions copy from it into a store, a PEM text or a
 * vector. Verification combines those roots with a caller's collection and judges OpenSSL's errors
 * through a callback. Separately, contexts are created, with limits in FIPS mode, and given a
 * certificate and key from text or PKCS #12.
 */
#include "shared/TlsContexts.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509_vfy.h>

#include "shared/ByteArray.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/SafeString.h"
#include "shared/Utils.h"

namespace Crypto
{

namespace
{

constexpr const char* kTag = "Crypto";
// Size of the formatted verification-failure detail.
constexpr size_t kVerifyErrorTextSize = 128;

// Verification errors forgiven by storeVerifyCallback: the relay checks dates,
// revocation and self-signed far ends itself before asking for the chain, and
// profile complaints about otherwise valid chains are not grounds to refuse.
// Never add an error that decides who may issue: forgiving
// X509_V_ERR_INVALID_CA or X509_V_ERR_PATH_LENGTH_EXCEEDED lets any holder of
// a leaf certificate issue certificates with any subject.
constexpr int kToleratedVerifyErrors[] = {
    X509_V_ERR_CERT_HAS_EXPIRED,
    X509_V_ERR_CRL_NOT_YET_VALID,
    X509_V_ERR_CRL_HAS_EXPIRED,
    X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
    X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
    X509_V_ERR_INVALID_PURPOSE,
    X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION,
    X509_V_ERR_INVALID_NON_CA,
    X509_V_ERR_NO_EXPLICIT_POLICY,
    X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY,
    X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA,
    X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN,
    X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA,
    X509_V_ERR_ISSUER_NAME_EMPTY,
    X509_V_ERR_SUBJECT_NAME_EMPTY,
    X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER,
    X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER,
    X509_V_ERR_EMPTY_SUBJECT_ALT_NAME,
    X509_V_ERR_EMPTY_SUBJECT_SAN_NOT_CRITICAL,
    X509_V_ERR_CA_BCONS_NOT_CRITICAL,
    X509_V_ERR_AUTHORITY_KEY_IDENTIFIER_CRITICAL,
    X509_V_ERR_SUBJECT_KEY_IDENTIFIER_CRITICAL,
    X509_V_ERR_CA_CERT_MISSING_KEY_USAGE,
    X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3,
};

// Shared by every thread that builds contexts or verifies peers.
struct RootCaCache
{
    // lock protects the following state, for each whole cache operation.
    std::mutex lock;
    X509_STORE* store = nullptr;
    // Taken before loading starts, so the age includes the load itself.
    int64_t builtAtMs = 0;
    SteadyClockMs clock = nullptr;
};

RootCaCache& cache()
{
    static RootCaCache c;
    return c;
}

int64_t cacheNowMs(const RootCaCache& c)
{
    // Read with the cache lock held, as the test setter replaces the clock under it.
    return c.clock != nullptr ? c.clock() : Utils::steadyNowMs();
}

// The log texts of one cache user; each names the public function.
struct CacheLogLines
{
    const char* expired;
    const char* usingCached;
    const char* rebuilding;
    const char* storeNewFailed;
    const char* failedToCache;
    // Passed as the format string itself, with one int argument, so it must keep exactly one %d;
    // the other texts go through "%s".
    const char* cached;
};

constexpr CacheLogLines kAppendLines = {
    "appendCachedCaCertificates cache expired - will rebuild",
    "appendCachedCaCertificates using cached store",
    "appendCachedCaCertificates rebuilding cache",
    "appendCachedCaCertificates: X509_STORE_new failed",
    "appendCachedCaCertificates failed to cache any root CA certificates",
    "appendCachedCaCertificates cached %d root CA certificates/bundles",
};

constexpr CacheLogLines kAppendPemLines = {
    "appendCachedCaCertificatesAsPem cache expired - will rebuild",
    "appendCachedCaCertificatesAsPem using cached store",
    "appendCachedCaCertificatesAsPem rebuilding cache",
    "appendCachedCaCertificatesAsPem: X509_STORE_new failed",
    "appendCachedCaCertificatesAsPem failed to cache any root CA certificates",
    "appendCachedCaCertificatesAsPem cached %d root CA certificates/bundles",
};

// Runs visit on every certificate of the (re)built cache, under the cache lock.
template <typename Visit> void withCachedCertificates(const CacheLogLines& lines, Visit visit)
{
    // The mutex is not recursive, so visit must not call back into a cache function. It is handed
    // borrowed certificates and must take a reference to keep one.
    RootCaCache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);

    const int64_t now = cacheNowMs(c);
    if (c.store != nullptr)
    {
        // An age of exactly 60000 ms still counts as fresh; 60001 forces a rebuild. The old store
        // is freed first, so a failed reload leaves no cache rather than a stale one.
        if (now - c.builtAtMs > kRootCaCacheMaxAgeMs)
        {
            CV_LOGD(kTag, "%s", lines.expired);
            X509_STORE_free(c.store);
            c.store = nullptr;
        }
        else
        {
            CV_LOGD(kTag, "%s", lines.usingCached);
        }
    }

    if (c.store == nullptr)
    {
        c.builtAtMs = now;
        CV_LOGD(kTag, "%s", lines.rebuilding);
        c.store = X509_STORE_new();
        if (c.store == nullptr)
        {
            CV_LOGE(kTag, "%s", lines.storeNewFailed);
            return;
        }
        const int loaded = loadCaLocations(c.store, getRootCaLocations());
        // An empty store is not kept: visit is not called, and the next call tries the locations
        // again instead of waiting out the maximum age.
        if (loaded < 1)
        {
            CV_LOGW(kTag, "%s", lines.failedToCache);
            X509_STORE_free(c.store);
            c.store = nullptr;
            return;
        }
        CV_LOGD(kTag, lines.cached, loaded);
    }

    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(c.store);
    const int count = sk_X509_OBJECT_num(objects);
    for (int i = 0; i < count; ++i)
    {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        // A store can hold CRLs as well as certificates.
        if (X509_OBJECT_get_type(object) != X509_LU_X509)
            continue;
        X509* certificate = X509_OBJECT_get0_X509(object);
        if (certificate != nullptr)
            visit(certificate);
    }
}

// Makes certificate (and, when a key was loaded, the key) the context's own.
bool useCertificateAndKey(SSL_CTX* context, X509* certificate, EVP_PKEY* privateKey, std::string& error)
{
    // The context takes its own references to the certificate and key, so the callers free theirs
    // whether this succeeds or fails.
    if (SSL_CTX_use_certificate(context, certificate) != 1)
    {
        error = "SSL_CTX_use_certificate() failed";
        return false;
    }
    if (privateKey != nullptr)
    {
        if (SSL_CTX_use_PrivateKey(context, privateKey) != 1)
        {
            error = "SSL_CTX_use_PrivateKey() failed";
            return false;
        }
        if (SSL_CTX_check_private_key(context) != 1)
        {
            error = "SSL_CTX_check_private_key() failed";
            return false;
        }
    }
    return true;
}

} // namespace

void appendCachedCaCertificates(X509_STORE* target)
{
    if (target == nullptr)
        return;
    withCachedCertificates(kAppendLines,
                           [target](X509* certificate)
                           {
                               // A root already present (a duplicate location) is not an error worth keeping.
                               X509_STORE_add_cert(target, certificate);
                           });
    // A rejected certificate can leave entries in this thread's OpenSSL error queue, which a later
    // SSL_get_error would misread as its own failure. The whole queue is emptied, including
    // anything queued before the call.
    ERR_clear_error();
}

void appendCachedCaCertificatesAsPem(std::string& text)
{
    withCachedCertificates(kAppendPemLines,
                           [&text](X509* certificate)
                           {
                               const std::string pem = certificateToPem(certificate);
                               if (pem.empty())
                                   return;
                               if (!text.empty())
                                   text += "\n";
                               text += pem;
                           });
}

void copyCachedCaCertificates(std::vector<X509*>& certificates)
{
    withCachedCertificates(kAppendLines,
                           [&certificates](X509* certificate)
                           {
                               // The extra reference keeps the certificate alive after the cache
                               // expires or is cleared; the caller must free each one.
                               X509_up_ref(certificate);
                               certificates.push_back(certificate);
                           });
}

void clearRootCaCache()
{
    RootCaCache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    X509_STORE_free(c.store);
    c.store = nullptr;
    c.builtAtMs = 0;
}

void setRootCaCacheClockForTesting(SteadyClockMs clock)
{
    RootCaCache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    c.clock = clock;
}

bool isToleratedVerifyError(int code)
{
    return std::find(std::begin(kToleratedVerifyErrors), std::end(kToleratedVerifyErrors), code) !=
           std::end(kToleratedVerifyErrors);
}

int storeVerifyCallback(int ok, X509_STORE_CTX* context)
{
    if (ok == 1)
        return ok;
    // OpenSSL calls this for each problem it meets, and 1 lets the check go on, so forgiving an
    // expired certificate does not hide a later X509_V_ERR_INVALID_CA, which returns 0. A forgiven
    // code may remain in the context, so the verdict is the verify result, not the error code.
    return isToleratedVerifyError(X509_STORE_CTX_get_error(context)) ? 1 : 0;
}

bool buildCertificateStore(const std::vector<X509*>* collection, std::string* error, X509_STORE** store,
                           STACK_OF(X509) * *untrusted)
{
    // Null arguments fail without setting error. Both outputs are written only at the end, so
    // after a failure the caller has nothing to free.
    if (collection == nullptr || store == nullptr || untrusted == nullptr)
        return false;
    X509_STORE* newStore = X509_STORE_new();
    if (newStore == nullptr)
    {
        if (error != nullptr)
            *error = "X509_STORE_new failed";
        return false;
    }
    STACK_OF(X509)* stack = sk_X509_new_null();
    if (stack == nullptr)
    {
        if (error != nullptr)
            *error = "sk_X509_new_null failed";
        X509_STORE_free(newStore);
        return false;
    }

    X509_STORE_set_verify_cb(newStore, storeVerifyCallback);
    appendCachedCaCertificates(newStore);
    for (X509* certificate : *collection)
    {
        if (certificate == nullptr)
            continue;
        // The store takes its own reference, while the stack only borrows the pointer: the
        // collection's certificates must outlive the stack.
        if (isSelfSigned(certificate))
            X509_STORE_add_cert(newStore, certificate);
        else
            sk_X509_push(stack, certificate);
    }
    ERR_clear_error();
    *store = newStore;
    *untrusted = stack;
    return true;
}

bool isCertVerifiedByCollection(X509* certificate, const std::vector<X509*>* collection, std::string* error,
                                X509_STORE* store, STACK_OF(X509) * untrusted)
{
    if (error != nullptr)
        error->clear();

    bool builtHere = false;
    // Both must be given; with just one, it is ignored and a new pair is built from the
    // collection. The extra reference on a provided store balances the free at the end, which runs
    // on either path.
    if (store != nullptr && untrusted != nullptr)
    {
        X509_STORE_up_ref(store);
        CV_LOGD(kTag, "isCertVerifiedByCollection using provided store and stack");
    }
    else
    {
        store = nullptr;
        untrusted = nullptr;
        if (!buildCertificateStore(collection, error, &store, &untrusted))
            return false;
        builtHere = true;
    }

    bool verified = false;
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (context == nullptr)
    {
        if (error != nullptr)
            *error = "X509_STORE_CTX_new failed";
    }
    else if (X509_STORE_CTX_init(context, store, certificate, untrusted) != 1)
    {
        if (error != nullptr)
            *error = "X509_STORE_CTX_init failed";
    }
    else
    {
        // Zero means the chain was refused, and a negative value that the check could not be
        // carried out; both leave verified false.
        const int result = X509_verify_cert(context);
        if (result == 1)
        {
            verified = true;
        }
        else if (error != nullptr)
        {
            // A missing issuer reads: X509_verify_cert returned 0, errorCode=20, msg=unable to get
            // local issuer certificate.
            const int code = X509_STORE_CTX_get_error(context);
            char detail[kVerifyErrorTextSize];
            safeSnprintf(detail, sizeof(detail), "%d, errorCode=%d, msg=%s", result, code,
                         X509_verify_cert_error_string(code));
            *error = std::string("X509_verify_cert returned ") + detail;
        }
    }

    X509_STORE_CTX_free(context);
    // Releases the stack alone, not the certificates in it; a provided stack stays with its owner.
    if (builtHere)
        sk_X509_free(untrusted);
    X509_STORE_free(store);
    return verified;
}

SSL_CTX* createSslCtx(const SSL_METHOD* method)
{
    SSL_CTX* context = SSL_CTX_new(method);
    // Outside FIPS mode the context keeps the library's defaults. In it, a setting that fails
    // frees the context, so a partly restricted one is not returned.
    if (context == nullptr || !isFipsEnabled())
        return context;

    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1)
    {
        CV_LOGE(kTag, "SSL_CTX_set_min_proto_version failed");
        SSL_CTX_free(context);
        return nullptr;
    }
    if (SSL_CTX_set1_curves_list(context, getFipsTlsGroups().c_str()) != 1)
    {
        CV_LOGE(kTag, "SSL_CTX_set1_curves_list failed");
        SSL_CTX_free(context);
        return nullptr;
    }
    // This sets the TLS 1.3 suites alone; the separate list for older versions does not matter, as
    // the minimum version rules them out.
    if (SSL_CTX_set_ciphersuites(context, getFipsTlsCipherSuites().c_str()) != 1)
    {
        CV_LOGE(kTag, "SSL_CTX_set_ciphersuites failed");
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool setSslCtxCertificate(SSL_CTX* context, const char* certificateText, const char* privateKeyText, std::string& error)
{
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    if (!loadCertificateAndKeys(certificateText, privateKeyText, &certificate, nullptr, &privateKey, error))
        return false;

    // From here on, a failure can leave the context with the certificate and part of the chain
    // already installed.
    bool ok = useCertificateAndKey(context, certificate, privateKey, error);
    if (ok)
    {
        std::vector<X509*>* bundle = loadCertificateBundle(certificateText);
        // Entry 0 is the certificate installed above, so a text of three certificates adds entries
        // 1 and 2. A null bundle adds none and is not a failure.
        for (size_t i = 1; bundle != nullptr && i < bundle->size(); ++i)
        {
            X509* chainCertificate = (*bundle)[i];
            // SSL_CTX_add_extra_chain_cert takes over the caller's reference on success, so one is
            // added for it and given back when the call fails.
            X509_up_ref(chainCertificate);
            if (SSL_CTX_add_extra_chain_cert(context, chainCertificate) != 1)
            {
                X509_free(chainCertificate);
                error = "SSL_CTX_add_extra_chain_cert() failed";
                ok = false;
                break;
            }
        }
        deleteCertificateVector(bundle);
    }

    X509_free(certificate);
    EVP_PKEY_free(privateKey);
    return ok;
}

bool setSslCtxCertificateFromPkcs12(SSL_CTX* context, const ByteArray& pkcs12, const char* password, std::string& error)
{
    // The BIO reads the array in place, without a copy; parsing finishes before it is freed.
    BIO* bio = BIO_new_mem_buf(pkcs12.data(), int(pkcs12.length()));
    PKCS12* container = bio != nullptr ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    if (container == nullptr)
    {
        error = "d2i_PKCS12_bio() failed";
        return false;
    }
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    // The null last argument means further certificates in the container are not returned, so
    // unlike the text variant this installs no chain.
    const int parsed = PKCS12_parse(container, password, &privateKey, &certificate, nullptr);
    PKCS12_free(container);
    if (parsed != 1)
    {
        error = "PKCS12_parse() failed";
        return false;
    }
    // A container without a key still succeeds, with just the certificate installed; one without a
    // certificate fails in SSL_CTX_use_certificate.
    const bool ok = useCertificateAndKey(context, certificate, privateKey, error);
    X509_free(certificate);
    EVP_PKEY_free(privateKey);
    return ok;
}

} // namespace Crypto
