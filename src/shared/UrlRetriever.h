#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "config/TlsSettings.h"
#include "shared/ByteArray.h"
#include "shared/OstrelSemaphore.h"

// One HTTP/1.1 request over TCP, or TLS for https, against one deadline on
// the steady clock: in the caller's thread (fetchSync) or on a thread of its
// own, "urlRetriever" (fetchAsync), which retries the connection with growing
// pauses until the deadline. A retriever performs one fetch at a time.
//
// Threads: setters and fetches belong to the owner; stop may come from any
// thread. _socketLock guards the descriptor between a fetch and stop, so
// only the fetch ever closes it.
class UrlRetriever
{
  public:
    enum Result_t
    {
        None = 0,
        SetupFailure = 1,
        ConnectTimeout = 2,
        ConnectFailure = 3,
        TlsHandshakeTimeout = 4,
        TlsHandshakeFailure = 5,
        WriteTimeout = 6,
        WriteFailure = 7,
        ReadTimeout = 8,
        ReadFailure = 9,
        ParseFailure = 10,
        InternalFailure = 11
    };

    using CompletionCallback = std::function<void(UrlRetriever*)>;

    static constexpr uint32_t kDefaultTimeoutMs = 5000;
    static constexpr size_t kReadChunk = 8192;
    static constexpr size_t kMaxHeaderLines = 64;
    // A response head (status line and header block) longer than this is a
    // parse failure: the head is kept whole until it completes.
    static constexpr size_t kMaxResponseHeadBytes = 64 * 1024;
    // A response body larger than this fails the fetch: a device on the
    // network must not be able to exhaust our memory.
    static constexpr uint64_t kMaxResponseBodyBytes = 16ull * 1024 * 1024;
    static constexpr int64_t kRetryPauseStepMs = 1500;
    static constexpr int64_t kMaxRetryPauseMs = 30000;

    UrlRetriever();
    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;
    virtual ~UrlRetriever();

    void setUrl(const char* url);
    void setHost(const char* host) { _host = host != nullptr ? host : ""; }
    void setPort(int port) { _port = port; }
    void setHttps(bool on) { _tlsOn = on; }
    void setMethod(const char* method);
    void setBody(const std::string& body) { _body = body; }
    void clearHeaders() { _headers.clear(); }
    void addHeader(const std::string& line);
    void setTimeoutMs(uint32_t ms) { _timeoutMs = ms; }
    // Reads at most this many bytes of a response body, keeps them, and ends
    // the fetch there without reading the rest (the connection is closed):
    // for a caller that needs little or nothing of the body. Without it a body
    // is read whole, and one announced above kMaxResponseBodyBytes fails.
    void setBodyReadLimit(uint64_t bytes) { _bodyReadLimit = bytes; }
    void setTls(const ConfigurationObjects::Tls& tls) { _tls = tls; }
    void setClientCertificate(const char* certificate, const char* privateKey);
    void setCompletionCallback(CompletionCallback callback) { _callback = std::move(callback); }
    void setUserData(void* data) { _userData = data; }
    void* getUserData() { return _userData; }

    // True when the whole response was read within the deadline; false on
    // any failure, including a response that was cut short or malformed.
    bool fetchSync();
    bool fetchAsync();
    void stop();

    int getHttpStatus() const { return _httpStatus; }
    size_t getResponseSize() const { return _responseBody->length(); }
    const char* getResponseData() const { return reinterpret_cast<const char*>(_responseBody->data()); }
    Result_t getResult() const { return _result; }
    static const char* getResultName(Result_t result);

    // Fills host, port, TLS and the request path from a full URL target,
    // unless host and port were set directly. Both fetches start with it.
    void prepareTarget();
    // What the request looks like on the wire (request path prepared).
    std::string buildRequestText() const;
    const std::string& getHost() const { return _host; }
    int getPort() const { return _port; }
    bool isHttps() const { return _tlsOn; }
    const std::string& getTarget() const { return _target; }

    // Used by the TLS verification callback.
    int certificateVerifier(X509_STORE_CTX* context);

  private:
    // The Host header's value: the host, and the port unless it is the default.
    std::string hostHeaderValue() const;
    bool createSslContext();
    bool loadCaCertificates();
    void freeCaList();
    bool connectToHost();
    bool sendRequest();
    bool readResponse();
    void fetchThread();
    void closeConnection();
    bool withinDeadline() const;
    uint32_t remainingMs() const;
    // 1 ready, 0 time-out, -1 error.
    int waitReady(bool forWrite);
    bool waitForHandshake();
    bool hostMatches(X509* certificate);
    void beginFetch();
    void endFetch();

    // Owned by the fetching thread while a fetch runs.
    std::string _host;
    int _port = 0;
    std::string _target;
    bool _tlsOn = false;
    std::unique_ptr<ByteArray> _responseBody{new ByteArray()};
    int _httpStatus = 0;
    uint32_t _timeoutMs = kDefaultTimeoutMs;
    uint64_t _bodyReadLimit = UINT64_MAX;
    int64_t _startMs = 0;
    SSL* _ssl = nullptr;
    std::atomic<bool> _running{false};
    SSL_CTX* _sslContext = nullptr;
    std::string _clientCertificate;
    std::string _clientKey;
    ConfigurationObjects::Tls _tls;
    std::vector<X509*> _caList;
    std::vector<std::string> _crlSerials;
    std::thread _thread;
    CompletionCallback _callback;
    void* _userData = nullptr;
    std::string _method = "GET";
    std::string _body;
    std::vector<std::string> _headers;
    Result_t _result = None;
    OstrelSemaphore _done;

    // _socketLock protects the following state.
    std::mutex _socketLock;
    std::condition_variable _idle;
    int _fd = -1;
    bool _fetching = false;
};
