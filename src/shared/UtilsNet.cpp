/*
 * Thin helpers over the POSIX socket calls, plus interface listing and small text parsers for
 * HTTP, WebSocket upgrades and URLs. Apart from the cached port in a socket handle, nothing is
 * kept between calls: interface queries take a new listing from the system each time and pick the
 * first entry that matches. Address text flows through the literal checks, whose family answer
 * decides whether the resolver is needed before a socket address is filled in. Both HTTP parsers
 * share one head reader that stores header names in lower case, and the WebSocket checks depend on
 * that when they look headers up.
 */
#include "shared/UtilsNet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "shared/AsyncAddressResolver.h"
#include "shared/Digester.h"
#include "shared/ILogger.h"
#include "shared/SafeString.h"
#include "shared/Utils.h"

namespace
{

// One row of the name table. A longer prefix has to stand before a shorter one that it starts
// with, as "rmnet_data" does before "rmnet" and "ens" before "en", or the longer row is never
// reached.
struct FriendlyName
{
    const char* prefix;
    const char* text;
};

// Searched in order: the first prefix that begins the interface name decides.
const FriendlyName kFriendlyNames[] = {
    {"rmnet_data", "Bridge"},
    {"rmnet_ipa", "rmnet_ipa"},
    {"bridge", "Bridge"},
    {"ip_vti", "ip_vti"},
    {"ip6tnl", "ip6tnl"},
    {"vmnet", "Virtual Net"},
    {"dummy", "Dummy Interface"},
    {"rmnet", "Cellular/USB"},
    {"swlan", "Secure Wireless LAN"},
    {"wlan", "Wi-Fi"},
    {"plip", "PLIP"},
    {"awdl", "AirDrop"},
    {"utun", "PLIP"},
    {"epdg", "ePDG"},
    {"p2p", "Peer-to-Peer"},
    {"ppp", "PPP"},
    {"eth", "Ethernet"},
    {"ens", "Ethernet"},
    {"tun", "Tunnel"},
    {"stf", "Six-to-Four"},
    {"gif", "Generic Tunnel"},
    {"EHC", "Enhanced Host Controller"},
    {"XHC", "Extended Host Controller"},
    {"lo", "Local Loopback"},
    {"en", "Ethernet"},
    {"tr", "Token Ring"},
    {"sl", "SLIP"},
    {"ax", "AX.25"},
    {"fw", "Firewire"},
    {"zt", "ZeroTier One"},
};

// Cuts both the interface name and the friendly text built from it.
constexpr size_t kNicTextLimit = 255;
constexpr size_t kAddressTextLimit = 127;
constexpr int kRfc2292Ipv6PktInfo = 2; // IPV6_2292PKTINFO
// Fixed by the WebSocket protocol. Both ends append this same text to the key, so any change here
// makes every handshake fail.
const char* const kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Turns a system name into a display name by swapping the known prefix for its text and keeping
// what follows: "wlan0" becomes "Wi-Fi 0", and plain "lo" becomes "Local Loopback". A name that
// fits no row gives an empty string.
std::string friendlyNameFor(const std::string& name)
{
    for (const FriendlyName& row : kFriendlyNames)
    {
        size_t len = strlen(row.prefix);
        // compare() takes at most len characters of the name, so a name shorter than the prefix
        // counts as different and needs no length check of its own.
        if (name.compare(0, len, row.prefix) != 0)
            continue;
        if (name.size() == len)
            return row.text;
        std::string text = std::string(row.text) + " " + name.substr(len);
        if (text.size() > kNicTextLimit)
            text.resize(kNicTextLimit);
        return text;
    }
    return std::string();
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    // The sizes are compared first, so texts of different length are rejected without building
    // lower-case copies.
    return a.size() == b.size() && Utils::lowerCase(a) == Utils::lowerCase(b);
}

std::string trimHttpSpace(const std::string& text)
{
    const char* space = " \t\r\n";
    size_t begin = text.find_first_not_of(space);
    // Text made of nothing but space has no first character to keep, and without this exit the
    // length computed below would be meaningless.
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

// Splits the first line into its words and reads the header block; the body
// is what follows. Shared by the request and response parsers.
void parseHttpHead(const std::string& text, std::string& first, std::string& second, std::string& rest,
                   std::map<std::string, std::string>& headers, std::string& body)
{
    // With no newline at all, lineEnd is npos and substr takes the whole text as the first line.
    size_t lineEnd = text.find('\n');
    std::string line = text.substr(0, lineEnd);
    const char* space = " \t\r\n";

    // Each position is npos once the line runs out of words, and every later step passes that on.
    // A short line therefore leaves the remaining outputs as the caller had them.
    size_t a = line.find_first_not_of(space);
    size_t aEnd = a == std::string::npos ? std::string::npos : line.find_first_of(space, a);
    if (a != std::string::npos)
        first = line.substr(a, aEnd == std::string::npos ? std::string::npos : aEnd - a);
    size_t b = aEnd == std::string::npos ? std::string::npos : line.find_first_not_of(space, aEnd);
    size_t bEnd = b == std::string::npos ? std::string::npos : line.find_first_of(space, b);
    if (b != std::string::npos)
        second = line.substr(b, bEnd == std::string::npos ? std::string::npos : bEnd - b);
    size_t c = bEnd == std::string::npos ? std::string::npos : line.find_first_not_of(space, bEnd);
    // The third part is not cut at the next space, so a reason such as "Not Found" stays in one
    // piece.
    if (c != std::string::npos)
        rest = line.substr(c);
    // A text of one line has neither headers nor body, and both outputs are left untouched.
    if (lineEnd == std::string::npos)
        return;

    size_t pos = lineEnd + 1;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        std::string header = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // An empty line, with or without its carriage return, ends the header block. pos is moved
        // past it before the break, so the body starts after it.
        if (header.empty() || header == "\r")
        {
            pos = end == std::string::npos ? text.size() : end + 1;
            break;
        }
        // pos moves on before the line is examined, so the continue below for a line without a
        // colon cannot loop forever.
        pos = end == std::string::npos ? text.size() : end + 1;
        if (header.back() == '\r')
            header.pop_back();
        size_t colon = header.find(':');
        if (colon == std::string::npos)
            continue;
        // Only the first colon separates, so "Host: a:80" is stored as "host" with the value
        // "a:80". When a header is repeated, the last one replaces those before it.
        headers[Utils::lowerCase(trimHttpSpace(header.substr(0, colon)))] = trimHttpSpace(header.substr(colon + 1));
    }

    body = pos < text.size() ? text.substr(pos) : std::string();
    if (!body.empty() && body[0] == '\r')
        body.erase(0, 1);
    if (!body.empty() && body[0] == '\n')
        body.erase(0, 1);
}

} // namespace

