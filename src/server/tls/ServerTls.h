#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "shared/LogBudget.h"

namespace ConfigurationObjects
{
class CorvaneServer;
class Tls;
} // namespace ConfigurationObjects

// The server's TLS identities (one context per server name, "*" the default),
// its trusted CA certificates and revoked serials, and the far-end
// certificate check that every TLS path of the server shares.
//
// Contexts, CA list, serials and the verification switches are written on
// "main" during start and stop only, and read without locks by the i/o
// threads during handshakes. _cacheLock protects the cached verification
// store, which the first verification without intermediates builds.
class ServerTls
{
  public:
    ServerTls() = default;
    ~ServerTls();
    ServerTls(const ServerTls&) = delete;
    ServerTls& operator=(const ServerTls&) = delete;

    // The start steps of the server's TLS: the protocol version (from
    // OSTREL_TLS_VERSION), the identities of the configuration, the trusted
    // CAs and revoked serials, and the methods of both link directions.
    // False, with the fatal line written, when start must fail; the caller
    // then releases the contexts made so far.
    bool start(const ConfigurationObjects::CorvaneServer& configuration);
    // Null before start.
    const SSL_METHOD* getServerMethod() const { return _serverMethod; }
    const SSL_METHOD* getClientMethod() const { return _clientMethod; }

    // Takes the verification switches of the configuration's "tls" object.
    void configure(const ConfigurationObjects::Tls& tls);
    // A protocol version every context is held to (TLS1_2_VERSION), or 0 for
    // the version-flexible default.
    void setPinnedVersion(int version) { _pinnedVersion = version; }
    int getPinnedVersion() const { return _pinnedVersion; }

    // A context for method with the identity, entered under the upper-cased
    // name (replacing one of the same name); null, with a fatal line, when it
    // cannot be made.
    SSL_CTX* createSslCtxForName(const char* name, const SSL_METHOD* method, const std::string& certificate,
                                 const std::string& key);
    // The context of the upper-cased name, else that of "*", else null; null
    // stands for "*".
    SSL_CTX* getSslCtxForName(const char* name);

    void loadCaCertificatesAndCrlSerials(const ConfigurationObjects::Tls& tls);
    void clearCaCertificatesAndCrlSerials();

    // The whole far-end check: revocation, validity, the self-signed rule and
    // the chain, through the far end's intermediates, to a configured or
    // system CA. storeContext may be null. A refused certificate's reason,
    // in a few words, goes to refusal when given.
    bool verifyCertificate(X509* certificate, X509_STORE_CTX* storeContext, std::string* refusal = nullptr);
    // The same check for a far end known by DER only (QUIC links): its leaf
    // first, then the intermediates it sent.
    bool verifyDerCertificates(const std::vector<std::vector<uint8_t>>& chain);

    // Installs the server's verification on a context of its own (outbound
    // peer links, the QUIC listener), and ties the context to this object,
    // as every context made here is.
    void applyVerification(SSL_CTX* context) const;

    // Drops the far end's intermediates (and OpenSSL's copy of the verified
    // chain) from an established session: about 5 KiB a link that nothing
    // reads once the handshake's check has run. The far end's own
    // certificate stays (SSL_get1_peer_certificate). Call it on the thread
    // that drives the session, after the handshake.
    static void releaseFarEndChain(SSL* session);
    // Why the far-end check refused the far end of session during its
    // handshake; empty when it refused nothing. On the session's thread.
    static std::string refusalOf(const SSL* session);

    // Frees every context and the cached verification store.
    void releaseTlsContexts();

    bool verifyPeers() const { return _verifyPeers; }
    bool allowSelfSigned() const { return _allowSelfSigned; }
    const std::vector<X509*>& caCertificates() const { return _caCertificates; }
    const std::vector<std::string>& crlSerials() const { return _crlSerials; }
    size_t contextCount() const { return _sslContextsByName.size(); }

    // OpenSSL callbacks; both find their ServerTls through the context of the
    // connection they serve, so that any number of them may exist.
    static int cb_SslSniCallback(SSL* ssl, int* alert, void* arg);
    static int cb_certificateVerifierHelper(int preverify, X509_STORE_CTX* storeContext);

  private:
    enum class LeafVerdict
    {
        Refused,
        Accepted,    // self-signed and allowed
        ChainNeeded, // the chain decides
    };
    // Revocation, validity and the self-signed rule.
    LeafVerdict checkLeaf(X509* certificate, std::string* refusal);
    // The line of a refused certificate, "<reason>:" and its description.
    LeafVerdict refuse(X509* certificate, const char* reason, std::string* refusal);
    bool verifyChain(X509* certificate, X509_STORE_CTX* storeContext, std::string* refusal);
    bool verifyWithFarEndIntermediates(X509* certificate, X509_STORE_CTX* storeContext,
                                       const std::vector<X509*>& intermediates, std::string& error);
    bool verifyWithCachedStore(X509* certificate, std::string& error);
    // storeFailed: the store could not be built (its line is written).
    bool verifyWithUntrusted(X509* certificate, const std::vector<X509*>& intermediates, std::string& error,
                             bool& storeFailed);

    const SSL_METHOD* _serverMethod = nullptr;
    const SSL_METHOD* _clientMethod = nullptr;
    bool _verifyPeers = true;
    bool _allowSelfSigned = false;
    int _pinnedVersion = 0;
    std::unordered_map<std::string, SSL_CTX*> _sslContextsByName; // owned
    std::vector<X509*> _caCertificates;                           // owned
    std::vector<std::string> _crlSerials;                         // normalised, as 0A:1B:2C

    // Any far end can have its certificate refused with each new connection.
    LogBudget _refusalLog{"Corvane", "lines about refused far-end certificates", LOG_LEVEL_ERROR};

    // _cacheLock protects the following state.
    std::mutex _cacheLock;
    X509_STORE* _cachedStore = nullptr;
    STACK_OF(X509) * _cachedUntrusted = nullptr;
};
