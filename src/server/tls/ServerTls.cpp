/*
 * Builds the server's TLS identities at start and judges far-end certificates during handshakes.
 * start settles the protocol version and verification switches, makes one context per server name,
 * then loads the CAs and revoked serials that the checks read. During a handshake OpenSSL calls
 * back to pick a context by server name and to verify the far end; both callbacks reach their
 * ServerTls through a pointer kept on the context. A certificate first passes checkLeaf and, if
 * that leaves the matter open, a chain check against a shared cached store or one built for that
 * far end alone. verifyDerCertificates runs the same two stages without an OpenSSL session.
 */
#include "server/tls/ServerTls.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "config/CorvaneServer.h"
#include "config/TlsSettings.h"
#include "shared/Certificates.h"
#include "shared/CrlSerials.h"
#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"
#include "shared/TlsContexts.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";
constexpr const char* kDefaultIdentityName = "*";
// OpenSSL heeds the last two flags on the accepting side only: a client that sends no certificate
// fails the handshake, and a client already verified is not asked again on renegotiation. On
// outbound links they have no effect.
constexpr int kVerifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;

// Verdict of the leaf check kept on the store context: OpenSSL may call the
// callback at depth 0 more than once per verification (once per error it
// meets, then once more on the way down the chain), and the check runs once.
char kVerdictAccepted;
// Only the addresses of these two chars matter. Both differ from null, which on the store context
// means that no verdict has been reached yet.
char kVerdictRefused;

int verdictIndex()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // all handshakes share one slot number. A second registration would give another number, and
    // data stored under the first would not be found.
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string toUpper(const char* text)
{
    std::string out(text != nullptr ? text : "");
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Every context the server makes or checks for carries its ServerTls here,
// so that the OpenSSL callbacks find the state they judge by.
int ownerIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

ServerTls* ownerOf(SSL* ssl)
{
    // This is the context the session uses now, which the SNI callback may have switched. The
    // lookup works before and after the switch because applyVerification stores the owner on each
    // context made here.
    SSL_CTX* context = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
    return context != nullptr ? static_cast<ServerTls*>(SSL_CTX_get_ex_data(context, ownerIndex())) : nullptr;
}

// Why the far-end check refused a session's far end: a std::string the
// session owns, for the line its link writes once the handshake fails.
void freeRefusal(void*, void* refusal, CRYPTO_EX_DATA*, int, long, void*)
{
    // OpenSSL runs this when the session is freed, also for sessions that were never refused; the
    // pointer is then null and the delete does nothing.
    delete static_cast<std::string*>(refusal);
}

int refusalIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusal);
    return index;
}

// The words of a failed chain check: OpenSSL's text for its error code when
// the check gives one, else the whole error.
std::string chainRefusal(const std::string& error)
{
    const char* const kMessageKey = "msg=";
    const size_t at = error.find(kMessageKey);
    // For an error "x msg=y" the search stops at "msg=", four characters are skipped and "y"
    // remains. Without the key the whole error is kept, so the reason is not lost.
    const std::string why = at == std::string::npos ? error : error.substr(at + strlen(kMessageKey));
    return "far-end's certificate chain cannot be verified: " + why;
}

SSL* sslOf(X509_STORE_CTX* storeContext)
{
    if (storeContext == nullptr)
        return nullptr;
    // During a handshake OpenSSL keeps the session on the store context under this index. A store
    // context used outside a handshake has none, and the result is null.
    return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

} // namespace

ServerTls::~ServerTls()
{
    releaseTlsContexts();
    clearCaCertificatesAndCrlSerials();
}