namespace Utils
{

// Resetting fd makes a second call harmless, and resetting the port stops a later descriptor in
// the same handle from reporting the old one. A borrowed handle keeps both values.
void SocketHandle::close()
{
    if (borrowed)
        return;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    port = 0;
}

// Shutting down first ends the connection in both directions even if another duplicate of the
// descriptor is still open, which closing alone would not do. The borrowed test is repeated here
// because shutdown would also disturb the real owner.
void SocketHandle::shutdownAndClose()
{
    if (borrowed)
        return;
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    close();
}

// Asks the system once and caches the answer in network byte order, swapping it on every return. A
// socket that is not bound yet reports port 0, which is also the mark for unknown, so the next
// call asks again.
uint16_t SocketHandle::localPort()
{
    if (port != 0)
        return ntohs(port);
    sockaddr_storage address;
    socklen_t len = sizeof(address);
    memset(&address, 0, sizeof(address));
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        port = reinterpret_cast<sockaddr_in*>(&address)->sin_port;
    else if (address.ss_family == AF_INET6)
        port = reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
    return ntohs(port);
}

std::string getHostName()
{
    char name[256];
    memset(name, 0, sizeof(name));
    // One byte less than the buffer is offered. gethostname may leave a cut name without a
    // terminator, and the zeroed last byte then supplies it.
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return name;
}

std::string sockAddrToText(const sockaddr* address)
{
    char host[INET6_ADDRSTRLEN];
    // The longest result fits: 45 address characters, a separator, 5 port digits and the
    // terminator make 52.
    char text[62];
    host[0] = '\0';
    if (address->sa_family == AF_INET)
    {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        safeSnprintf(text, sizeof(text), "%s:%d", host, ntohs(in->sin_port));
    }
    else
    {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        safeSnprintf(text, sizeof(text), "%s.%d", host, ntohs(in6->sin6_port));
    }
    return text;
}

// Gives an empty string when the peer cannot be read, for instance on a socket that is not
// connected.
std::string peerAddressText(int fd)
{
    sockaddr_storage address;
    socklen_t len = sizeof(address);
    memset(&address, 0, sizeof(address));
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0)
        return std::string();
    return sockAddrToText(reinterpret_cast<sockaddr*>(&address));
}

