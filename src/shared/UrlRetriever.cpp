/*
 * Fetches one URL over HTTP/1.1, with or without TLS, on the caller's thread or on its own. Both
 * ways split the URL, build the TLS context and then connect, send and read under a single
 * deadline counted from _startMs. fetchSync() tries once, while the thread of fetchAsync() repeats
 * failed connects until the deadline. The outcome is left in _result, _httpStatus and
 * _responseBody before _done is signalled. stop() ends a running fetch by clearing _running and
 * shutting down the socket, which is why _fd is changed under _socketLock.
 */
#include "shared/UrlRetriever.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "shared/Certificates.h"
#include "shared/CrlSerials.h"
#include "shared/HttpParser.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/TlsContexts.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

const char* const kTag = "UrlRetriever";
constexpr int kHandshakePollMs = 100;
constexpr int kPauseStepMs = 100;

// The request line carries the target with its control bytes, spaces and
// DEL percent-encoded: a URL must not be able to end the line and write
// header lines of its own.
std::string requestLineTarget(const std::string& target)
{
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(target.size());
    for (unsigned char c : target)
    {
        // A space (0x20) becomes "%20" and a line feed (0x0A) "%0A". A '%' passes unchanged, so
        // text that is already encoded is not encoded twice. The loop variable must be unsigned:
        // as negative values, bytes from 0x80 up would pass the first test.
        if (c <= 0x20 || c == 0x7F)
        {
            encoded += '%';
            encoded += kHexDigits[c >> 4];
            encoded += kHexDigits[c & 0x0F];
        }
        else
        {
            encoded += static_cast<char>(c);
        }
    }
    return encoded;
}