bool ServerTls::start(const ConfigurationObjects::CorvaneServer& configuration)
{
    // Only the exact text "1.2" pins a version. Any other value, including a mistyped one, takes
    // the other branch, where the pin is 0 and contexts get no version bounds from this class.
    std::string version = Utils::getEnvVarOrDefault("OSTREL_TLS_VERSION", "1.3");
    _serverMethod = TLS_server_method();
    if (version == "1.2")
    {
        CV_LOGW(kTag, "using TLSv1.2");
        setPinnedVersion(TLS1_2_VERSION);
    }
    else
    {
        CV_LOGI(kTag, "using TLSv1.3");
        setPinnedVersion(0);
    }
    if (_serverMethod == nullptr)
    {
        CV_LOGF(kTag, "TLS_server_method() failed");
        return false;
    }

    // Must come before the first createSslCtxForName: applyVerification reads _verifyPeers while a
    // context is being made, and a later change would not reach contexts that exist already.
    configure(configuration.tls);
    // The default identity is mandatory, since getSslCtxForName falls back to "*" for each name it
    // does not know.
    if (createSslCtxForName("*", _serverMethod, configuration.certificate.certificate, configuration.certificate.key) ==
        nullptr)
    {
        CV_LOGF(kTag, "createSslCtxForName() for '*' failed");
        return false;
    }
    // One identity that cannot be loaded stops the start, even if the others are fine. Contexts
    // made before the failure stay in the map.
    for (const ConfigurationObjects::NamedIdentity& identity : configuration.additionalIdentities)
    {
        if (createSslCtxForName(identity.name.c_str(), _serverMethod, identity.certificate.certificate,
                                identity.certificate.key) == nullptr)
        {
            CV_LOGF(kTag, "createSslCtx() for '%s' failed", identity.name.c_str());
            return false;
        }
    }

    if (configuration.tls.verifyPeers)
    {
        // Nothing is returned here: a CA or serial that cannot be read is logged and skipped, and
        // the start goes on with the rest.
        loadCaCertificatesAndCrlSerials(configuration.tls);
    }
    else
    {
        CV_LOGW(kTag, "WARNING: Certificate verification has been disabled!");
        clearCaCertificatesAndCrlSerials();
    }

    _clientMethod = TLS_client_method();
    if (_clientMethod == nullptr)
    {
        CV_LOGF(kTag, "TLSv1_2_client_method() failed");
        return false;
    }
    return true;
}

void ServerTls::configure(const ConfigurationObjects::Tls& tls)
{
    _verifyPeers = tls.verifyPeers;
    _allowSelfSigned = tls.allowSelfSignedCertificates;
}

void ServerTls::applyVerification(SSL_CTX* context) const
{
    if (context == nullptr)
        return;
    // Set even when verification is off, because the SNI callback needs the owner too. The context
    // keeps a bare pointer, so this object has to outlive the handshakes made with it. The
    // const_cast is there because OpenSSL stores a plain void pointer.
    SSL_CTX_set_ex_data(context, ownerIndex(), const_cast<ServerTls*>(this));
    if (_verifyPeers)
        SSL_CTX_set_verify(context, kVerifyMode, cb_certificateVerifierHelper);
}

// The map owns the context that is returned, so callers must not free it. On failure the context
// is freed here and the map stays as it was, including an earlier entry of the same name.
SSL_CTX* ServerTls::createSslCtxForName(const char* name, const SSL_METHOD* method, const std::string& certificate,
                                        const std::string& key)
{
    SSL_CTX* context = Crypto::createSslCtx(method);
    if (context == nullptr)
    {
        CV_LOGF(kTag, "createSslCtx() failed");
        return nullptr;
    }
    if (_pinnedVersion != 0)
    {
        // Equal lower and upper bounds leave one version to negotiate: with TLS1_2_VERSION in
        // both, a far end that offers only TLS 1.3 is turned away.
        SSL_CTX_set_min_proto_version(context, _pinnedVersion);
        SSL_CTX_set_max_proto_version(context, _pinnedVersion);
    }
    SSL_CTX_set_tlsext_servername_callback(context, cb_SslSniCallback);

    std::string error;
    bool loaded = Crypto::setSslCtxCertificate(context, certificate.c_str(), key.c_str(), error);
    // An identity without its key could never finish a handshake.
    if (loaded && SSL_CTX_get0_privatekey(context) == nullptr)
    {
        error = "PEM_read_bio_PrivateKey() failed";
        loaded = false;
    }
    if (!loaded)
    {
        CV_LOGF(kTag, "%s", error.empty() ? "PEM_read_bio_X509() failed" : error.c_str());
        CV_LOGF(kTag, "loadTlsCtxCertificateFromBuffers() failed");
        // Looks at the two texts again only to give the operator a more exact reason; the outcome
        // is already settled.
        const std::string problem = Crypto::identityProblem(certificate, key);
        if (!problem.empty())
            CV_LOGF(kTag, "identity '%s': %s", name != nullptr ? name : "", problem.c_str());
        SSL_CTX_free(context);
        // OpenSSL's error queue belongs to the thread and outlives the call. Entries left in it
        // could be taken for the cause of a later, unrelated failure on this thread.
        ERR_clear_error();
        return nullptr;
    }

    applyVerification(context);

    // Host names do not depend on case, so "Example.org" and "EXAMPLE.ORG" have to share one
    // entry. getSslCtxForName folds its argument in the same way; the two must stay in step.
    const std::string key_ = toUpper(name);
    auto existing = _sslContextsByName.find(key_);
    if (existing != _sslContextsByName.end())
    {
        // Drops the map's reference only. Contexts are reference-counted, and a session created
        // from the old one holds its own reference until it ends.
        SSL_CTX_free(existing->second);
        existing->second = context;
    }
    else
    {
        _sslContextsByName.emplace(key_, context);
    }

    CV_LOGI(kTag, "loaded identity certificate for '%s':\n%s", name != nullptr ? name : "",
            Crypto::describeCertificate(SSL_CTX_get0_certificate(context)).c_str());
    return context;
}

