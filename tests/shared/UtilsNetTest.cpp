/*
 * Tests the network helpers on real sockets and the HTTP helpers on fixed texts. The option tests
 * open a socket, bind it to a loopback address, change it through Utils and read the option back
 * from the system. They need IPv4 and IPv6 loopback, a resolvable localhost and an interface
 * called lo. The HTTP tests compare parsed fields and error texts and need no network.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "shared/AsyncAddressResolver.h"
#include "shared/UtilsNet.h"

namespace
{

// Owns the descriptor and closes it even when an ASSERT leaves the test early. It must not be
// copied, because both copies would close the same descriptor.
struct Socket
{
    explicit Socket(int family, int type = SOCK_DGRAM) : fd(socket(family, type, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

// Uses EXPECT because ASSERT works only in functions that return void. If the read fails, the
// caller most likely gets -1, which none of the expected values match.
int readIntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(0, getsockopt(fd, level, name, &value, &len));
    return value;
}

// sockaddr_storage has room for either family, so one return type serves both; callers still pass
// bind the exact size for the family.
sockaddr_storage makeAddress(int family, const char* text, int port)
{
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    EXPECT_GT(Utils::resolveToSockAddr(family, text, port, reinterpret_cast<sockaddr*>(&storage), 0), 0);
    return storage;
}

} // namespace

TEST(NetworkHelpers, TrafficKindSetsDscpAndPriorityOnEitherFamily)
{
    // expectedByte is the whole traffic byte, with the DSCP in its upper six bits: 152 is 38 * 4
    // and 184 is 46 * 4.
    struct Case
    {
        int family;
        int kind;
        int expectedByte;
    } cases[] = {
        {AF_INET, 0, 0}, {AF_INET, 1, 152}, {AF_INET, 5, 184}, {AF_INET6, 0, 0}, {AF_INET6, 1, 152}, {AF_INET6, 3, 184},
    };
    for (const Case& c : cases)
    {
        Socket s(c.family);
        ASSERT_GE(s.fd, 0);
        // An unbound socket reports no family: bind so the helper can tell.
        sockaddr_storage any = makeAddress(c.family, c.family == AF_INET ? "127.0.0.1" : "::1", 0);
        ASSERT_EQ(0, bind(s.fd, reinterpret_cast<sockaddr*>(&any),
                          c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
        EXPECT_EQ(0, Utils::setSocketQos(s.fd, c.kind));
        int got = c.family == AF_INET ? readIntOption(s.fd, IPPROTO_IP, IP_TOS)
                                      : readIntOption(s.fd, IPPROTO_IPV6, IPV6_TCLASS);
        EXPECT_EQ(c.expectedByte, got) << "family " << c.family << " kind " << c.kind;
        // The priority is 6 for each kind in the table, 0 included. On Linux, setting IP_TOS can
        // change the priority too, so SO_PRIORITY has to be set after it.
        EXPECT_EQ(6, readIntOption(s.fd, SOL_SOCKET, SO_PRIORITY));
    }
}

TEST(NetworkHelpers, TtlAppliesByFamilyAndIgnoresValuesBelowOne)
{
    Socket v4(AF_INET);
    Socket v6(AF_INET6);
    sockaddr_storage a4 = makeAddress(AF_INET, "127.0.0.1", 0);
    sockaddr_storage a6 = makeAddress(AF_INET6, "::1", 0);
    ASSERT_EQ(0, bind(v4.fd, reinterpret_cast<sockaddr*>(&a4), sizeof(sockaddr_in)));
    ASSERT_EQ(0, bind(v6.fd, reinterpret_cast<sockaddr*>(&a6), sizeof(sockaddr_in6)));

    // The default TTL depends on the system, so the value found is remembered instead of assuming
    // a number.
    int before = readIntOption(v4.fd, IPPROTO_IP, IP_TTL);
    // Values below one report success but leave the socket as it was.
    EXPECT_EQ(0, Utils::setSocketTtl(v4.fd, 0));
    EXPECT_EQ(0, Utils::setSocketTtl(v4.fd, -3));
    EXPECT_EQ(before, readIntOption(v4.fd, IPPROTO_IP, IP_TTL));

    EXPECT_EQ(0, Utils::setSocketTtl(v4.fd, 17));
    EXPECT_EQ(17, readIntOption(v4.fd, IPPROTO_IP, IP_TTL));
    EXPECT_EQ(0, Utils::setSocketTtl(v6.fd, 9));
    EXPECT_EQ(9, readIntOption(v6.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS));

    // A pipe is a valid descriptor but no socket, so no family can be read: socketFamily gives 0
    // and setting the TTL fails.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    EXPECT_EQ(-1, Utils::setSocketTtl(pipeFds[0], 5));
    EXPECT_EQ(0, Utils::socketFamily(pipeFds[0]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(NetworkHelpers, AddressTextsAndClassification)
{
    sockaddr_storage v4 = makeAddress(AF_INET, "192.0.2.1", 80);
    sockaddr_storage v6 = makeAddress(AF_INET6, "::1", 443);
    EXPECT_EQ("192.0.2.1:80", Utils::sockAddrToText(reinterpret_cast<sockaddr*>(&v4)));
    // IPv6 text already contains colons, so a dot sets off the port.
    EXPECT_EQ("::1.443", Utils::sockAddrToText(reinterpret_cast<sockaddr*>(&v6)));

    struct Case
    {
        const char* text;
        int kind;
        int family;
    } cases[] = {
        {"239.1.2.3", 2, AF_INET},   {"10.1.2.3", 1, AF_INET},  {"ff02::1", 4, AF_INET6},
        {"fe80::1", 3, AF_INET6},    {"example", 0, -1},        {"", 0, -1},
        {"224.0.0.251", 2, AF_INET}, {"240.0.0.1", 1, AF_INET}, {"1.2.3", 0, -1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.kind, Utils::classifyAddressText(c.text)) << c.text;
        EXPECT_EQ(c.family, Utils::addressFamilyOfText(c.text)) << c.text;
    }
}

TEST(NetworkHelpers, ResolveWritesLiteralsAndNamesAndRefusesWhatItCannotHold)
{
    sockaddr_storage out;
    // Filled with junk, so the right text can come out only if the call writes the fields itself.
    memset(&out, 0xAB, sizeof(out));
    // The return value is the size of the address written, 16 for IPv4 and 28 for IPv6. Empty text
    // stands for the any address.
    ASSERT_EQ(16, Utils::resolveToSockAddr(AF_INET, "", 8080, reinterpret_cast<sockaddr*>(&out), 0));
    EXPECT_EQ("0.0.0.0:8080", Utils::sockAddrToText(reinterpret_cast<sockaddr*>(&out)));

    ASSERT_EQ(28, Utils::hostToSockAddr("::1", 7, reinterpret_cast<sockaddr*>(&out), 0));
    EXPECT_EQ("::1.7", Utils::sockAddrToText(reinterpret_cast<sockaddr*>(&out)));

    // Family -1 leaves the choice open, and the last argument then asks for IPv4, since localhost
    // may also resolve to ::1.
    ASSERT_EQ(16, Utils::resolveToSockAddr(-1, "localhost", 99, reinterpret_cast<sockaddr*>(&out), AF_INET));
    EXPECT_EQ("127.0.0.1:99", Utils::sockAddrToText(reinterpret_cast<sockaddr*>(&out)));

    EXPECT_EQ(-1, Utils::resolveToSockAddr(-1, "no-such-host.invalid", 1, reinterpret_cast<sockaddr*>(&out), 0));

    // A name longer than the resolver takes must not be cut to some other name.
    std::string longName = std::string(40, 'a') + ".localhost";
    // The name has 40 + 10 = 50 characters. Some resolvers map any name under localhost to
    // loopback, so -1 shows that the length was refused.
    EXPECT_EQ(-1, Utils::resolveToSockAddr(-1, longName.c_str(), 1, reinterpret_cast<sockaddr*>(&out), 0));
}

TEST(NetworkHelpers, ResolverOutlivesACallerThatGaveUp)
{
    AsyncAddressResolver* resolver = AsyncAddressResolver::create("localhost", {AF_INET});
    // After release the caller must not touch the pointer again, as the object may go as soon as
    // the lookup ends.
    resolver->release(); // the lookup thread still holds its own reference

    AsyncAddressResolver* second = AsyncAddressResolver::create("localhost", {AF_INET6, AF_INET});
    ASSERT_EQ(AsyncAddressResolver::kDone, second->waitForCompletion());
    std::vector<sockaddr_storage> found = second->getResults();
    ASSERT_FALSE(found.empty());
    // Families come in the order asked for.
    bool seenV4 = false;
    // Passes as well on a host where localhost has only IPv4 addresses: the check is about order,
    // not about both families being present.
    for (const sockaddr_storage& a : found)
    {
        if (a.ss_family == AF_INET)
            seenV4 = true;
        else
            EXPECT_FALSE(seenV4) << "an IPv6 result after an IPv4 one";
    }
    second->release();
}

TEST(NetworkHelpers, LoopbackInterfaceIsEnumeratedWithItsFriendlyName)
{
    std::vector<Utils::NicInfo> nics = Utils::enumerateNics();
    bool found = false;
    for (const Utils::NicInfo& nic : nics)
    {
        // An interface can appear once per family, so name and family together select the entry.
        if (nic.name != "lo" || nic.family != AF_INET)
            continue;
        found = true;
        EXPECT_EQ("Local Loopback", nic.friendlyName);
        EXPECT_EQ("127.0.0.1", nic.address);
        EXPECT_TRUE(nic.loopBack);
        EXPECT_TRUE(nic.macAddress.empty());
    }
    EXPECT_TRUE(found);

    std::string ip;
    // This lookup takes the friendly name, while the calls below use the system name.
    EXPECT_TRUE(getFirstIpForNicByName("Local Loopback", AF_INET, ip));
    EXPECT_EQ("127.0.0.1", ip);
    Utils::NicInfo lo;
    EXPECT_TRUE(Utils::getNicByName("lo", AF_INET, lo));
    EXPECT_FALSE(Utils::getNicByName("no-such-nic", AF_INET, lo));
    EXPECT_TRUE(Utils::canBindToNic(AF_INET, "lo"));
    // A null name asks for no particular interface and is accepted.
    EXPECT_TRUE(Utils::canBindToNic(AF_INET, nullptr));
    EXPECT_FALSE(Utils::canBindToNic(AF_INET, "no-such-nic"));
}

TEST(NetworkHelpers, LocalPortIsReadOnceAndCached)
{
    Utils::SocketHandle handle;
    handle.fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the system pick a free port, so the test can only expect a nonzero number that
    // stays the same.
    sockaddr_storage a = makeAddress(AF_INET, "127.0.0.1", 0);
    ASSERT_EQ(0, bind(handle.fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)));
    uint16_t port = handle.localPort();
    EXPECT_NE(0, port);
    EXPECT_EQ(port, handle.localPort());
    handle.close();
    EXPECT_EQ(-1, handle.fd);
    // The cached port is cleared with the descriptor, so a handle used again cannot report the old
    // one.
    EXPECT_EQ(0, handle.port);

    Utils::SocketHandle borrowed;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    borrowed.fd = fd;
    borrowed.borrowed = true;
    borrowed.close();
    EXPECT_EQ(fd, borrowed.fd);
    // Closing succeeds only if the descriptor is still open, which proves that the borrowing
    // handle left it alone.
    EXPECT_EQ(0, close(fd));
}

TEST(HttpRequestParsing, RequestsParseAsTable)
{
    // Lines are split at \n, so the version keeps its \r. Header names are lower-cased, values
    // trimmed, a repeated name keeps the last value and a line without a colon is dropped. In the
    // POST row the bare \n does not end the headers; the \r\n line does, so the body is "rest".
    struct Case
    {
        const char* text;
        const char* method;
        const char* path;
        const char* version;
        std::map<std::string, std::string> headers;
        const char* body;
    } cases[] = {
        {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade:  websocket \r\n\r\nbody",
         "GET",
         "/ws",
         "HTTP/1.1\r",
         {{"host", "x"}, {"upgrade", "websocket"}},
         "body"},
        {"GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nNoColon\r\n", "GET", "/", "HTTP/1.1\r", {{"x-a", "2"}}, ""},
        {"POST /p  HTTP/1.0\n\n\r\nrest", "POST", "/p", "HTTP/1.0", {}, "rest"},
        {"", "", "", "", {}, ""},
        {"GET", "GET", "", "", {}, ""},
    };
    for (const Case& c : cases)
    {
        Utils::HttpRequest r = Utils::parseHttpRequest(c.text);
        EXPECT_EQ(c.method, r.method) << c.text;
        EXPECT_EQ(c.path, r.path) << c.text;
        EXPECT_EQ(c.version, r.version) << c.text;
        EXPECT_EQ(c.headers, r.headers) << c.text;
        EXPECT_EQ(c.body, r.body) << c.text;
    }
}

TEST(HttpRequestParsing, WebSocketUpgradeChecks)
{
    // The checks run in the order Upgrade, Connection, key, and the first failure gives the text.
    // Connection is searched as a list and in either case: lower-case "upgrade" in the last row
    // gets through to the key check.
    struct Case
    {
        const char* headers;
        bool ok;
        const char* error;
    } cases[] = {
        {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: k\r\n", true, ""},
        {"Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n", false,
         "Missing or invalid Upgrade header"},
        {"Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n", false, "Missing Connection header"},
        {"Upgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Key: k\r\n", false,
         "Connection header does not contain Upgrade"},
        {"Upgrade: websocket\r\nConnection: upgrade\r\n", false, "Missing sec-websocket-key header"},
    };
    for (const Case& c : cases)
    {
        std::string error = "untouched";
        Utils::HttpRequest r = Utils::parseHttpRequest(std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n");
        EXPECT_EQ(c.ok, Utils::checkWebSocketUpgradeRequest(r, error)) << c.headers;
        // The error string is written only on failure, so a passing row must leave "untouched" in
        // place.
        EXPECT_EQ(c.ok ? "untouched" : c.error, error);
    }

    // The RFC 6455 example handshake.
    EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", Utils::webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="));
    std::string error;
    Utils::HttpResponse good =
        Utils::parseHttpResponseText("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(101, good.status);
    EXPECT_EQ("Switching Protocols\r", good.reason); // like a request line, the rest keeps its \r
    // The expected accept value is worked out from the key passed in, so the same response fails
    // below for another key. Here "WebSocket" is a valid Upgrade value, while the request check
    // refuses that spelling.
    EXPECT_TRUE(Utils::checkWebSocketUpgradeResponse(good, "dGhlIHNhbXBsZSBub25jZQ==", error));
    EXPECT_EQ("", error);
    EXPECT_FALSE(Utils::checkWebSocketUpgradeResponse(good, "other", error));
    EXPECT_EQ(0u, error.find("invalid WebSocket-Accept header\nExpected: "));
    EXPECT_NE(std::string::npos, error.find("\nGot: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

TEST(HttpRequestParsing, UrlSplitting)
{
    // A port above 65535 or with letters in it becomes 0. 70000 still leaves the path "/", but
    // "12ab" leaves the path empty. The query stays in the path, and a URL without a scheme starts
    // at the host.
    struct Case
    {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"https://h.example:8443/a/b?c", "https", "h.example", 8443, "/a/b?c"},
        {"h.example/x", "", "h.example", 0, "/x"},
        {"http://h:70000/", "http", "h", 0, "/"},
        {"wss://h:12ab", "wss", "h", 0, ""},
    };
    for (const Case& c : cases)
    {
        std::string scheme, host, path;
        // An impossible start value shows that the port is written even when the URL has none.
        int port = -5;
        Utils::splitUrl(c.url, scheme, host, port, path);
        EXPECT_EQ(c.scheme, scheme) << c.url;
        EXPECT_EQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_EQ(c.path, path) << c.url;
    }
    EXPECT_EQ(0, Utils::transportProtocolFromText("tcp"));
    EXPECT_EQ(2, Utils::transportProtocolFromText("quic"));
    // Names match by exact case, and -1 stands for an unknown one.
    EXPECT_EQ(-1, Utils::transportProtocolFromText("TCP"));
}
