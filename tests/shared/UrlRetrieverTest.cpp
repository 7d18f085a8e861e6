/*
 * Tests an HTTP(S) client, UrlRetriever, against a small scripted server running in the same
 * process. The first tests stop at prepareTarget() and buildRequestText(), so they check the URL
 * split and request text without a network. The later ones fetch over loopback: TestServer accepts
 * on its own thread, stores the request under a lock, then runs the script that writes the
 * response, and the test compares result code, status and body. Much of the checking is
 * table-driven, with the case name or URL printed on failure.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "TestCertsHelpers.h"
#include "shared/Certificates.h"
#include "shared/FreePorts.h"
#include "shared/UrlRetriever.h"

namespace
{

// A one-connection-at-a-time HTTP(S) server on 127.0.0.1 that records each
// request and answers with a scripted function.
class TestServer
{
  public:
    // Writes the response: called with a send function (bytes) -> bool.
    using Script = std::function<void(const std::string& request, const std::function<bool(const std::string&)>& send)>;

    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the kernel queues it until serve() accepts. A null identity gives plain
    // HTTP, otherwise TLS with the given certificate and extra chain certificates. Port 0 lets the
    // kernel choose a free port.
    TestServer(Script script, const TestCerts::Identity* identity = nullptr,
               const std::vector<const TestCerts::Identity*>& chain = {}, int port = 0)
        : _script(std::move(script))
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Allows binding to a fixed port that was in use shortly before, which a caller passing
        // its own port number relies on.
        setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<uint16_t>(port));
        bind(_listener, reinterpret_cast<sockaddr*>(&in), sizeof(in));
        listen(_listener, 8);
        socklen_t len = sizeof(in);
        // Reads the address back because with port 0 the real number is known only after bind().
        getsockname(_listener, reinterpret_cast<sockaddr*>(&in), &len);
        _port = ntohs(in.sin_port);
        if (identity != nullptr)
        {
            _ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(_ctx, identity->certificate.get());
            SSL_CTX_use_PrivateKey(_ctx, identity->key.get());
            // The add1 variant takes its own reference, so the caller's identity keeps ownership
            // of its certificate.
            for (const TestCerts::Identity* extra : chain)
                SSL_CTX_add1_chain_cert(_ctx, extra->certificate.get());
        }
        // Started last, since serve() uses the listener, the script and the TLS context from its
        // first connection on.
        _thread = std::thread([this] { serve(); });
    }

    // The order matters: the flag and the shutdown end the accept loop, the join waits for a
    // running script to finish, and only then are the descriptor and the TLS context released,
    // because the thread uses both. Destruction can therefore take as long as the script still has
    // to run.
    ~TestServer()
    {
        _stop = true;
        shutdown(_listener, SHUT_RDWR);
        _thread.join();
        close(_listener);
        if (_ctx != nullptr)
            SSL_CTX_free(_ctx);
    }

    int port() const { return _port; }
    // Returns a copy taken under the lock, as the server thread may replace the string when the
    // next connection comes in.
    std::string lastRequest()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _request;
    }
    int connections() const { return _connections.load(); }

  private:
    // Handles each connection to its end before accepting another, so requests and scripts do not
    // overlap.
    void serve()
    {
        while (!_stop)
        {
            pollfd p{_listener, POLLIN, 0};
            // The 100 ms limit makes the loop look at _stop regularly even when no client
            // connects.
            if (poll(&p, 1, 100) != 1)
                continue;
            int fd = accept(_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Counted before the TLS handshake, so a client that rejects the certificate still
            // counts as a connection.
            ++_connections;
            handle(fd);
            close(fd);
        }
    }

    // Serves one connection: optional handshake, read the request, record it, run the script. The
    // descriptor stays owned by serve(), which closes it on every return path.
    void handle(int fd)
    {
        SSL* ssl = nullptr;
        if (_ctx != nullptr)
        {
            ssl = SSL_new(_ctx);
            SSL_set_fd(ssl, fd);
            // A refused certificate ends here in the tests that expect a handshake failure. The
            // script is not run and the last request stays as it was. The error queue belongs to
            // the thread, so it is cleared to keep old errors away from the next connection.
            if (SSL_accept(ssl) != 1)
            {
                SSL_free(ssl);
                ERR_clear_error();
                return;
            }
        }
        std::string request;
        char buffer[4096];
        // Read the head and a Content-Length body, bounded by time.
        for (int rounds = 0; rounds < 100; ++rounds)
        {
            size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                size_t bodyLength = 0;
                size_t cl = request.find("Content-Length: ");
                // The match must lie before the blank line, so the same text inside a body is not
                // taken for the header. The 16 skipped characters are the length of
                // "Content-Length: ".
                if (cl != std::string::npos && cl < end)
                    bodyLength = std::stoul(request.substr(cl + 16));
                // Complete once the head, its 4-byte terminator and the body are there. With a
                // 7-byte body such as {"a":1}, that is end + 11 bytes.
                if (request.size() >= end + 4 + bodyLength)
                    break;
            }
            pollfd p{fd, POLLIN, 0};
            // TLS may already hold decrypted bytes that no longer make the socket readable, so
            // polling is skipped while some are pending; otherwise the loop would wait for data it
            // already has.
            if (ssl == nullptr || SSL_pending(ssl) == 0)
            {
                if (poll(&p, 1, 50) != 1)
                    continue;
            }
            int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof(buffer))
                                   : static_cast<int>(recv(fd, buffer, sizeof(buffer), 0));
            // End of stream or a read error stops the reading, but the partial request still goes
            // to the script.
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        {
            // Stored before the script sends anything, so a test that has received the response
            // can read the matching request at once.
            std::lock_guard<std::mutex> guard(_lock);
            _request = request;
        }
        _script(request,
                [&](const std::string& bytes)
                {
                    if (ssl != nullptr)
                        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                               static_cast<int>(bytes.size());
                    // A client may close early, for example after refusing a head or reaching its
                    // read limit. MSG_NOSIGNAL turns the resulting SIGPIPE into a failed send,
                    // which would otherwise end the test process. True means that all bytes were
                    // taken.
                    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
                });
        if (ssl != nullptr)
        {
            // Sends the TLS close notice before the socket is closed. SSL_free() leaves the
            // descriptor open, because SSL_set_fd() does not hand over ownership.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    Script _script;
    int _listener;
    int _port = 0;
    // Null means plain HTTP; handle() chooses between the TLS and socket calls by it.
    SSL_CTX* _ctx = nullptr;
    // Atomic because the destructor sets it while the server thread reads it.
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    std::thread _thread;
    // Guards _request, which the server thread writes and the test thread reads.
    std::mutex _lock;
    std::string _request;
};

// Makes a script that sends one fixed response whatever the request was. The text is captured by
// value, since the script runs later on the server thread, after the argument may be gone.
TestServer::Script respond(const std::string& response)
{
    return [response](const std::string&, const std::function<bool(const std::string&)>& send) { send(response); };
}

std::string url(int port, const char* path = "/x")
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

} // namespace

// Covers how a URL is split: the fragment is dropped, the query is kept, a missing path becomes
// "/", the scheme is matched without regard to case, and a missing port becomes 80 or 443. An
// unfamiliar scheme such as ftp still yields host and path but port 0.
TEST(UrlRetriever, TargetPreparationFromUrls)
{
    struct Case
    {
        const char* url;
        const char* host;
        int port;
        bool tls;
        const char* target;
    } cases[] = {
        {"http://h.example:8080/a/b?x=1#frag", "h.example", 8080, false, "/a/b?x=1"},
        {"https://h.example", "h.example", 443, true, "/"},
        {"HTTP://h.example/p", "h.example", 80, false, "/p"},
        {"https://h.example:8443/", "h.example", 8443, true, "/"},
        {"ftp://h.example/p", "h.example", 0, false, "/p"},
    };
    for (const Case& c : cases)
    {
        UrlRetriever r;
        r.setUrl(c.url);
        r.prepareTarget();
        EXPECT_EQ(c.host, r.getHost()) << c.url;
        EXPECT_EQ(c.port, r.getPort()) << c.url;
        EXPECT_EQ(c.tls, r.isHttps()) << c.url;
        EXPECT_EQ(c.target, r.getTarget()) << c.url;
    }

    // With a host set directly, the URL string serves as the target itself, query included.
    UrlRetriever direct;
    direct.setHost("device.local");
    direct.setPort(443);
    direct.setUrl("/status?all");
    direct.prepareTarget();
    EXPECT_EQ("/status?all", direct.getTarget());
}

TEST(UrlRetriever, HostHeaderNamesThePortUnlessItIsTheDefault)
{
    struct Case
    {
        const char* url; // or, with a direct host, the target
        // Null means that host and port come from the URL.
        const char* directHost;
        int directPort;
        const char* host;
    } cases[] = {
        {"http://h.example/p", nullptr, 0, "h.example"},
        {"http://h.example:80/p", nullptr, 0, "h.example"},
        {"http://h.example:8080/p", nullptr, 0, "h.example:8080"},
        {"https://h.example/", nullptr, 0, "h.example"},
        {"https://h.example:443/", nullptr, 0, "h.example"},
        {"https://h.example:8443/", nullptr, 0, "h.example:8443"},
        {"http://127.0.0.1:443/", nullptr, 0, "127.0.0.1:443"},
        {"/p", "device.local", 80, "device.local"},
        {"/p", "::1", 8080, "[::1]:8080"},
    };
    for (const Case& c : cases)
    {
        UrlRetriever r;
        if (c.directHost != nullptr)
        {
            r.setHost(c.directHost);
            r.setPort(c.directPort);
        }
        r.setUrl(c.url);
        r.prepareTarget();
        const std::string request = r.buildRequestText();
        // Searching with the leading line break finds a real header line. The value starts 8
        // characters on, after "\r\nHost: ", and the next search starts at at + 2 so that it finds
        // the end of this line and not the break just matched.
        const size_t at = request.find("\r\nHost: ");
        ASSERT_NE(std::string::npos, at) << c.url;
        EXPECT_EQ(std::string(c.host), request.substr(at + 8, request.find("\r\n", at + 2) - at - 8)) << c.url;
    }
}

// Spaces and control characters in a target must reach the wire percent-encoded, or a CR LF in a
// URL could end the request line and add headers or a second request. Existing escapes stay
// untouched: %41 is not turned into %2541. Both ways of giving the host are covered.
TEST(UrlRetriever, TargetCannotBreakTheRequestLine)
{
    struct Case
    {
        const char* url;
        bool hostSetDirectly; // the target is then taken as it is
        const char* requestLine;
    } cases[] = {
        {"http://device.local/o\rly/path?q", false, "GET /o%0Dly/path?q HTTP/1.1"},
        {"http://device.local/a b\r\nX-Injected: 1", false, "GET /a%20b%0D%0AX-Injected:%201 HTTP/1.1"},
        {"http://device.local/p?x=\n", false, "GET /p?x=%0A HTTP/1.1"},
        {"/tab\there\x7f\r\n\r\nGET /other", true, "GET /tab%09here%7F%0D%0A%0D%0AGET%20/other HTTP/1.1"},
        {"/status?all&x=%41", true, "GET /status?all&x=%41 HTTP/1.1"},
    };
    for (const Case& c : cases)
    {
        UrlRetriever r;
        if (c.hostSetDirectly)
        {
            r.setHost("device.local");
            r.setPort(80);
        }
        r.setUrl(c.url);
        r.prepareTarget();
        const std::string request = r.buildRequestText();
        // Compares everything up to User-Agent, so an extra line between the request line, Host
        // and User-Agent would fail the test. If User-Agent were missing, npos + 2 wraps to 1 and
        // the comparison fails as well.
        EXPECT_EQ(std::string(c.requestLine) + "\r\nHost: device.local\r\n",
                  request.substr(0, request.find("\r\nUser-Agent") + 2))
            << c.url;
    }
}

// Pins the whole request, including header order: the fixed headers, then added ones in the order
// given, then Content-Length.
TEST(UrlRetriever, RequestBytesAreExact)
{
    TestServer server(respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    UrlRetriever r;
    r.setUrl(url(server.port(), "/post?q=1").c_str());
    r.setMethod("POST");
    r.setBody("{\"a\":1}");
    r.addHeader("Content-Type: application/json");
    // An empty header must add no line, because a bare CR LF here would end the head before
    // x-api-key and Content-Length.
    r.addHeader("");
    r.addHeader("x-api-key: k");
    ASSERT_TRUE(r.fetchSync());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ("POST /post?q=1 HTTP/1.1\r\n"
              "Host: " +
                  host +
                  "\r\n"
                  "User-Agent: Tervalon Systems Ostrel\r\n"
                  "Accept: */*\r\n"
                  "Cache-Control: max-age=0\r\n"
                  "Content-Type: application/json\r\n"
                  "x-api-key: k\r\n"
                  "Content-Length: 7\r\n"
                  "\r\n"
                  "{\"a\":1}",
              server.lastRequest());
    EXPECT_EQ(200, r.getHttpStatus());
    EXPECT_EQ("ok", std::string(r.getResponseData(), r.getResponseSize()));

    // A POST without a body still says so.
    UrlRetriever empty;
    empty.setUrl(url(server.port(), "/again").c_str());
    // The method is sent in the case it was given, yet lowercase "post" still counts as a POST and
    // gets Content-Length: 0.
    empty.setMethod("post");
    ASSERT_TRUE(empty.fetchSync());
    EXPECT_EQ("post /again HTTP/1.1\r\nHost: " + host +
                  "\r\nUser-Agent: Tervalon Systems Ostrel\r\nAccept: */*\r\n"
                  "Cache-Control: max-age=0\r\nContent-Length: 0\r\n\r\n",
              server.lastRequest());
}