// Names are compared whole, not as patterns: an entry "*.EXAMPLE.ORG" is not found for
// "a.example.org", which gets the "*" identity instead. The result still belongs to the map.
SSL_CTX* ServerTls::getSslCtxForName(const char* name)
{
    auto it = _sslContextsByName.find(toUpper(name != nullptr ? name : kDefaultIdentityName));
    if (it != _sslContextsByName.end())
        return it->second;
    it = _sslContextsByName.find(kDefaultIdentityName);
    return it != _sslContextsByName.end() ? it->second : nullptr;
}

void ServerTls::loadCaCertificatesAndCrlSerials(const ConfigurationObjects::Tls& tls)
{
    // Starting from empty lists makes a repeated load replace the earlier one instead of adding to
    // it.
    clearCaCertificatesAndCrlSerials();

    for (const std::string& text : tls.caCertificates)
    {
        // One configured text may hold several certificates, and each of them becomes a CA of its
        // own in the list.
        std::vector<X509*>* bundle = Crypto::loadCertificateBundle(text.c_str());
        if (bundle == nullptr || bundle->empty())
        {
            CV_LOGE(kTag, "failed to load ca certificate(s) '%s'", text.c_str());
            CV_LOGE(kTag, "%s - not trusted", Crypto::referenceProblem(text, "ca certificate").c_str());
            Crypto::deleteCertificateVector(bundle);
            continue;
        }
        for (X509* certificate : *bundle)
        {
            CV_LOGI(kTag, "loaded ca certificate '%s':\n%s", text.c_str(),
                    Crypto::describeCertificate(certificate).c_str());
            _caCertificates.push_back(certificate);
        }
        // The certificates now belong to the CA list.
        bundle->clear();
        Crypto::deleteCertificateVector(bundle);
    }

    for (const std::string& text : tls.crlSerials)
    {
        std::string serial;
        // Serials are stored in one normal form, such as 0A:1B:2C, so that checkLeaf can look a
        // certificate up without regard to how the configuration wrote it. A text that cannot be
        // normalised revokes nothing.
        if (Crypto::normaliseCrlSerial(text, serial))
        {
            _crlSerials.push_back(serial);
            CV_LOGI(kTag, "loaded crl serial '%s'", serial.c_str());
        }
        else
        {
            CV_LOGE(kTag, "Invalid CRL serial '%s', must be valid even-length hex (as xx:xx:...)", text.c_str());
        }
    }
}

void ServerTls::clearCaCertificatesAndCrlSerials()
{
    // Frees the certificates as well as emptying the list, so pointers obtained through
    // caCertificates() are dead afterwards. The cached verification store is not touched;
    // releaseTlsContexts drops that.
    Crypto::clearCertificateVector(&_caCertificates);
    _crlSerials.clear();
}