// Judges by the length getsockname reports, 16 bytes for IPv4 and 28 for IPv6, and never reads the
// address itself. The answer 0 stands for failure or another length.
int socketFamily(int fd)
{
    sockaddr_storage address;
    socklen_t len = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0)
        return 0;
    if (len == sizeof(sockaddr_in))
        return AF_INET;
    if (len == sizeof(sockaddr_in6))
        return AF_INET6;
    return 0;
}

int socketType(int fd)
{
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return 0;
    return type;
}

// Marks outgoing traffic for the given kind and then raises the local queueing priority. Failures
// are only logged and the answer is 0 in every case, so a caller cannot learn from it whether the
// marking took effect.
int setSocketQos(int fd, int trafficKind)
{
    int dscp = trafficKind == 0 ? 0 : (trafficKind == 1 ? 38 : 46);
    // DSCP fills the upper six bits of the byte, hence the shift by two written as a product: 38
    // becomes 152 and 46 becomes 184.
    int tos = dscp * 4;
    if (socketFamily(fd) == AF_INET)
    {
        int rc = setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        if (rc == 0)
            CV_LOGD("QOS", "[IP_TOS] set ip tos to %d", tos);
        else
            CV_LOGD("QOS", "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
    }
    else
    {
        int rc = setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
        if (rc == 0)
            CV_LOGD("QOS", "[IPV6_TCLASS] set ip tos to %d", tos);
        else
            CV_LOGD("QOS", "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
    }

    // This has to come after the marking above, because on Linux setting IP_TOS also rewrites the
    // socket's priority.
    int priority = 6;
    int rc = setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority));
    if (rc == 0)
        CV_LOGD("QOS", "[SO_PRIORITY] set socket priority to %d", priority);
    else
        CV_LOGW("QOS", "[SO_PRIORITY] setting socket priority to %d failed with error, rc=%d", priority, rc);
    return 0;
}