// Feeds raw responses and checks result, status and body together. Once the status line has been
// parsed, the status stays available even when the fetch fails later, as in the 200 cases with a
// ParseFailure or ReadFailure. It remains 0 when the head is malformed or exceeds the cap.
TEST(UrlRetriever, ResponsesAndTheirResults)
{
    std::string big(20000, 'b');
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 65; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    // A head just under the 64 KiB cap, and a head that never ends.
    const std::string longValue(UrlRetriever::kMaxResponseHeadBytes - 100, 'v');
    const std::string endlessHeader = "X-Endless: " + std::string(UrlRetriever::kMaxResponseHeadBytes, 'e');

    struct Case
    {
        const char* name;
        std::vector<std::string> pieces; // written with short pauses between
        bool ok;
        UrlRetriever::Result_t result;
        int status;
        std::string body;
        // The default means that setBodyReadLimit() is not called. With a limit, the fetch
        // succeeds after that many bytes: a declared 5000000000 with a limit of 4 returns "xxxx",
        // while the same length without a limit is a ReadFailure. That number exceeds 32 bits and
        // would wrap to 705032704 if cut down. 18446744073709551616 is 2 to the 64th, one more
        // than 64 bits hold, and so fails in parsing instead.
        uint64_t bodyReadLimit = UINT64_MAX; // none
    } cases[] = {
        {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, true, UrlRetriever::None, 204, ""},
        {"head in two reads",
         {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 3\r\n\r\nabc"},
         true,
         UrlRetriever::None,
         200,
         "abc"},
        {"body in pieces",
         {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", big.substr(0, 9000), big.substr(9000)},
         true,
         UrlRetriever::None,
         200,
         big},
        {"no length ignores the rest", {"HTTP/1.0 200 OK\r\n\r\nignored"}, true, UrlRetriever::None, 200, ""},
        {"65 header lines", {manyHeaders}, false, UrlRetriever::ParseFailure, 200, ""},
        {"malformed", {"SMTP ready\r\n\r\n"}, false, UrlRetriever::ParseFailure, 0, ""},
        {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, false, UrlRetriever::ReadFailure, 200, ""},
        {"body over the limit",
         {"HTTP/1.1 200 OK\r\nContent-Length: 17000000\r\n\r\nxx"},
         false,
         UrlRetriever::ReadFailure,
         200,
         ""},
        {"length beyond 32 bits",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nxx"},
         false,
         UrlRetriever::ReadFailure,
         200,
         ""},
        {"length beyond 64 bits",
         {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nxx"},
         false,
         UrlRetriever::ParseFailure,
         200,
         ""},
        {"length not a number",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nxx"},
         false,
         UrlRetriever::ParseFailure,
         200,
         ""},
        {"negative length",
         {"HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nxx"},
         false,
         UrlRetriever::ParseFailure,
         200,
         ""},
        {"a longer header name is not the length",
         {"HTTP/1.1 200 OK\r\nContent-Length-Hint: 9\r\nContent-Length: 2\r\n\r\nxx"},
         true,
         UrlRetriever::None,
         200,
         "xx"},
        {"head just under the cap",
         {"HTTP/1.1 200 OK\r\nX-Long: " + longValue + "\r\nContent-Length: 2\r\n\r\nxx"},
         true,
         UrlRetriever::None,
         200,
         "xx"},
        {"head over the cap",
         {"HTTP/1.1 200 OK\r\n", endlessHeader.substr(0, 30000), endlessHeader.substr(30000), "\r\n"},
         false,
         UrlRetriever::ParseFailure,
         0,
         ""},
        {"read limit keeps the first bytes",
         {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", big.substr(0, 9000), big.substr(9000)},
         true,
         UrlRetriever::None,
         200,
         big.substr(0, 1024),
         1024},
        {"read limit above the body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
         true,
         UrlRetriever::None,
         200,
         "abc",
         1024},
        {"read limit lifts the size cap",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nxxxx"},
         true,
         UrlRetriever::None,
         200,
         "xxxx",
         4},
    };
    for (const Case& c : cases)
    {
        // Capturing the case by reference works because the server is destroyed, and its thread
        // joined, at the end of each iteration.
        TestServer server(
            [&c](const std::string&, const std::function<bool(const std::string&)>& send)
            {
                for (const std::string& piece : c.pieces)
                {
                    send(piece);
                    // The pause lets a piece be read before the next arrives, so heads and bodies
                    // split across reads are really exercised. After the last piece the connection
                    // closes, which is how the "cut short" case meets the end of the stream.
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
            });
        UrlRetriever r;
        r.setUrl(url(server.port()).c_str());
        if (c.bodyReadLimit != UINT64_MAX)
            r.setBodyReadLimit(c.bodyReadLimit);
        EXPECT_EQ(c.ok, r.fetchSync()) << c.name;
        EXPECT_EQ(c.result, r.getResult()) << c.name << ": " << UrlRetriever::getResultName(r.getResult());
        EXPECT_EQ(c.status, r.getHttpStatus()) << c.name;
        // A null data pointer is replaced by an empty string, so cases without a body compare as
        // empty. The explicit size makes the comparison cover exactly the bytes received.
        EXPECT_EQ(c.body, std::string(r.getResponseData() ? r.getResponseData() : "", r.getResponseSize())) << c.name;
    }
}

TEST(UrlRetriever, ConnectionFailuresAndTimeouts)
{
    // Nobody listens there.
    const int freePort = FreePorts::freeTcpPort();
    UrlRetriever refused;
    refused.setUrl(url(freePort).c_str());
    EXPECT_FALSE(refused.fetchSync());
    EXPECT_EQ(UrlRetriever::ConnectFailure, refused.getResult());

    // Holds the connection open for 800 ms without sending, well past the client's 300 ms, so the
    // client sees a timeout and not a closed connection.
    TestServer silent([](const std::string&, const std::function<bool(const std::string&)>&)
                      { std::this_thread::sleep_for(std::chrono::milliseconds(800)); });
    UrlRetriever slow;
    slow.setUrl(url(silent.port()).c_str());
    slow.setTimeoutMs(300);
    EXPECT_FALSE(slow.fetchSync());
    EXPECT_EQ(UrlRetriever::ReadTimeout, slow.getResult());

    UrlRetriever unresolvable;
    // The .invalid domain is reserved and has no hosts, so the lookup fails. This is reported as
    // InternalFailure, distinct from the ConnectFailure of a refused port.
    unresolvable.setUrl("http://no-such-host.invalid/");
    EXPECT_FALSE(unresolvable.fetchSync());
    EXPECT_EQ(UrlRetriever::InternalFailure, unresolvable.getResult());

    // A value outside the enumeration must still give a printable name, since the failure messages
    // in these tests print it.
    EXPECT_STREQ("unknown", UrlRetriever::getResultName(static_cast<UrlRetriever::Result_t>(12)));
}

// Each case pairs what the server presents with what the client is configured to accept. The
// server sends the intermediate along with the leaf, so the client needs only the root in its CA
// list.
TEST(UrlRetriever, ServerCertificateChecks)
{
    const TestCerts::Pki& pki = TestCerts::pki();
    TestCerts::CertificateSpec bareSpec;
    bareSpec.subject = {{"CN", "wrong.example"}};
    bareSpec.profile = TestCerts::Profile::Bare;
    // Used with self-signed certificates allowed, to show that this setting does not waive the
    // host check: the certificate names wrong.example while the client connects to 127.0.0.1.
    static const TestCerts::Identity wrongHost = TestCerts::makeCertificate(bareSpec, nullptr);

    struct Case
    {
        const char* name;
        const TestCerts::Identity* identity;
        std::vector<const TestCerts::Identity*> chain;
        bool allowSelfSigned;
        std::vector<std::string> cas;
        // Serial numbers to refuse. The revoked case differs from the first, passing case only in
        // this list, so the listed serial is what makes it fail.
        std::vector<std::string> crl;
        bool ok;
        // Separates a CA list from which nothing loads, a SetupFailure, from a certificate refused
        // during the handshake.
        UrlRetriever::Result_t result;
    } cases[] = {
        {"chain to our CA",
         &pki.leaf,
         {&pki.intermediate},
         false,
         {pki.root.certificatePem},
         {},
         true,
         UrlRetriever::None},
        {"unknown CA",
         &pki.leaf,
         {&pki.intermediate},
         false,
         {pki.selfSigned.certificatePem},
         {},
         false,
         UrlRetriever::TlsHandshakeFailure},
        {"expired",
         &pki.expiredLeaf,
         {&pki.intermediate},
         false,
         {pki.root.certificatePem},
         {},
         false,
         UrlRetriever::TlsHandshakeFailure},
        {"revoked serial",
         &pki.leaf,
         {&pki.intermediate},
         false,
         {pki.root.certificatePem},
         {Crypto::getCertificateSerialNumber(pki.leaf.certificate.get(), "").c_str()},
         false,
         UrlRetriever::TlsHandshakeFailure},
        {"self-signed refused", &pki.selfSigned, {}, false, {}, {}, false, UrlRetriever::TlsHandshakeFailure},
        {"self-signed allowed", &pki.selfSigned, {}, true, {}, {}, true, UrlRetriever::None},
        {"self-signed allowed, wrong host", &wrongHost, {}, true, {}, {}, false, UrlRetriever::TlsHandshakeFailure},
        {"no configured CA loads",
         &pki.leaf,
         {&pki.intermediate},
         false,
         {"not a certificate"},
         {},
         false,
         UrlRetriever::SetupFailure},
    };
    for (const Case& c : cases)
    {
        TestServer server(respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"), c.identity, c.chain);
        ConfigurationObjects::Tls tls;
        tls.allowSelfSignedCertificates = c.allowSelfSigned;
        tls.caCertificates = c.cas;
        tls.crlSerials = c.crl;
        UrlRetriever r;
        r.setTls(tls);
        r.setUrl(("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
        EXPECT_EQ(c.ok, r.fetchSync()) << c.name;
        EXPECT_EQ(c.result, r.getResult()) << c.name << ": " << UrlRetriever::getResultName(r.getResult());
        // A failed handshake leaves no response to compare, so the body is checked only for
        // accepted certificates.
        if (c.ok)
        {
            EXPECT_EQ("hi", std::string(r.getResponseData(), r.getResponseSize())) << c.name;
        }
    }
}

TEST(UrlRetriever, AsyncFetchRetriesUntilTheDeadlineAndStopsOnce)
{
    // Nobody listens there.
    const int freePort = FreePorts::freeTcpPort();
    std::atomic<int> callbacks{0};
    UrlRetriever r;
    r.setUrl(url(freePort).c_str());
    r.setTimeoutMs(2000);
    r.setCompletionCallback([&](UrlRetriever*) { ++callbacks; });
    ASSERT_TRUE(r.fetchAsync());
    // Stops while the port is still refusing connections, well within the 2-second timeout. The
    // callback must have run exactly once by the time stop() returns, and a second stop() must not
    // run it again.
    r.stop();
    r.stop();
    EXPECT_EQ(1, callbacks.load());

    // A server that answers: the worker fetches and reports.
    TestServer server(respond("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    UrlRetriever ok;
    ok.setUrl(url(server.port()).c_str());
    std::atomic<int> status{0};
    ok.setCompletionCallback([&](UrlRetriever* self) { status = self->getHttpStatus(); });
    ASSERT_TRUE(ok.fetchAsync());
    // Waits up to 5 seconds for the callback. Zero marks "not reported yet", which works here
    // because a successful fetch reports 200.
    for (int i = 0; i < 500 && status.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The status is set inside the callback, when the worker may still be running, so stop() comes
    // before the response bytes are read.
    ok.stop();
    EXPECT_EQ(200, status.load());
    EXPECT_EQ("done", std::string(ok.getResponseData(), ok.getResponseSize()));

    // A refused first attempt is retried after a pause: a server that comes
    // up meanwhile is reached by the second attempt.
    UrlRetriever retrying;
    retrying.setUrl(url(freePort).c_str());
    retrying.setTimeoutMs(10000);
    std::atomic<int> retriedStatus{0};
    // Adding 1 keeps 0 free to mean "no callback yet", even if the fetch ended with status 0. A
    // 200 response therefore shows up as 201 below.
    retrying.setCompletionCallback([&](UrlRetriever* self) { retriedStatus = self->getHttpStatus() + 1; });
    ASSERT_TRUE(retrying.fetchAsync());
    // Leaves time for the first attempt to be refused before anything listens on the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TestServer late(respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), nullptr, {}, freePort);
    // Waits up to 8 seconds, which together with the pause above stays inside the 10-second
    // timeout.
    for (int i = 0; i < 800 && retriedStatus.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    retrying.stop();
    EXPECT_EQ(201, retriedStatus.load());
    // Only the retry can have reached this server, and a success must end the retrying, so exactly
    // one connection is expected.
    EXPECT_EQ(1, late.connections());
}