void ServerTls::releaseTlsContexts()
{
    for (auto& entry : _sslContextsByName)
        SSL_CTX_free(entry.second);
    _sslContextsByName.clear();

    // Only the cached store needs the lock; the context map above is written by the starting and
    // stopping thread alone.
    std::lock_guard<std::mutex> guard(_cacheLock);
    if (_cachedStore != nullptr)
    {
        X509_STORE_free(_cachedStore);
        // Null is what makes verifyWithCachedStore build anew, so resetting the pointer also keeps
        // a second release from freeing the store twice.
        _cachedStore = nullptr;
    }
    if (_cachedUntrusted != nullptr)
    {
        // Frees the stack itself and not the certificates in it; the plain sk_X509_free never
        // drops their references.
        sk_X509_free(_cachedUntrusted);
        _cachedUntrusted = nullptr;
    }
}

void ServerTls::releaseFarEndChain(SSL* session)
{
    if (session == nullptr)
        return;
    // Both stacks hold a reference of their own to each certificate: popping
    // and freeing leaves them valid and empty, and the session frees them
    // as usual.
    for (STACK_OF(X509) * chain : {SSL_get_peer_cert_chain(session), SSL_get0_verified_chain(session)})
    {
        // Either chain can be null, for instance when the far end sent no certificate. sk_X509_pop
        // hands over the stack's reference, which X509_free then gives up.
        while (chain != nullptr && sk_X509_num(chain) > 0)
            X509_free(sk_X509_pop(chain));
    }
}

std::string ServerTls::refusalOf(const SSL* session)
{
    const std::string* refusal =
        session != nullptr ? static_cast<const std::string*>(SSL_get_ex_data(session, refusalIndex())) : nullptr;
    // Returns a copy, because the stored string dies with the session while the caller may want
    // the text for longer.
    return refusal != nullptr ? *refusal : std::string();
}

// Each path returns OK, so a missing, unknown or unswitchable name does not end the handshake; the
// session then keeps the context it began with.
int ServerTls::cb_SslSniCallback(SSL* ssl, int*, void*)
{
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr)
    {
        CV_LOGD(kTag, "cb_SslSniCallback no servername");
        return SSL_TLSEXT_ERR_OK;
    }
    ServerTls* tls = ownerOf(ssl);
    SSL_CTX* context = tls != nullptr ? tls->getSslCtxForName(name) : nullptr;
    if (context == nullptr || context == SSL_get_SSL_CTX(ssl))
        return SSL_TLSEXT_ERR_OK;
    // On success SSL_set_SSL_CTX returns the context now in use, so a different result means the
    // switch did not happen.
    if (SSL_set_SSL_CTX(ssl, context) == context)
        CV_LOGD(kTag, "cb_SslSniCallback set SSL_CTX for %s", name);
    else
        CV_LOGE(kTag, "cb_SslSniCallback failed for SSL_set_SSL_CTX for %s", name);
    // An unknown name goes on with the default identity.
    return SSL_TLSEXT_ERR_OK;
}