int setSocketTtl(int fd, int ttl)
{
    // A value below 1 means leaving the system default in place, and that counts as success.
    if (ttl < 1)
        return 0;
    int family = socketFamily(fd);
    if (family == AF_INET)
    {
        int rc = setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
        if (rc != 0)
        {
            CV_LOGW("TTL", "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
            return rc;
        }
        CV_LOGD("TTL", "[IP_TTL] set socket ttl to %d", ttl);
        return 0;
    }
    if (family == AF_INET6)
    {
        int rc = setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
        if (rc != 0)
        {
            CV_LOGW("TTL", "[IPV6_UNICAST_HOPS] setting socket hop limit to %d failed with error, rc=%d", ttl, rc);
            return rc;
        }
        CV_LOGD("TTL", "[IPV6_UNICAST_HOPS] set socket hop limit to %d", ttl);
        return 0;
    }
    // The family could not be determined, so there is no option to set; this is the one failure
    // here that is not logged.
    return -1;
}

// Must be called before bind, since the option is consulted when the address is claimed.
bool setSocketReuseAddress(int fd, bool on)
{
    int value = on ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0;
}

void applyPlatformSocketOptions(int) {}

// Receives one message and, on request, reports where it came from and which address it was sent
// to. The destination arrives as control data, which the system adds only if the caller has
// enabled packet info on the socket. Without it, destination stays unchanged, so clear it
// beforehand. It needs room for a sockaddr_in6, which is larger than a plain sockaddr. Its port is
// left 0.
ssize_t recvWithDestination(int fd, void* buffer, size_t capacity, int flags, sockaddr_storage* source,
                            sockaddr* destination)
{
    sockaddr_storage from;
    memset(&from, 0, sizeof(from));
    // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment, which
    // a plain char array does not promise.
    alignas(cmsghdr) char control[1024];
    iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = capacity;
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t received = recvmsg(fd, &msg, flags);
    // On an error or a zero result neither source nor destination is written.
    if (received <= 0)
        return received;
    // The whole storage is copied, so source must be a full sockaddr_storage whichever family was
    // received.
    if (source != nullptr)
        memcpy(source, &from, sizeof(from));
    if (destination == nullptr)
        return received;

    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm))
    {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO)
        {
            in_pktinfo info;
            // Copied out rather than cast, because the payload is not promised to be aligned for
            // the structure.
            memcpy(&info, CMSG_DATA(cm), sizeof(info));
            sockaddr_in out;
            memset(&out, 0, sizeof(out));
            out.sin_family = AF_INET;
            // ipi_addr is the destination in the packet's header, so a multicast datagram reports
            // its group address here.
            out.sin_addr = info.ipi_addr;
            memcpy(destination, &out, sizeof(out));
            break;
        }
        // Matches the message type of the older IPv6 packet info option, so the socket must have
        // been set up with that one.
        if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == kRfc2292Ipv6PktInfo)
        {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(cm), sizeof(info));
            sockaddr_in6 out;
            memset(&out, 0, sizeof(out));
            out.sin6_family = AF_INET6;
            out.sin6_addr = info.ipi6_addr;
            memcpy(destination, &out, sizeof(out));
            break;
        }
    }
    return received;
}

// Takes the last 8 of the 16 address bytes in memory order. The number therefore depends on the
// host's byte order: compare it with others made here, but do not read it as a value or send it to
// another machine.
uint64_t ipv6InterfaceIdentifier(const uint8_t* address16)
{
    uint64_t value;
    memcpy(&value, address16 + 8, sizeof(value));
    return value;
}

// The caller must be ready for null when the family is neither IPv4 nor IPv6.
const char* loopbackAddressText(int family)
{
    if (family == AF_INET)
        return "127.0.0.1";
    if (family == AF_INET6)
        return "::1";
    return nullptr;
}

// inet_pton wants all four decimal parts, so a short form such as "127.1" is not a literal here.
bool isIpv4Literal(const char* text)
{
    in_addr a;
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

// A text with an interface suffix such as "fe80::1%wlan0" is not accepted by inet_pton and counts
// as no literal.
bool isIpv6Literal(const char* text)
{
    in6_addr a;
    return text != nullptr && inet_pton(AF_INET6, text, &a) == 1;
}

bool isIpLiteral(const char* text)
{
    return isIpv4Literal(text) || isIpv6Literal(text);
}

// The answer -1 covers both null and host names, and it is what sends resolveToSockAddr to the
// resolver.
int addressFamilyOfText(const char* text)
{
    if (isIpv4Literal(text))
        return AF_INET;
    if (isIpv6Literal(text))
        return AF_INET6;
    return -1;
}

int classifyAddressText(const char* text)
{
    if (text == nullptr)
        return 0;
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1)
    {
        uint8_t first = reinterpret_cast<const uint8_t*>(&a4)[0];
        return first >= 224 && first <= 239 ? 2 : 1;
    }
    in6_addr a6;
    // IPv6 multicast addresses all start with the byte FF, so ff02::1 gives 4 and fe80::1 gives 3.
    if (inet_pton(AF_INET6, text, &a6) == 1)
        return a6.s6_addr[0] == 0xFF ? 4 : 3;
    return 0;
}

