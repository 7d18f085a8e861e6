#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Socket, address, interface and small HTTP helpers. Every helper may run on
// any thread; only setSocketQos, setSocketTtl and resolveToSockAddr log.
namespace Utils
{

// A socket descriptor with its cached local port. A borrowed descriptor
// belongs to someone else: close() leaves it alone.
struct SocketHandle
{
    int fd = -1;
    uint16_t port = 0; // network byte order; 0 until known
    bool borrowed = false;

    void close();
    void shutdownAndClose();
    uint16_t localPort(); // host byte order; 0 when it cannot be read
};

struct NicInfo
{
    std::string name;
    std::string friendlyName;
    std::string description;
    int family = 0;
    std::string address; // numeric host text; IPv6 link-local keeps its "%if" suffix
    bool available = false;
    bool loopBack = false;
    bool supportsMulticast = false;
    std::string macAddress;
    std::vector<std::string> addresses;
};

struct HttpRequest
{
    std::string method;
    std::string path;
    std::string version;
    std::map<std::string, std::string> headers; // lower-case name -> value
    std::string body;
};

struct HttpResponse
{
    std::string version;
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
};

// The longest host text resolveToSockAddr takes; longer texts are refused.
constexpr size_t kMaxResolveHostLength = 45;

std::string getHostName();
std::string sockAddrToText(const sockaddr* address);
std::string peerAddressText(int fd);
int socketFamily(int fd);
int socketType(int fd);
int setSocketQos(int fd, int trafficKind);
int setSocketTtl(int fd, int ttl);
bool setSocketReuseAddress(int fd, bool on);
void applyPlatformSocketOptions(int fd);
ssize_t recvWithDestination(int fd, void* buffer, size_t capacity, int flags, sockaddr_storage* source,
                            sockaddr* destination);
uint64_t ipv6InterfaceIdentifier(const uint8_t* address16);
const char* loopbackAddressText(int family);
bool isIpv4Literal(const char* text);
bool isIpv6Literal(const char* text);
bool isIpLiteral(const char* text);
int addressFamilyOfText(const char* text);

// 0 not a literal, 1 IPv4 unicast, 2 IPv4 multicast, 3 IPv6 unicast, 4 IPv6 multicast.
int classifyAddressText(const char* text);

// Writes an IPv4 (answer 16) or IPv6 (answer 28) socket address; -1 on failure.
// Names are looked up with an AsyncAddressResolver, waiting at most about 2.5 s.
int resolveToSockAddr(int family, const char* host, int port, sockaddr* out, int wantedFamily);
int hostToSockAddr(const char* host, int port, sockaddr* out, int wantedFamily);

std::vector<NicInfo> enumerateNics();
bool getFirstNonLoopbackNic(NicInfo& out, int family, bool multicastRequired);
bool getNicByName(const char* name, int family, NicInfo& out);
bool canBindToNic(int family, const char* nicName);

HttpRequest parseHttpRequest(const std::string& text);
HttpResponse parseHttpResponseText(const std::string& text);
bool checkWebSocketUpgradeRequest(const HttpRequest& request, std::string& error);
bool checkWebSocketUpgradeResponse(const HttpResponse& response, const std::string& sentKey, std::string& error);
std::string webSocketAcceptValue(const std::string& key);
int transportProtocolFromText(const char* text);
void splitUrl(const std::string& url, std::string& scheme, std::string& host, int& port, std::string& path);

} // namespace Utils

bool getFirstIpForNicByName(const char* name, int family, std::string& out);