// OpenSSL's own opinion, the first argument, is ignored: 1 lets the verification go on and 0 fails
// it. If the session or its owner cannot be found the answer is 0, so a lost link between the
// objects refuses the far end.
int ServerTls::cb_certificateVerifierHelper(int, X509_STORE_CTX* storeContext)
{
    if (sslOf(storeContext) == nullptr)
    {
        CV_LOGE(kTag, "cb_certificateVerifierHelper could not get ssl object");
        return 0;
    }
    ServerTls* owner = ownerOf(sslOf(storeContext));
    if (owner == nullptr)
    {
        CV_LOGE(kTag, "cb_certificateVerifierHelper could not get corvane object");
        return 0;
    }
    ServerTls& tls = *owner;
    if (!tls.verifyPeers())
    {
        CV_LOGW(kTag, "certificateVerifier called even though verification was turned off");
        return 1;
    }

    // Certificates above the leaf are let through whatever OpenSSL thought of
    // them (it knows neither the configured CAs nor a private intermediate);
    // the leaf's check builds and judges the whole chain.
    if (X509_STORE_CTX_get_error_depth(storeContext) != 0)
        return 1;

    const int index = verdictIndex();
    void* verdict = X509_STORE_CTX_get_ex_data(storeContext, index);
    // The first call at depth 0 runs the full check and stores the verdict; later calls in the
    // same verification reuse it. That avoids a second chain build and a second log line.
    if (verdict == nullptr)
    {
        std::string refusal;
        const bool accepted =
            tls.verifyCertificate(X509_STORE_CTX_get_current_cert(storeContext), storeContext, &refusal);
        verdict = accepted ? &kVerdictAccepted : &kVerdictRefused;
        X509_STORE_CTX_set_ex_data(storeContext, index, verdict);
        if (!accepted)
        {
            SSL* ssl = sslOf(storeContext);
            // Overwriting an ex-data slot does not run its free function, so a text left by an
            // earlier verification of this session has to be deleted by hand.
            delete static_cast<std::string*>(SSL_get_ex_data(ssl, refusalIndex()));
            SSL_set_ex_data(ssl, refusalIndex(), new std::string(refusal));
        }
    }
    if (verdict == &kVerdictAccepted)
    {
        // OpenSSL may have recorded an error of its own, such as a missing issuer, before this
        // check accepted the leaf. Without the reset, the session's verify result would still
        // report it.
        X509_STORE_CTX_set_error(storeContext, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// The chain is consulted only when the leaf's own checks do not decide. An allowed self-signed
// certificate is accepted without a CA, and a revoked or expired one is refused before any chain
// is built.
bool ServerTls::verifyCertificate(X509* certificate, X509_STORE_CTX* storeContext, std::string* refusal)
{
    const LeafVerdict verdict = checkLeaf(certificate, refusal);
    if (verdict != LeafVerdict::ChainNeeded)
        return verdict == LeafVerdict::Accepted;
    return verifyChain(certificate, storeContext, refusal);
}

bool ServerTls::verifyDerCertificates(const std::vector<std::vector<uint8_t>>& chain)
{
    std::vector<X509*> parsed;
    for (const std::vector<uint8_t>& der : chain)
    {
        // d2i_X509 moves the pointer it is given past the bytes it has read, so it works on a
        // copy.
        const unsigned char* cursor = der.data();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        if (certificate == nullptr)
            break;
        parsed.push_back(certificate);
    }
    bool verified = false;
    // The loop stops at the first unreadable entry, which leaves parsed shorter than chain. With
    // three entries and a bad second one, 1 differs from 3 and the far end is refused, although
    // its leaf could be read.
    if (parsed.size() != chain.size())
        CV_LOGE(kTag, "far-end's certificate could not be read");
    else
    {
        // An empty chain passes the size comparison as 0 equals 0 and arrives here as a null leaf,
        // which checkLeaf refuses.
        X509* leaf = parsed.empty() ? nullptr : parsed.front();
        const LeafVerdict verdict = checkLeaf(leaf, nullptr);
        if (verdict != LeafVerdict::ChainNeeded)
            verified = verdict == LeafVerdict::Accepted;
        else
        {
            // As on TLS links: the far end's own certificates are untrusted
            // helpers, never anchors.
            std::vector<X509*> intermediates;
            for (size_t i = 1; i < parsed.size(); ++i)
            {
                // Skips a repeated leaf and self-signed certificates. If nothing else is left, the
                // cached store can serve, as for a far end that sent its leaf alone.
                if (X509_cmp(parsed[i], leaf) != 0 && !Crypto::isSelfSigned(parsed[i]))
                    intermediates.push_back(parsed[i]);
            }
            std::string error;
            bool storeFailed = false;
            if (intermediates.empty())
                verified = verifyWithCachedStore(leaf, error);
            else if (!verifyWithUntrusted(leaf, intermediates, error, storeFailed))
            {
                // A failed store build has already written its own line, so a second one is held
                // back.
                if (!storeFailed && _refusalLog.admit(this))
                    CV_LOGE(kTag, "isCertVerifiedByCollection failed: %s\n%s\n%s", error.c_str(),
                            Crypto::describeCertificate(leaf).c_str(), Crypto::certificateToPem(leaf).c_str());
            }
            else
                verified = true;
        }
    }
    // parsed holds the only references taken here; leaf and intermediates merely borrow from it.
    // Freeing has to wait until the checks are over, and no path above returns early.
    for (X509* certificate : parsed)
        X509_free(certificate);
    return verified;
}

// The order matters: revocation and validity come before the self-signed rule, so that allowing
// self-signed certificates does not admit a listed or expired one. Running out of log budget
// silences lines but does not change a verdict.
ServerTls::LeafVerdict ServerTls::checkLeaf(X509* certificate, std::string* refusal)
{
    if (certificate == nullptr)
    {
        if (_refusalLog.admit(this))
            CV_LOGW(kTag, "far-end did not present a certificate");
        if (refusal != nullptr)
            *refusal = "far-end did not present a certificate";
        return LeafVerdict::Refused;
    }

    if (!_crlSerials.empty())
    {
        // Asked only when serials are configured. A certificate without a serial could not be
        // matched against the list, so it is refused instead of slipping past it.
        if (Crypto::getCertificateSerialNumber(certificate, ":").empty())
            return refuse(certificate, "far-end's certificate does not have a serial number", refusal);
        if (Crypto::isSerialListed(certificate, _crlSerials))
            return refuse(certificate, "far-end's certificate is on our CRL", refusal);
    }

    // 1 means not yet valid and 2 means expired; any other result counts as within the period
    // here.
    const int validity = Crypto::checkCertificateValidityPeriod(certificate);
    if (validity == 1)
        return refuse(certificate, "far-end's certificate is not yet valid", refusal);
    if (validity == 2)
        return refuse(certificate, "far-end's certificate has expired", refusal);

    if (Crypto::isSelfSigned(certificate))
    {
        if (_allowSelfSigned)
            return LeafVerdict::Accepted;
        return refuse(certificate, "far-end presented a self-signed certificate", refusal);
    }
    return LeafVerdict::ChainNeeded;
}

ServerTls::LeafVerdict ServerTls::refuse(X509* certificate, const char* reason, std::string* refusal)
{
    if (_refusalLog.admit(this))
        CV_LOGE(kTag, "%s:\n%s", reason, Crypto::describeCertificate(certificate).c_str());
    if (refusal != nullptr)
        *refusal = reason;
    return LeafVerdict::Refused;
}

// Far ends that bring no usable intermediates share the cached store, which spares a build for
// each handshake. The others get a store of their own, so that one far end's certificates do not
// enter the check of another.
bool ServerTls::verifyChain(X509* certificate, X509_STORE_CTX* storeContext, std::string* refusal)
{
    // The far end's own certificates other than the leaf. Self-signed ones are
    // left out: a far end cannot bring its own trust anchor, and the shared
    // chain check forgives a self-signed certificate met in the chain.
    std::vector<X509*> intermediates;
    // The stack and its certificates belong to the store context. Nothing is freed here, and
    // intermediates holds pointers that are good only for the length of this call.
    STACK_OF(X509)* sent = storeContext != nullptr ? X509_STORE_CTX_get0_untrusted(storeContext) : nullptr;
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i)
    {
        X509* other = sk_X509_value(sent, i);
        if (other != nullptr && X509_cmp(other, certificate) != 0 && !Crypto::isSelfSigned(other))
            intermediates.push_back(other);
    }

    std::string error;
    bool verified;
    if (!intermediates.empty())
        verified = verifyWithFarEndIntermediates(certificate, storeContext, intermediates, error);
    else
        verified = verifyWithCachedStore(certificate, error);
    if (!verified && refusal != nullptr)
        *refusal = chainRefusal(error);
    return verified;
}

bool ServerTls::verifyWithFarEndIntermediates(X509* certificate, X509_STORE_CTX* storeContext,
                                              const std::vector<X509*>& intermediates, std::string& error)
{
    // Used by the fallback alone; verifyWithUntrusted puts together its own collection from the
    // same two lists.
    std::vector<X509*> collection(_caCertificates);
    collection.insert(collection.end(), intermediates.begin(), intermediates.end());

    bool verified = false;
    SSL* ssl = sslOf(storeContext);
    SSL_CTX* sslContext = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
    const char* fallback = nullptr;
    if (ssl == nullptr)
        fallback = "verifyCertificate: could not get SSL, using fallback";
    else if (sslContext == nullptr)
        fallback = "verifyCertificate: could not get SSL_CTX, using fallback";
    else if (SSL_CTX_get_cert_store(sslContext) == nullptr)
        fallback = "verifyCertificate: SSL context has no certificate store, using fallback";

    if (fallback != nullptr)
    {
        CV_LOGD(kTag, "%s", fallback);
        verified = Crypto::isCertVerifiedByCollection(certificate, &collection, &error, nullptr, nullptr);
    }
    else
    {
        bool storeFailed = false;
        // error is filled even when the store cannot be built, so verifyChain still has a text to
        // turn into the refusal.
        verified = verifyWithUntrusted(certificate, intermediates, error, storeFailed);
        if (storeFailed)
            return false;
    }

    if (!verified && _refusalLog.admit(this))
    {
        CV_LOGE(kTag, "isCertVerifiedByCollection failed: %s\n%s\n%s", error.c_str(),
                Crypto::describeCertificate(certificate).c_str(), Crypto::certificateToPem(certificate).c_str());
    }
    return verified;
}

bool ServerTls::verifyWithCachedStore(X509* certificate, std::string& error)
{
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    {
        // The lock covers building the store and copying the two pointers, not the verification
        // below, so handshakes on several threads wait for each other only briefly.
        std::lock_guard<std::mutex> guard(_cacheLock);
        if (_cachedStore == nullptr &&
            !Crypto::buildCertificateStore(&_caCertificates, &error, &_cachedStore, &_cachedUntrusted))
        {
            CV_LOGE(kTag, "Failed to create verification store: %s", error.c_str());
            return false;
        }
        store = _cachedStore;
        untrusted = _cachedUntrusted;
    }
    // The store and stack stay until releaseTlsContexts, which runs only
    // after the i/o loops that verify have been joined.
    const bool verified = Crypto::isCertVerifiedByCollection(certificate, &_caCertificates, &error, store, untrusted);
    if (!verified && _refusalLog.admit(this))
    {
        CV_LOGE(kTag, "isCertVerifiedByCollection failed: %s\n%s\n%s", error.c_str(),
                Crypto::describeCertificate(certificate).c_str(), Crypto::certificateToPem(certificate).c_str());
    }
    return verified;
}

// Store and stack live for this call only. The store is built from the configured CAs, without the
// far end's certificates, which go into the separate untrusted stack.
bool ServerTls::verifyWithUntrusted(X509* certificate, const std::vector<X509*>& intermediates, std::string& error,
                                    bool& storeFailed)
{
    std::vector<X509*> collection(_caCertificates);
    collection.insert(collection.end(), intermediates.begin(), intermediates.end());
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    if (!Crypto::buildCertificateStore(&_caCertificates, &error, &store, &untrusted))
    {
        CV_LOGE(kTag, "Failed to create verification store: %s", error.c_str());
        storeFailed = true;
        return false;
    }
    // Untrusted, not anchors: the chain must still end at a configured or
    // system CA.
    for (X509* intermediate : intermediates)
    {
        CV_LOGD(kTag, "verifyCertificate: adding chain cert '%s' to verification collection",
                Crypto::getCertificateSubjectElement(intermediate, "CN").c_str());
        // sk_X509_push returns the new number of elements, so 0 or less means failure. The check
        // then goes on without that certificate, and the chain may fail for want of it. The stack
        // takes no reference.
        if (sk_X509_push(untrusted, intermediate) <= 0)
            CV_LOGW(kTag, "verifyCertificate: failed to add chain cert to verification store");
    }
    const bool verified = Crypto::isCertVerifiedByCollection(certificate, &collection, &error, store, untrusted);
    // Only the stack is freed, since its certificates have other owners. Using sk_X509_pop_free
    // here would release intermediates that the caller still uses, for example when it logs or
    // frees them.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return verified;
}