// With family AF_INET or AF_INET6 the host is parsed directly and must be a literal of that
// family. Any other value starts a blocking lookup. wantedFamily only filters what the lookup
// finds, and 0 accepts both families. out needs room for a sockaddr_in6, and it is not written
// when the answer is -1.
int resolveToSockAddr(int family, const char* host, int port, sockaddr* out, int wantedFamily)
{
    if (host == nullptr)
        host = "";
    // A cut name would resolve to some other host: refuse what does not fit.
    if (strlen(host) > kMaxResolveHostLength)
    {
        CV_LOGE("IP", "failed to resolve address '%s'", host);
        return -1;
    }
    std::string text = host;

    // An empty host of unknown family skips the lookup and falls through to the error at the end.
    if (family != AF_INET && family != AF_INET6 && !text.empty())
    {
        AsyncAddressResolver* resolver = AsyncAddressResolver::create(text, {AF_INET, AF_INET6});
        if (resolver->waitForCompletion() == AsyncAddressResolver::kDone)
        {
            for (const sockaddr_storage& found : resolver->getResults())
            {
                bool wanted = wantedFamily == 0 ? (found.ss_family == AF_INET || found.ss_family == AF_INET6)
                                                : found.ss_family == wantedFamily;
                if (!wanted)
                    continue;
                char buffer[INET6_ADDRSTRLEN];
                const void* raw =
                    found.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&found)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&found)->sin6_addr);
                if (inet_ntop(found.ss_family, raw, buffer, sizeof(buffer)) != nullptr)
                {
                    // The found address goes back to text and its family replaces the unknown one,
                    // so the branches below handle it just like a literal. If nothing suitable was
                    // found, family stays unknown and the call fails.
                    text = buffer;
                    family = found.ss_family;
                }
                // Only the first result of a wanted family is tried.
                break;
            }
        }
        // Reached whether or not the lookup succeeded, and only after the loop has finished with
        // the results.
        resolver->release();
    }

    if (family == AF_INET)
    {
        sockaddr_in in;
        memset(&in, 0, sizeof(in));
        in.sin_family = AF_INET;
        // The cast keeps the low 16 bits, so 65616 would become port 80; callers have to pass 0 to
        // 65535.
        in.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text.c_str(), &in.sin_addr);
        memcpy(out, &in, sizeof(in));
        return sizeof(sockaddr_in);
    }
    if (family == AF_INET6)
    {
        sockaddr_in6 in6;
        memset(&in6, 0, sizeof(in6));
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
        memcpy(out, &in6, sizeof(in6));
        return sizeof(sockaddr_in6);
    }
    CV_LOGE("IP", "failed to resolve address '%s'", text.c_str());
    return -1;
}

int hostToSockAddr(const char* host, int port, sockaddr* out, int wantedFamily)
{
    return resolveToSockAddr(addressFamilyOfText(host), host, port, out, wantedFamily);
}

// The system reports one entry per interface and address, so a card with an IPv4 and an IPv6
// address appears several times under one name, and its hardware address comes in a separate
// AF_PACKET entry. The first pass copies each entry, and the second spreads the hardware address
// by name. A failed query gives an empty list.
std::vector<NicInfo> enumerateNics()
{
    std::vector<NicInfo> list;
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        return list;

    for (ifaddrs* ifa = addrs; ifa != nullptr; ifa = ifa->ifa_next)
    {
        if (ifa->ifa_name == nullptr)
            continue;
        NicInfo nic;
        nic.name = std::string(ifa->ifa_name).substr(0, kNicTextLimit);
        nic.available = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
        nic.loopBack = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        nic.supportsMulticast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        // An interface without an address has a null ifa_addr; it stays in the list with family 0.
        nic.family = ifa->ifa_addr != nullptr ? ifa->ifa_addr->sa_family : 0;

        if (nic.family == AF_INET || nic.family == AF_INET6)
        {
            char text[INET6_ADDRSTRLEN];
            const void* raw =
                nic.family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
            // The two texts can differ: inet_ntop drops the interface suffix and gives "fe80::1",
            // while getnameinfo gives "fe80::1%wlan0" for the same link-local address.
            if (inet_ntop(nic.family, raw, text, sizeof(text)) != nullptr)
                nic.addresses.push_back(text);
            char host[NI_MAXHOST];
            socklen_t len = nic.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (getnameinfo(ifa->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0)
                nic.address = std::string(host).substr(0, kAddressTextLimit);
        }
        else if (nic.family == AF_PACKET)
        {
            const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
            // Loopback reports six zero bytes, which must not pass for a hardware address.
            if (ll->sll_halen >= 6 && memcmp(ll->sll_addr, zero, 6) != 0)
            {
                char mac[18];
                safeSnprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0], ll->sll_addr[1],
                             ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
                nic.macAddress = mac;
            }
        }
        list.push_back(nic);
    }
    // The entries hold their own copies of all text, so the system's list can go now.
    freeifaddrs(addrs);

    // Entries with an address of their own are not overwritten. The inner loop changes strings
    // inside the list but never its size, so the outer reference stays valid.
    for (const NicInfo& withMac : list)
    {
        if (withMac.macAddress.empty())
            continue;
        for (NicInfo& nic : list)
        {
            if (nic.name == withMac.name && nic.macAddress.empty())
                nic.macAddress = withMac.macAddress;
        }
    }
    for (NicInfo& nic : list)
        nic.friendlyName = friendlyNameFor(nic.name);
    return list;
}