// OpenSSL hands back the pointer registered in createSslContext(). Returning 0 refuses the
// certificate, so a missing object ends in refusal.
int verifyTrampoline(X509_STORE_CTX* context, void* retriever)
{
    if (retriever == nullptr)
    {
        CV_LOGE(kTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return static_cast<UrlRetriever*>(retriever)->certificateVerifier(context);
}

std::string firstOpenSslError()
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "none";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// A Content-Length value: one or more digits, nothing else, within 64 bits.
bool parseContentLength(const char* text, size_t length, uint64_t& out)
{
    if (text == nullptr || length == 0)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i)
    {
        // A character below '0' wraps to a huge unsigned number, so the one comparison with 9
        // rejects it too. The second test asks, before multiplying, whether the result would fit:
        // after 1844674407370955161 a final 5 gives exactly UINT64_MAX and is accepted, while for
        // a 6 the bound drops to 1844674407370955160 and the value is refused.
        const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
        if (digit > 9 || value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

} // namespace

UrlRetriever::UrlRetriever() = default;

// stop() must come first: it waits for a running fetch, which still uses the context and the CA
// list.
UrlRetriever::~UrlRetriever()
{
    stop();
    freeCaList();
    if (_sslContext != nullptr)
        SSL_CTX_free(_sslContext);
}

void UrlRetriever::setUrl(const char* url)
{
    _target = url != nullptr ? url : "";
}

void UrlRetriever::setMethod(const char* method)
{
    _method = method != nullptr && method[0] != '\0' ? method : "GET";
}

void UrlRetriever::addHeader(const std::string& line)
{
    if (!line.empty())
        _headers.push_back(line);
}

// Both values are cleared first, so a certificate set without a key does not keep the key of an
// earlier one. A key without a certificate is ignored.
void UrlRetriever::setClientCertificate(const char* certificate, const char* privateKey)
{
    _clientCertificate.clear();
    _clientKey.clear();
    if (certificate == nullptr || certificate[0] == '\0')
        return;
    _clientCertificate = certificate;
    if (privateKey != nullptr && privateKey[0] != '\0')
        _clientKey = privateKey;
}

const char* UrlRetriever::getResultName(Result_t result)
{
    switch (result)
    {
    case None:
        return "none";
    case SetupFailure:
        return "setup_failure";
    case ConnectTimeout:
        return "connect_timeout";
    case ConnectFailure:
        return "connect_failure";
    case TlsHandshakeTimeout:
        return "tls_handshake_timeout";
    case TlsHandshakeFailure:
        return "tls_handshake_failure";
    case WriteTimeout:
        return "write_timeout";
    case WriteFailure:
        return "write_failure";
    case ReadTimeout:
        return "read_timeout";
    case ReadFailure:
        return "read_failure";
    case ParseFailure:
        return "parse_failure";
    case InternalFailure:
        return "internal_failure";
    }
    return "unknown";
}

// The limit covers the whole fetch, not one step, and uses the steady clock, so setting the system
// time does not move it. With a timeout of 5000 ms, 4999 is still within and 5000 is not.
bool UrlRetriever::withinDeadline() const
{
    return Utils::steadyNowMs() - _startMs < static_cast<int64_t>(_timeoutMs);
}

// Held at 0 once time is up: after 5200 of 5000 ms the difference is -200, which as an unsigned
// value would turn into a very long wait in poll().
uint32_t UrlRetriever::remainingMs() const
{
    int64_t left = static_cast<int64_t>(_timeoutMs) - (Utils::steadyNowMs() - _startMs);
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Splits the URL in _target into _host, _port and _tlsOn, and leaves only path and query in
// _target. If host and port are already set, _target is used as the request target as it stands.
// On a parse error the members stay unchanged, because parseUrl() works on a copy.
void UrlRetriever::prepareTarget()
{
    if (!_host.empty() && _port > 0)
        return;
    if (_target.empty())
        return;
    std::string copy = _target;
    ParsedUrl url;
    if (parseUrl(&url, &copy[0]) != 0)
        return;
    _host = url.host != nullptr ? url.host : "";
    _port = url.port;
    std::string scheme = url.scheme != nullptr ? url.scheme : "";
    // Port 0 means the URL named none, so the scheme supplies 443 or 80 and decides about TLS.
    if (_port == 0)
    {
        if (strcasecmp(scheme.c_str(), "https") == 0)
        {
            _port = 443;
            _tlsOn = true;
        }
        else if (strcasecmp(scheme.c_str(), "http") == 0)
        {
            _port = 80;
            _tlsOn = false;
        }
    }
    else if (strcasecmp(scheme.c_str(), "https") == 0)
    {
        _tlsOn = true;
    }
    // The slash is put in front here: path "a/b" with query "x=1" gives "/a/b?x=1", and a missing
    // path gives "/".
    _target = std::string("/") + (url.path != nullptr ? url.path : "");
    if (url.query != nullptr)
        _target += std::string("?") + url.query;
}

void UrlRetriever::freeCaList()
{
    Crypto::clearCertificateVector(&_caList);
}

bool UrlRetriever::loadCaCertificates()
{
    freeCaList();
    for (const std::string& entry : _tls.caCertificates)
    {
        std::vector<X509*>* bundle = Crypto::loadCertificateBundle(entry.c_str());
        if (bundle == nullptr || bundle->empty())
        {
            CV_LOGE(kTag, "failed to load ca certificate(s) '%s' verification", entry.c_str());
            if (bundle != nullptr)
                Crypto::deleteCertificateVector(bundle);
            continue;
        }
        // The certificates now belong to _caList. The bundle is emptied before it is deleted, so
        // that they are not released along with it.
        _caList.insert(_caList.end(), bundle->begin(), bundle->end());
        bundle->clear();
        Crypto::deleteCertificateVector(bundle);
    }
    // An entry that fails to load is skipped as long as another one loads. The cached CA
    // certificates are used only when none are configured.
    if (_caList.empty())
    {
        // Configured authorities that all fail to load must not silently turn
        // into "trust every public root".
        if (!_tls.caCertificates.empty())
        {
            CV_LOGE(kTag, "{%p} none of the %zu configured ca certificate entries could be loaded",
                    static_cast<void*>(this), _tls.caCertificates.size());
            return false;
        }
        Crypto::copyCachedCaCertificates(_caList);
    }

    _crlSerials.clear();
    for (const std::string& text : _tls.crlSerials)
    {
        std::string serial;
        if (Crypto::normaliseCrlSerial(text, serial))
            _crlSerials.push_back(serial);
        else
            CV_LOGE(kTag, "Invalid CRL serial '%s', must be valid even-length hex (as xx:xx:...)", text.c_str());
    }
    return true;
}

bool UrlRetriever::createSslContext()
{
    if (!_tlsOn)
        return true;
    const void* self = this;
    auto fail = [this]()
    {
        if (_sslContext != nullptr)
        {
            SSL_CTX_free(_sslContext);
            _sslContext = nullptr;
        }
        freeCaList();
        return false;
    };

    // A context can be left from an earlier asynchronous fetch, since fetchThread() does not free
    // it; this call or the destructor does.
    if (_sslContext != nullptr)
    {
        SSL_CTX_free(_sslContext);
        _sslContext = nullptr;
    }
    const SSL_METHOD* method = TLS_client_method();
    if (method == nullptr)
    {
        CV_LOGF(kTag, "{%p} TLS_client_method() failed", self);
        return fail();
    }
    _sslContext = Crypto::createSslCtx(method);
    if (_sslContext == nullptr)
    {
        CV_LOGF(kTag, "{%p} createSslCtx() failed", self);
        return fail();
    }
    if (!_clientCertificate.empty())
    {
        std::string error;
        if (!Crypto::setSslCtxCertificate(_sslContext, _clientCertificate.c_str(),
                                          _clientKey.empty() ? nullptr : _clientKey.c_str(), error))
        {
            CV_LOGF(kTag, "{%p} %s", self, error.c_str());
            return fail();
        }
    }
    // With verifyPeers off no CA certificates are loaded and the host name is not compared either,
    // as hostMatches() is reached only through the verify callback.
    if (!_tls.verifyPeers)
    {
        SSL_CTX_set_verify(_sslContext, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    if (!loadCaCertificates())
        return fail();
    // With SSL_VERIFY_PEER a 0 from the callback ends the handshake. The context keeps the this
    // pointer, so it must not be used after this object is gone.
    SSL_CTX_set_verify(_sslContext, SSL_VERIFY_PEER, nullptr);
    // Replaces the library's chain check: the whole decision, chain
    // included, is taken once, on the leaf.
    SSL_CTX_set_cert_verify_callback(_sslContext, verifyTrampoline, this);
    return true;
}

bool UrlRetriever::hostMatches(X509* certificate)
{
    int rc;
    // Certificates list IP addresses and DNS names as different kinds of entry, so each needs its
    // own check. Only 1 means a match; 0 is a mismatch and negative values are errors, and both
    // refuse.
    if (Utils::isIpLiteral(_host.c_str()))
        rc = X509_check_ip_asc(certificate, _host.c_str(), 0);
    else
        rc = X509_check_host(certificate, _host.c_str(), _host.size(), 0, nullptr);
    if (rc == 1)
        return true;
    CV_LOGE(kTag, "far-end's certificate does not match host '%s' - denying access", _host.c_str());
    return false;
}

// Returns 1 to accept and 0 to refuse. Dates, serial list and self-signature are checked before
// the chain, and each accepting path ends in hostMatches(), so a good chain for another host is
// still refused. The certificate is borrowed from the context and must not be freed here.
int UrlRetriever::certificateVerifier(X509_STORE_CTX* context)
{
    X509* certificate = X509_STORE_CTX_get0_cert(context);
    if (certificate == nullptr)
    {
        CV_LOGW(kTag, "far-end did not present a certificate - denying access");
        return 0;
    }
    if (globalLogger != nullptr && globalLogger->isEnabled(LOG_LEVEL_DEBUG))
        CV_LOGD(kTag, "certificateVerifier - far-end certificate:\n%s",
                Crypto::describeCertificate(certificate).c_str());

    // Needed although X509_verify_cert() checks dates as well, because an allowed self-signed
    // certificate never gets that far.
    int validity = Crypto::checkCertificateValidityPeriod(certificate);
    if (validity != 0)
    {
        if (validity == 1)
            CV_LOGE(kTag, "far-end's certificate is not yet valid - denying access");
        else if (validity == 2)
            CV_LOGE(kTag, "far-end's certificate has expired - denying access");
        else
            CV_LOGE(kTag, "far-end's certificate dates could not be verified - denying access");
        return 0;
    }

    // Without configured serials this step is skipped. With them, a certificate that has no serial
    // is refused, since it could not be compared with the list.
    if (!_crlSerials.empty())
    {
        if (Crypto::getCertificateSerialNumber(certificate, ":").empty())
        {
            CV_LOGE(kTag, "far-end's certificate does not have a serial number:\n%s",
                    Crypto::describeCertificate(certificate).c_str());
            return 0;
        }
        if (Crypto::isSerialListed(certificate, _crlSerials))
        {
            CV_LOGE(kTag, "far-end's certificate is on our CRL:\n%s", Crypto::describeCertificate(certificate).c_str());
            return 0;
        }
    }

    // Decided by the flag alone: without it a self-signed certificate is refused even if the same
    // one is in _caList.
    if (Crypto::isSelfSigned(certificate))
    {
        if (_tls.allowSelfSignedCertificates)
            return hostMatches(certificate) ? 1 : 0;
        CV_LOGE(kTag, "far-end presented a self-signed certificate - denying access");
        return 0;
    }

    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
    {
        CV_LOGE(kTag, "X509_STORE_new failed - denying access");
        return 0;
    }
    // The store takes its own reference to each certificate, so freeing it later leaves _caList
    // intact. A certificate that cannot be added is logged and left out of the chain check.
    for (X509* ca : _caList)
    {
        if (X509_STORE_add_cert(store, ca) != 1)
            CV_LOGE(kTag, "X509_STORE_add_cert failed for ca certificate - denying access");
    }
    X509_STORE_CTX* verify = X509_STORE_CTX_new();
    if (verify == nullptr)
    {
        CV_LOGE(kTag, "X509_STORE_CTX_new failed - denying access");
        X509_STORE_free(store);
        return 0;
    }
    // The extra certificates sent by the far end go in as untrusted: they may serve as links in
    // the chain, but trust has to come from the store filled from _caList.
    if (X509_STORE_CTX_init(verify, store, certificate, X509_STORE_CTX_get0_untrusted(context)) != 1)
    {
        CV_LOGE(kTag, "X509_STORE_CTX_init failed - denying access");
        X509_STORE_CTX_free(verify);
        X509_STORE_free(store);
        return 0;
    }
    int verified = X509_verify_cert(verify);
    int errorCode = X509_STORE_CTX_get_error(verify);
    X509_STORE_CTX_free(verify);
    X509_STORE_free(store);

    if (verified == 1)
        return hostMatches(certificate) ? 1 : 0;
    // The flag also covers a chain that fails because its self-signed root is not in _caList. Any
    // other verify error still refuses, and the host must match here too.
    if ((errorCode == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || errorCode == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) &&
        _tls.allowSelfSignedCertificates)
        return hostMatches(certificate) ? 1 : 0;
    CV_LOGE(kTag, "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", 0, errorCode,
            X509_verify_cert_error_string(errorCode));
    // Copied to the outer context so that OpenSSL reports this error as the result of the
    // verification.
    X509_STORE_CTX_set_error(context, errorCode);
    return 0;
}

// Returns 1 when ready, 0 on timeout and -1 on error or without a socket. The lock is held only to
// copy the descriptor, so stop() can shut the socket down during the wait, which wakes poll(). A
// hang-up also counts as ready, and the caller's next read or write then finds the error. A signal
// restarts the wait with the time that is left.
int UrlRetriever::waitReady(bool forWrite)
{
    int fd;
    {
        std::lock_guard<std::mutex> guard(_socketLock);
        fd = _fd;
    }
    if (fd < 0)
        return -1;
    // poll, not select: a busy server's descriptors pass FD_SETSIZE.
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int rc;
    do
    {
        rc = poll(&p, 1, static_cast<int>(remainingMs()));
    } while (rc < 0 && errno == EINTR && _running.load() && withinDeadline());
    if (rc < 0)
        return -1;
    return rc == 0 ? 0 : 1;
}

// The TLS object goes first because it still refers to the descriptor. Closing and resetting _fd
// happen under one lock, so stop() cannot shut down a number that the system has already given to
// something else. A second call does nothing.
void UrlRetriever::closeConnection()
{
    if (_ssl != nullptr)
    {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    std::lock_guard<std::mutex> guard(_socketLock);
    if (_fd >= 0)
    {
        close(_fd);
        _fd = -1;
    }
}

// Tries the resolved addresses in turn until one connects, then completes the TLS handshake on it.
// After a TLS failure the socket and _ssl stay open, so the caller has to run closeConnection().
bool UrlRetriever::connectToHost()
{
    const void* self = this;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(_host.c_str(), nullptr, &hints, &list) != 0)
    {
        CV_LOGE(kTag, "{%p} getaddrinfo('%s') failed, errno=%d", self, _host.c_str(), errno);
        return false;
    }

    bool connected = false;
    for (addrinfo* ai = list; ai != nullptr && !connected && _running.load(); ai = ai->ai_next)
    {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        sockaddr_storage address;
        memset(&address, 0, sizeof(address));
        memcpy(&address, ai->ai_addr, ai->ai_addrlen);
        if (ai->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(_port));
        else
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(_port));

        int fd = socket(ai->ai_family, SOCK_STREAM, 0);
        if (fd < 0)
        {
            CV_LOGE(kTag, "{%p} socket() failed", self);
            continue;
        }
        if (!Utils::setSocketReuseAddress(fd, true))
        {
            CV_LOGE(kTag, "{%p} setsockopt(SO_REUSEADDR) failed", self);
            close(fd);
            continue;
        }
        Utils::applyPlatformSocketOptions(fd);
        if (!Utils::setBlocking(fd, false))
        {
            CV_LOGE(kTag, "{%p} failed to set non-blocking mode", self);
            close(fd);
            continue;
        }
        {
            // Stored before connect(), so that waitReady() can poll the socket and stop() can
            // break off a connect that is still pending.
            std::lock_guard<std::mutex> guard(_socketLock);
            _fd = fd;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(ai->ai_addrlen)) == 0)
        {
            connected = true;
            break;
        }
        if (errno == EINPROGRESS || errno == EAGAIN)
        {
            int ready = waitReady(true);
            int error = 0;
            socklen_t len = sizeof(error);
            // Writable only means that the attempt is over. SO_ERROR tells how it ended; without
            // it a refused connection would look like a good one.
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            {
                connected = true;
                break;
            }
            if (ready == 0)
                CV_LOGW(kTag, "connect timeout after %u ms", remainingMs());
        }
        closeConnection();
    }
    freeaddrinfo(list);

    if (!connected)
    {
        // A fetch ended by stop() is also reported as ConnectTimeout; ConnectFailure is kept for
        // errors with time left.
        _result = _running.load() && withinDeadline() ? ConnectFailure : ConnectTimeout;
        CV_LOGE(kTag, "{%p} connect() failed/timed out after %u ms", self, _timeoutMs);
        closeConnection();
        return false;
    }
    if (!_tlsOn)
        return true;

    _ssl = SSL_new(_sslContext);
    if (_ssl == nullptr)
    {
        CV_LOGE(kTag, "{%p} SSL_new() failed", self);
        return false;
    }
    if (SSL_set_fd(_ssl, _fd) != 1)
    {
        CV_LOGE(kTag, "{%p} SSL_set_fd() failed", self);
        return false;
    }
    if (!_host.empty() && SSL_set_tlsext_host_name(_ssl, _host.c_str()) != 1)
    {
        CV_LOGE(kTag, "{%p} SSL_set_tlsext_host_name('%s') failed", self, _host.c_str());
        return false;
    }

    while (_running.load() && withinDeadline())
    {
        // SSL_get_error() also looks at the thread's error queue, so an old entry left there could
        // make a plain "want read" look like a fatal error.
        ERR_clear_error();
        int rc = SSL_connect(_ssl);
        if (rc == 1)
            return true;
        int sslError = SSL_get_error(_ssl, rc);
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)
        {
            // The wait follows what TLS asks for, as the handshake both reads and writes. Anything
            // but 1 from waitReady(), a lost socket included, is reported as a timeout.
            if (waitReady(sslError == SSL_ERROR_WANT_WRITE) != 1)
            {
                CV_LOGW(kTag, "{%p} SSL_connect timeout after %u ms", self, _timeoutMs);
                _result = TlsHandshakeTimeout;
                return false;
            }
            continue;
        }
        CV_LOGE(kTag, "{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s", self, rc, sslError,
                _host.c_str(), firstOpenSslError().c_str());
        for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
        {
            char text[256];
            ERR_error_string_n(code, text, sizeof(text));
            CV_LOGE(kTag, "{%p} OpenSSL: %s", self, text);
        }
        _result = TlsHandshakeFailure;
        return false;
    }
    CV_LOGW(kTag, "{%p} SSL_connect exceeded max operation time", self);
    _result = TlsHandshakeTimeout;
    return false;
}

std::string UrlRetriever::hostHeaderValue() const
{
    // An IPv6 literal is bracketed, and the port is named unless it is the
    // scheme's default (RFC 9110 section 7.2).
    std::string value = _host.find(':') != std::string::npos ? "[" + _host + "]" : _host;
    // Port 443 with TLS and port 80 without are left out; port 8080 adds ":8080", and port 80 with
    // TLS adds ":80".
    if (_port > 0 && _port != (_tlsOn ? 443 : 80))
        value += ":" + std::to_string(_port);
    return value;
}

std::string UrlRetriever::buildRequestText() const
{
    std::string text =
        (_method.empty() ? std::string("GET") : _method) + " " + requestLineTarget(_target) + " HTTP/1.1\r\n";
    text += "Host: " + hostHeaderValue() + "\r\n";
    text += "User-Agent: Tervalon Systems Ostrel\r\n";
    text += "Accept: */*\r\n";
    text += "Cache-Control: max-age=0\r\n";
    for (const std::string& line : _headers)
        text += line + "\r\n";
    // POST and PUT state the length even for an empty body, as "Content-Length: 0", because a
    // server may otherwise refuse them or wait for a body. A GET without a body sends no such
    // line.
    if (!_body.empty() || strcasecmp(_method.c_str(), "POST") == 0 || strcasecmp(_method.c_str(), "PUT") == 0)
        text += "Content-Length: " + std::to_string(_body.size()) + "\r\n";
    text += "\r\n";
    text += _body;
    return text;
}

// Normally passes at once, because connectToHost() returns success only after SSL_connect() has
// finished. Plain connections have no _ssl and pass as well.
bool UrlRetriever::waitForHandshake()
{
    if (_ssl == nullptr)
        return true;
    while (_running.load() && withinDeadline() && !SSL_is_init_finished(_ssl))
        std::this_thread::sleep_for(std::chrono::milliseconds(kHandshakePollMs));
    return SSL_is_init_finished(_ssl);
}

bool UrlRetriever::sendRequest()
{
    std::string request = buildRequestText();
    if (!waitForHandshake())
        return false;
    size_t sent = 0;
    while (_running.load() && withinDeadline() && sent < request.size())
    {
        if (_ssl != nullptr)
        {
            size_t written = 0;
            ERR_clear_error();
            // After a "want" result OpenSSL expects the same write again. This holds because sent
            // moves only on success, so the retry passes the same pointer and length.
            int rc = SSL_write_ex(_ssl, request.data() + sent, request.size() - sent, &written);
            if (rc == 1)
            {
                sent += written;
                continue;
            }
            int sslError = SSL_get_error(_ssl, rc);
            if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)
            {
                if (waitReady(sslError == SSL_ERROR_WANT_WRITE) != 1)
                {
                    CV_LOGW(kTag, "HTTP write timeout waiting for SSL socket readiness");
                    _result = WriteTimeout;
                    return false;
                }
                continue;
            }
            CV_LOGE(kTag, "HTTP write failure (ssl_error=%d)", sslError);
            _result = WriteFailure;
            return false;
        }
        // With MSG_NOSIGNAL a connection closed by the far end gives EPIPE instead of a SIGPIPE
        // that would end the process.
        ssize_t rc = ::send(_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (rc >= 0)
        {
            sent += static_cast<size_t>(rc);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == ETIMEDOUT)
        {
            if (waitReady(true) != 1)
            {
                CV_LOGW(kTag, "HTTP write timeout waiting for socket readiness");
                _result = WriteTimeout;
                return false;
            }
            continue;
        }
        CV_LOGE(kTag, "HTTP write failure (errno=%d)", errno);
        _result = WriteFailure;
        return false;
    }
    return sent == request.size() && _running.load() && withinDeadline();
}

// Collects head and body in one string and cuts the body out at the end. The body length comes
// from Content-Length alone; without that header it stays 0 and the body is empty. On failure
// _responseBody is an empty array, not null.
bool UrlRetriever::readResponse()
{
    _responseBody.reset(new ByteArray());
    if (!waitForHandshake())
        return false;

    std::string accumulated;
    size_t headerLength = 0;
    bool headerComplete = false;
    uint64_t bodyLength = 0;
    bool failed = false;
    char chunk[kReadChunk];

    while (_running.load() && withinDeadline())
    {
        size_t want = kReadChunk;
        // Once the head is known, no more is requested than the body still lacks. With a head of
        // 200 bytes, a body of 5000 and 4296 bytes collected, 4096 belong to the body and 904 are
        // missing, so at most 904 are read next.
        if (headerComplete)
        {
            uint64_t have = accumulated.size() - headerLength;
            uint64_t missing = bodyLength > have ? bodyLength - have : 0;
            if (missing == 0)
                break;
            want = missing < kReadChunk ? static_cast<size_t>(missing) : kReadChunk;
        }

        ssize_t got;
        int sslError = 0;
        if (_ssl != nullptr)
        {
            size_t n = 0;
            ERR_clear_error();
            int rc = SSL_read_ex(_ssl, chunk, want, &n);
            got = rc == 1 ? static_cast<ssize_t>(n) : 0;
            if (rc != 1)
                sslError = SSL_get_error(_ssl, rc);
        }
        else
        {
            got = recv(_fd, chunk, want, 0);
            if (got < 0 && errno == EINTR)
                continue;
        }

        if (got > 0)
        {
            const size_t seen = accumulated.size();
            accumulated.append(chunk, static_cast<size_t>(got));
            if (headerComplete)
                continue;
            int minor;
            const char* reason;
            size_t reasonLength;
            HttpHeaderField headers[kMaxHeaderLines];
            size_t count = kMaxHeaderLines;
            // seen lets the parser look for the head's end only in what is new.
            int rc = parseHttpResponse(accumulated.data(), accumulated.size(), &minor, &_httpStatus, &reason,
                                       &reasonLength, headers, &count, seen);
            if (rc == kHttpParseMalformed)
            {
                CV_LOGE(kTag, "HTTP parsing failure: general failure");
                _result = ParseFailure;
                failed = true;
                break;
            }
            // Two cases: the head has no end yet although the limit is reached, or its end came
            // with the last chunk but lies beyond the limit. A positive rc is the length of the
            // head.
            if ((rc == kHttpParseIncomplete && accumulated.size() >= kMaxResponseHeadBytes) ||
                (rc >= 0 && static_cast<size_t>(rc) > kMaxResponseHeadBytes))
            {
                CV_LOGE(kTag, "HTTP parsing failure: response head exceeds %zu bytes", kMaxResponseHeadBytes);
                _result = ParseFailure;
                failed = true;
                break;
            }
            if (rc == kHttpParseIncomplete)
                continue;
            headerComplete = true;
            headerLength = static_cast<size_t>(rc);
            for (size_t i = 0; i < count; ++i)
            {
                // The length is compared first, because name and value come with lengths. The
                // first Content-Length decides, and later ones are not looked at.
                if (headers[i].name == nullptr || headers[i].nameLength != 14 ||
                    strncasecmp(headers[i].name, "Content-Length", 14) != 0)
                    continue;
                if (!parseContentLength(headers[i].value, headers[i].valueLength, bodyLength))
                {
                    const std::string value(headers[i].value, headers[i].valueLength);
                    CV_LOGE(kTag, "HTTP parsing failure: invalid Content-Length '%s'", Utils::loggable(value).c_str());
                    _result = ParseFailure;
                    failed = true;
                }
                break;
            }
            if (failed)
                break;
            // Cutting to _bodyReadLimit comes before the size check, so a huge response does not
            // fail if only its beginning is wanted: with a limit of 1000, the first 1000 bytes are
            // read and returned.
            if (bodyLength > _bodyReadLimit)
                bodyLength = _bodyReadLimit;
            if (bodyLength > kMaxResponseBodyBytes)
            {
                CV_LOGE(kTag, "HTTP response body of %llu bytes exceeds the limit of %llu",
                        static_cast<unsigned long long>(bodyLength),
                        static_cast<unsigned long long>(kMaxResponseBodyBytes));
                _result = ReadFailure;
                failed = true;
                break;
            }
            continue;
        }

        if (_ssl != nullptr)
        {
            if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)
            {
                if (waitReady(sslError == SSL_ERROR_WANT_WRITE) != 1)
                {
                    CV_LOGW(kTag, "HTTP read timeout waiting for SSL response data");
                    _result = ReadTimeout;
                    failed = true;
                    break;
                }
                continue;
            }
            CV_LOGE(kTag, "HTTP read failure (ssl_error=%d)", sslError);
            _result = ReadFailure;
            failed = true;
            break;
        }
        if (got < 0 && (errno == EAGAIN || errno == ETIMEDOUT))
        {
            if (waitReady(false) != 1)
            {
                CV_LOGW(kTag, "HTTP read timeout waiting for response data");
                _result = ReadTimeout;
                failed = true;
                break;
            }
            continue;
        }
        // A got of 0 means the far end closed before the response was complete. recv() sets no
        // errno then, so 0 is logged.
        CV_LOGE(kTag, "HTTP read failure (errno=%d)", got == 0 ? 0 : errno);
        _result = ReadFailure;
        failed = true;
        break;
    }

    // If this is true, the loop ended because no body bytes were missing, so the append below
    // stays inside accumulated. The other exits set failed, or came from stop() or the deadline,
    // and neither of those conditions turns back.
    bool ok = !failed && headerComplete && _running.load() && withinDeadline();
    if (ok && bodyLength != 0)
        _responseBody->append(accumulated.data() + headerLength, static_cast<size_t>(bodyLength));
    if (!ok)
    {
        if (!failed && _result == None)
            _result = ReadTimeout;
        _responseBody.reset(new ByteArray());
    }
    return ok;
}

void UrlRetriever::beginFetch()
{
    std::lock_guard<std::mutex> guard(_socketLock);
    _fetching = true;
    _fd = -1;
}

void UrlRetriever::endFetch()
{
    std::lock_guard<std::mutex> guard(_socketLock);
    _fetching = false;
    _idle.notify_all();
}

// The steps are joined by &&, so the first failure skips the rest. A failed step that left no
// reason of its own is reported as InternalFailure. If the TLS setup fails, _done is signalled but
// the callback is not called.
bool UrlRetriever::fetchSync()
{
    _done.waitFor(0);
    _result = None;
    _httpStatus = 0;
    prepareTarget();
    if (!createSslContext())
    {
        _result = SetupFailure;
        _done.notify();
        return false;
    }

    beginFetch();
    _running.store(true);
    _startMs = Utils::steadyNowMs();
    CV_LOGD(kTag, "{%p} sync fetch to '%s'", static_cast<void*>(this), _host.c_str());

    bool ok = connectToHost() && sendRequest() && readResponse();
    if (!ok && _result == None)
        _result = InternalFailure;

    closeConnection();
    if (_sslContext != nullptr)
    {
        SSL_CTX_free(_sslContext);
        _sslContext = nullptr;
    }
    freeCaList();
    _running.store(false);
    // Method, body and headers apply to one synchronous fetch only and must be set again for the
    // next.
    _method = "GET";
    _body.clear();
    _headers.clear();
    // Comes after the clean-up, so stop() returns only when the socket and context are released,
    // and before the callback, so a stop() called from there does not wait for this very fetch.
    endFetch();

    _done.notify();
    if (_callback)
        _callback(this);
    return ok;
}

// A thread from an earlier fetch must have been joined, by stop(), before this is called again,
// since assigning to a joinable std::thread ends the process. False means the TLS setup failed: no
// thread was started and there will be no callback.
bool UrlRetriever::fetchAsync()
{
    CV_LOGD(kTag, "{%p} getting", static_cast<void*>(this));
    prepareTarget();
    if (!createSslContext())
        return false;
    _done.waitFor(0);
    _result = None;
    _httpStatus = 0;
    // The fetch is marked as running before the thread exists, so a stop() right after this call
    // already waits for it.
    beginFetch();
    _running.store(true);
    _startMs = Utils::steadyNowMs();
    _thread = std::thread(&UrlRetriever::fetchThread, this);
    return true;
}

void UrlRetriever::fetchThread()
{
    setCurrentThreadName("urlRetriever");
    const void* self = this;
    int64_t pauseMs = 0;
    while (_running.load() && withinDeadline())
    {
        if (pauseMs != 0)
        {
            CV_LOGD(kTag, "{%p} pause for %ld before connection", self, static_cast<long>(pauseMs));
            // Sleeps in steps of 100 ms, so that stop() or the deadline cuts a long pause short.
            for (int64_t slept = 0; slept < pauseMs && _running.load() && withinDeadline(); slept += kPauseStepMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPauseStepMs));
            if (!_running.load() || !withinDeadline())
                break;
        }
        CV_LOGD(kTag, "{%p} trying connection to '%s'", self, _host.c_str());
        if (!connectToHost())
        {
            closeConnection();
            // The first attempt starts at once; each failure then lengthens the pause by
            // kRetryPauseStepMs, up to kMaxRetryPauseMs. Only connecting is repeated: once
            // connected, a failed send or read ends the fetch.
            pauseMs = std::min(pauseMs + kRetryPauseStepMs, kMaxRetryPauseMs);
            continue;
        }
        CV_LOGD(kTag, "{%p} connected to '%s' for '%s'", self, _host.c_str(), _target.c_str());
        if (sendRequest())
            readResponse();
        break;
    }
    closeConnection();
    _running.store(false);
    // The callback runs last, on this thread, with _fetching already false, so it may call stop()
    // without blocking. No member is used after it.
    endFetch();
    _done.notify();
    CV_LOGD(kTag, "completed");
    if (_callback)
        _callback(this);
}

// Shuts the socket down but does not close it: that wakes a blocked poll(), while the fetching
// thread still owns the descriptor and closes it itself. The wait gives up _socketLock, which
// closeConnection() and endFetch() need in order to finish. With no fetch running it returns at
// once.
void UrlRetriever::stop()
{
    _running.store(false);
    {
        std::unique_lock<std::mutex> lock(_socketLock);
        if (_fd >= 0)
            shutdown(_fd, SHUT_RDWR);
        _idle.wait(lock, [this] { return !_fetching; });
    }
    // A thread cannot join itself, so when stop() is called from the callback the join is left to
    // a later call.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id())
        _thread.join();
}