// Takes the first entry in system order that is up, running and not loopback. out is written only
// when the answer is true.
bool getFirstNonLoopbackNic(NicInfo& out, int family, bool multicastRequired)
{
    for (const NicInfo& nic : enumerateNics())
    {
        if (nic.family != family || !nic.available || nic.loopBack)
            continue;
        if (multicastRequired && !nic.supportsMulticast)
            continue;
        out = nic;
        return true;
    }
    return false;
}

// Accepts either the system name or the friendly one, so "wlan0" and "Wi-Fi 0" find the same card.
// Friendly names need not be unique: "eth0" and "en0" both read "Ethernet 0", and the first listed
// wins. The interface may be down or have no address.
bool getNicByName(const char* name, int family, NicInfo& out)
{
    if (name == nullptr)
        return false;
    for (const NicInfo& nic : enumerateNics())
    {
        if (nic.family == family && (nic.name == name || nic.friendlyName == name))
        {
            out = nic;
            return true;
        }
    }
    return false;
}

// Tests by really binding a datagram socket and closing it again. The port is left 0, so the
// system picks a free one and a busy port cannot spoil the result. Without a name the loopback
// address is tried. Any family other than AF_INET is handled as IPv6.
bool canBindToNic(int family, const char* nicName)
{
    std::string address;
    bool named = nicName != nullptr && nicName[0] != '\0';
    if (named && !getFirstIpForNicByName(nicName, family, address))
        return false;

    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;

    bool bound;
    if (family == AF_INET)
    {
        sockaddr_in in;
        memset(&in, 0, sizeof(in));
        in.sin_family = AF_INET;
        inet_pton(AF_INET, named ? address.c_str() : "127.0.0.1", &in.sin_addr);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
    }
    else
    {
        sockaddr_in6 in6;
        memset(&in6, 0, sizeof(in6));
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, named ? address.c_str() : "::1", &in6.sin6_addr);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof(in6)) == 0;
    }
    close(fd);
    return bound;
}

// The three words of the request line land in order: "GET /chat HTTP/1.1" gives the method "GET",
// the path "/chat" and then the version.
HttpRequest parseHttpRequest(const std::string& text)
{
    HttpRequest request;
    parseHttpHead(text, request.method, request.path, request.version, request.headers, request.body);
    return request;
}

// The status word is first read as text and then converted here. A missing word, or one with any
// character that is not a digit, gives status 0.
HttpResponse parseHttpResponseText(const std::string& text)
{
    HttpResponse response;
    std::string status;
    parseHttpHead(text, response.version, status, response.reason, response.headers, response.body);
    response.status = 0;
    for (char c : status)
    {
        // The limit is tested before the next digit is added, so the number cannot grow past
        // 999999 and overflow the int.
        if (!isdigit(static_cast<unsigned char>(c)) || response.status > 99999)
        {
            response.status = 0;
            break;
        }
        response.status = response.status * 10 + (c - '0');
    }
    return response;
}

// Checks the headers in turn and reports the first that fails. error is written only on failure,
// so an old text in it survives success.
bool checkWebSocketUpgradeRequest(const HttpRequest& request, std::string& error)
{
    auto upgrade = request.headers.find("upgrade");
    if (upgrade == request.headers.end() || upgrade->second != "websocket")
    {
        error = "Missing or invalid Upgrade header";
        return false;
    }
    auto connection = request.headers.find("connection");
    if (connection == request.headers.end())
    {
        error = "Missing Connection header";
        return false;
    }
    // Connection may hold a list, so "keep-alive, Upgrade" has to pass; the search ignores case
    // and position.
    if (lowerCase(connection->second).find("upgrade") == std::string::npos)
    {
        error = "Connection header does not contain Upgrade";
        return false;
    }
    // Only the presence of the key is tested, not its form.
    if (request.headers.find("sec-websocket-key") == request.headers.end())
    {
        error = "Missing sec-websocket-key header";
        return false;
    }
    return true;
}

// Both sides use this: the server to answer, the client to know what to expect. The 20 digest
// bytes become 28 base64 characters.
std::string webSocketAcceptValue(const std::string& key)
{
    std::string input = key + kWebSocketGuid;
    uint8_t digest[20];
    Crypto::sha1(input.data(), input.size(), digest);
    return base64Encode(digest, sizeof(digest));
}

// Looks at the headers alone and not at the status. sentKey must be the exact text sent in the
// request, since the expected answer is computed from it again.
bool checkWebSocketUpgradeResponse(const HttpResponse& response, const std::string& sentKey, std::string& error)
{
    error.clear();
    auto upgrade = response.headers.find("upgrade");
    if (upgrade == response.headers.end() || !equalsIgnoringCase(upgrade->second, "websocket"))
    {
        error = "missing or invalid Upgrade header";
        return false;
    }
    auto connection = response.headers.find("connection");
    if (connection == response.headers.end() || !equalsIgnoringCase(connection->second, "upgrade"))
    {
        error = "missing or invalid Connection header";
        return false;
    }
    std::string expected = webSocketAcceptValue(sentKey);
    auto accept = response.headers.find("sec-websocket-accept");
    std::string got = accept == response.headers.end() ? std::string() : accept->second;
    // Compared with case, because base64 letters differ in value by case.
    if (got.empty() || got != expected)
    {
        error = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + got;
        return false;
    }
    return true;
}

// The match is exact and in lower case, so "TCP" gives -1, as do null and unknown words.
int transportProtocolFromText(const char* text)
{
    if (text == nullptr)
        return -1;
    if (strcmp(text, "tcp") == 0)
        return 0;
    if (strcmp(text, "wss") == 0)
        return 1;
    if (strcmp(text, "quic") == 0)
        return 2;
    return -1;
}

void splitUrl(const std::string& url, std::string& scheme, std::string& host, int& port, std::string& path)
{
    scheme.clear();
    host.clear();
    path.clear();
    port = 0;

    size_t start = 0;
    size_t sep = url.find("://");
    if (sep != std::string::npos)
    {
        scheme = url.substr(0, sep);
        start = sep + 3;
    }
    // The search starts behind the scheme, or its two slashes would be taken for the start of the
    // path.
    size_t slash = url.find('/', start);
    std::string hostPart = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash != std::string::npos)
        path = url.substr(slash);

    size_t colon = hostPart.find(':');
    host = hostPart.substr(0, colon);
    if (colon == std::string::npos)
        return;
    std::string portText = hostPart.substr(colon + 1);
    unsigned long value = 0;
    bool valid = !portText.empty();
    for (char c : portText)
    {
        // Stopping once the value has passed 65535 keeps a long row of digits from overflowing.
        // "70000" still gets through the loop, which is why the range is tested again below.
        if (!isdigit(static_cast<unsigned char>(c)) || value > 65535)
        {
            valid = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    // A missing, malformed or too large port all end as 0, so the caller cannot tell them apart.
    port = valid && value <= 65535 ? static_cast<int>(value) : 0;
}

} // namespace Utils

// Unlike getNicByName, this passes over entries without address text and goes on to the next of
// the same name. An IPv6 link-local result still carries its interface suffix. out is unchanged
// when the answer is false.
bool getFirstIpForNicByName(const char* name, int family, std::string& out)
{
    if (name == nullptr)
        return false;
    for (const Utils::NicInfo& nic : Utils::enumerateNics())
    {
        if (nic.family == family && (nic.name == name || nic.friendlyName == name) && !nic.address.empty())
        {
            out = nic.address;
            return true;
        }
    }
    return false;
}
