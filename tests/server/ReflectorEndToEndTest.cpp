// Streams bridged to multicast groups, as the daemon does it: the real
// corvaned in a network namespace of the test's own, its multicast interface
// on one end of a veth pair and the test's group sockets on the other, TLS
// clients on the namespace's loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/NetworkNamespace.h"
#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "server/WireBytes.h"
#include "shared/FreePorts.h"
#include "shared/TestCertsHelpers.h"

using Bytes = std::vector<uint8_t>;
using RelayClients::Frame;
using RelayClients::RelayClient;
using RelayClients::streamMessage;
using WireBytes::wireFrame;

namespace
{

// The daemon's end of the veth pair, and the test's.
constexpr const char* kDaemonInterface = "v0";
constexpr const char* kTestAddress = "10.77.0.2";
// Generous: the daemon runs under sanitizers on a shared machine.
constexpr int kDatagramWaitMs = 20000;
// How long a socket waits to be sure nothing more arrives.
constexpr int kQuietMs = 300;
// Bound of a flood of datagrams that runs until the test has seen what it waits for.
constexpr int kFloodLimit = 2000000;

// Static reflectors of the daemon: group and port each way.
struct Bridge
{
    const char* id;
    const char* rxGroup; // the daemon receives here
    int rxPort;
    const char* txGroup; // the daemon sends here
    int txPort;
    int direction;
    int extraPort; // further unicast destination on the test's address, 0 none
};
const Bridge kBothWays = {"refl-both", "239.77.0.1", 7100, "239.77.0.2", 7102, 0, 0};
const Bridge kReceiveOnly = {"refl-rx", "239.77.1.1", 7110, "239.77.1.2", 7112, 1, 7113};
const Bridge kSendOnly = {"refl-tx", "239.77.2.1", 7120, "239.77.2.2", 7122, 2, 7123};

class Socket
{
  public:
    Socket() : _fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Socket()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return _fd; }

  private:
    int _fd;
};

sockaddr_in ipv4(const char* address, int port)
{
    sockaddr_in out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &out.sin_addr);
    return out;
}

// Receives what reaches group:port (a unicast address joins nothing) on the
// test's end of the pair.
std::unique_ptr<Socket> listener(const char* address, int port)
{
    std::unique_ptr<Socket> s(new Socket());
    const int on = 1;
    ::setsockopt(s->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in bound = ipv4(address, port);
    EXPECT_EQ(0, ::bind(s->fd(), reinterpret_cast<const sockaddr*>(&bound), sizeof(bound))) << address;
    if (IN_MULTICAST(ntohl(bound.sin_addr.s_addr)))
    {
        ip_mreq membership = {};
        membership.imr_multiaddr = bound.sin_addr;
        inet_pton(AF_INET, kTestAddress, &membership.imr_interface);
        EXPECT_EQ(0, ::setsockopt(s->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership))) << address;
    }
    return s;
}

// Sends from the test's end of the pair, never to itself.
std::unique_ptr<Socket> sender()
{
    std::unique_ptr<Socket> s(new Socket());
    in_addr out = {};
    inet_pton(AF_INET, kTestAddress, &out);
    ::setsockopt(s->fd(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
    const unsigned char off = 0;
    ::setsockopt(s->fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
    return s;
}

bool sendTo(Socket& s, const char* group, int port, const Bytes& bytes)
{
    const sockaddr_in to = ipv4(group, port);
    return ::sendto(s.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
}

// The next datagram within waitMs.
bool receiveDatagram(Socket& s, Bytes& out, int waitMs = kDatagramWaitMs)
{
    pollfd readable = {s.fd(), POLLIN, 0};
    if (::poll(&readable, 1, waitMs) <= 0)
        return false;
    out.resize(65536);
    const ssize_t got = ::recv(s.fd(), out.data(), out.size(), 0);
    if (got < 0)
        return false;
    out.resize(static_cast<size_t>(got));
    return true;
}

bool datagramsQuiet(Socket& s)
{
    Bytes ignored;
    return !receiveDatagram(s, ignored, kQuietMs);
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The stream message a datagram becomes: header, the stream's token, the
// datagram's bytes.
Bytes reflectedFrame(uint16_t token, const Bytes& datagram)
{
    Bytes payload = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
    payload.insert(payload.end(), datagram.begin(), datagram.end());
    return wireFrame(9, 0, payload);
}

// Groups the namespace's interfaces have joined, as the kernel lists them.
std::string joinedGroups()
{
    std::ifstream file("/proc/thread-self/net/igmp");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The kernel lists a group in hex, in the host's byte order.
std::string igmpText(const char* group)
{
    in_addr address = {};
    inet_pton(AF_INET, group, &address);
    char text[16];
    snprintf(text, sizeof(text), "%08X", address.s_addr);
    return text;
}

nlohmann::json bridgeConfiguration(const Bridge& bridge)
{
    nlohmann::json entry = {{"id", bridge.id},
                            {"rx", {{"address", bridge.rxGroup}, {"port", bridge.rxPort}}},
                            {"tx", {{"address", bridge.txGroup}, {"port", bridge.txPort}}},
                            {"directionRestriction", bridge.direction}};
    if (bridge.extraPort != 0)
        entry["additionalTx"] = {{{"address", kTestAddress}, {"port", bridge.extraPort}}};
    return entry;
}

class ReflectorDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!DaemonProcess::built())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();
        if (::system("unshare -n true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "cannot make a network namespace here";
        ::signal(SIGPIPE, SIG_IGN);
    }

    // Runs body in a fresh namespace with the daemon running there.
    void withDaemon(const std::function<void()>& body)
    {
        std::string why;
        const bool ran = NetworkNamespace::runWithVethPair(
            [&]()
            {
                startDaemon();
                if (_pid > 0)
                    body();
                EXPECT_TRUE(DaemonProcess::stop(_pid));
                if (HasFailure())
                {
                    std::ifstream output(_output->path());
                    std::stringstream text;
                    text << output.rdbuf();
                    ADD_FAILURE() << "daemon output:\n" << text.str();
                }
            },
            why);
        if (!ran)
            GTEST_SKIP() << "network namespaces are not available here: " << why;
    }

    void startDaemon()
    {
        _identity.reset(new RelayClients::RelayServerFiles());
        nlohmann::json configuration = _identity->configuration("e2e-reflector-" + std::to_string(::getpid()));
        configuration.update(nlohmann::json{
            {"allowMulticastForwarding", true},
            {"multicastInterfaceName", kDaemonInterface},
            {"staticReflectors",
             {bridgeConfiguration(kBothWays), bridgeConfiguration(kReceiveOnly), bridgeConfiguration(kSendOnly)}},
        });
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));
        _output.reset(new TestCerts::TempFile(""));
        _port = FreePorts::freeTcpPort();
        ASSERT_TRUE(DaemonProcess::start(_configuration->path(), _port, _output->path(), _pid));
        // Static reflectors are set up as the start's last steps: wait until
        // every receiving one has joined its group.
        for (int waited = 0; waited < DaemonProcess::kStartWaitMs; waited += DaemonProcess::kPollMs)
        {
            const std::string joined = joinedGroups();
            if (joined.find(igmpText(kBothWays.rxGroup)) != std::string::npos &&
                joined.find(igmpText(kReceiveOnly.rxGroup)) != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(DaemonProcess::kPollMs));
        }
        ADD_FAILURE() << "the static reflectors did not join their groups:\n" << joinedGroups();
    }

    std::unique_ptr<RelayClient> client()
    {
        std::unique_ptr<RelayClient> c(
            new RelayClient(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get()));
        EXPECT_TRUE(c->connected());
        const Bytes hello = wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}));
        EXPECT_TRUE(c->connected() && c->send(hello));
        return c;
    }

    // The server token of a registration, 0 when refused.
    static uint16_t registered(RelayClient& c, const std::string& streamId, uint32_t requestValue,
                               const nlohmann::json& addressing = nlohmann::json::object())
    {
        nlohmann::json body = {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", 1}};
        body.update(addressing);
        const nlohmann::json reply = c.request(1, 2, requestValue, body);
        EXPECT_TRUE(reply.is_object()) << "no registration reply";
        if (!reply.is_object() || reply.value("result", std::string()) != "OK")
            return 0;
        return reply.value("serverToken", uint16_t(0));
    }

    int _port = 0;
    pid_t _pid = -1;
    std::unique_ptr<RelayClients::RelayServerFiles> _identity;
    std::unique_ptr<TestCerts::TempFile> _configuration, _output;
};

TEST_F(ReflectorDaemon, BothWaysCarryTheSameBytesAsTheStream)
{
    withDaemon(
        [&]()
        {
            std::unique_ptr<Socket> group = listener(kBothWays.txGroup, kBothWays.txPort);
            std::unique_ptr<Socket> out = sender();
            std::unique_ptr<RelayClient> a = client();
            std::unique_ptr<RelayClient> b = client();
            const uint16_t token = registered(*a, kBothWays.id, 1);
            ASSERT_NE(0, token);
            ASSERT_EQ(token, registered(*b, "REFL-BOTH", 2));

            // From the group to every client, header and token in front.
            const Bytes datagram = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x02, 0x03};
            ASSERT_TRUE(sendTo(*out, kBothWays.rxGroup, kBothWays.rxPort, datagram));
            Frame got;
            ASSERT_TRUE(a->receive(9, got));
            EXPECT_EQ(reflectedFrame(token, datagram), got.wire);
            ASSERT_TRUE(b->receive(9, got));
            EXPECT_EQ(reflectedFrame(token, datagram), got.wire);
            // Never back to the group it came from.
            EXPECT_TRUE(datagramsQuiet(*group));

            // From a client to the group and the other client: the media bytes.
            const std::string media = std::string("from-a\x00\xFE", 8) + std::string(1000, 'm');
            const Bytes fromA = streamMessage(0x1234, token, media);
            ASSERT_TRUE(a->send(fromA));
            Bytes reflected;
            ASSERT_TRUE(receiveDatagram(*group, reflected));
            EXPECT_EQ(bytesOf(media), reflected);
            ASSERT_TRUE(b->receive(9, got));
            EXPECT_EQ(fromA, got.wire);
            EXPECT_TRUE(a->quiet());
        });
}

TEST_F(ReflectorDaemon, ReceiveOnlyInjectsAndSendsNothingEvenToItsExtraDestinations)
{
    withDaemon(
        [&]()
        {
            std::unique_ptr<Socket> group = listener(kReceiveOnly.txGroup, kReceiveOnly.txPort);
            std::unique_ptr<Socket> extra = listener(kTestAddress, kReceiveOnly.extraPort);
            std::unique_ptr<Socket> out = sender();
            std::unique_ptr<RelayClient> a = client();
            const uint16_t token = registered(*a, kReceiveOnly.id, 1);
            ASSERT_NE(0, token);

            ASSERT_TRUE(a->send(streamMessage(1, token, "not-for-the-group")));
            EXPECT_TRUE(datagramsQuiet(*group));
            EXPECT_TRUE(datagramsQuiet(*extra));

            const Bytes datagram = bytesOf("into-the-stream");
            ASSERT_TRUE(sendTo(*out, kReceiveOnly.rxGroup, kReceiveOnly.rxPort, datagram));
            Frame got;
            ASSERT_TRUE(a->receive(9, got));
            EXPECT_EQ(reflectedFrame(token, datagram), got.wire);
        });
}

TEST_F(ReflectorDaemon, SendOnlySendsToTheGroupAndItsExtraDestinationsAndInjectsNothing)
{
    withDaemon(
        [&]()
        {
            std::unique_ptr<Socket> group = listener(kSendOnly.txGroup, kSendOnly.txPort);
            std::unique_ptr<Socket> extra = listener(kTestAddress, kSendOnly.extraPort);
            std::unique_ptr<Socket> out = sender();
            std::unique_ptr<RelayClient> a = client();
            const uint16_t token = registered(*a, kSendOnly.id, 1);
            ASSERT_NE(0, token);

            ASSERT_TRUE(sendTo(*out, kSendOnly.rxGroup, kSendOnly.rxPort, bytesOf("ignored")));
            EXPECT_TRUE(a->quiet());

            const Bytes media = bytesOf("to-the-group-and-beyond");
            ASSERT_TRUE(a->send(streamMessage(1, token, std::string(media.begin(), media.end()))));
            Bytes got;
            ASSERT_TRUE(receiveDatagram(*group, got));
            EXPECT_EQ(media, got);
            ASSERT_TRUE(receiveDatagram(*extra, got));
            EXPECT_EQ(media, got);
        });
}

TEST_F(ReflectorDaemon, ARegistrationsReflectorLeavesWithItsClient)
{
    withDaemon(
        [&]()
        {
            const char* rxGroup = "239.77.3.1";
            const int rxPort = 7130;
            const nlohmann::json addressing = {{"multicastReflectRxAddress", rxGroup},
                                               {"multicastReflectRxPort", rxPort},
                                               {"multicastReflectTxAddress", "239.77.3.2"},
                                               {"multicastReflectTxPort", 7132}};
            std::unique_ptr<Socket> out = sender();
            std::unique_ptr<RelayClient> a = client();
            const uint16_t token = registered(*a, "dynamic", 1, addressing);
            ASSERT_NE(0, token);
            const Bytes datagram = bytesOf("while-a-is-there");
            ASSERT_TRUE(sendTo(*out, rxGroup, rxPort, datagram));
            Frame got;
            ASSERT_TRUE(a->receive(9, got));
            EXPECT_EQ(reflectedFrame(token, datagram), got.wire);
            EXPECT_NE(std::string::npos, joinedGroups().find(igmpText(rxGroup)));

            // The only client goes while the group keeps sending: the
            // reflector is stopped under traffic and leaves the group.
            std::atomic<bool> flooding{true};
            std::thread flood(
                [&]()
                {
                    std::unique_ptr<Socket> noisy = sender();
                    const Bytes burst(1000, 0x42);
                    for (int sent = 0; flooding.load() && sent < kFloodLimit; ++sent)
                        sendTo(*noisy, rxGroup, rxPort, burst);
                });
            a.reset();
            bool left = false;
            for (int waited = 0; !left && waited < kDatagramWaitMs; waited += DaemonProcess::kPollMs)
            {
                left = joinedGroups().find(igmpText(rxGroup)) == std::string::npos;
                if (!left)
                    std::this_thread::sleep_for(std::chrono::milliseconds(DaemonProcess::kPollMs));
            }
            flooding.store(false);
            flood.join();
            EXPECT_TRUE(left) << joinedGroups();

            // A newcomer without addressing hears nothing from that group.
            std::unique_ptr<RelayClient> b = client();
            ASSERT_NE(0, registered(*b, "dynamic", 2));
            ASSERT_TRUE(sendTo(*out, rxGroup, rxPort, datagram));
            EXPECT_TRUE(b->quiet());
        });
}

TEST_F(ReflectorDaemon, AnOversizeDatagramIsDroppedNotCut)
{
    withDaemon(
        [&]()
        {
            std::unique_ptr<Socket> out = sender();
            std::unique_ptr<RelayClient> a = client();
            const uint16_t token = registered(*a, kBothWays.id, 1);
            ASSERT_NE(0, token);

            ASSERT_TRUE(sendTo(*out, kBothWays.rxGroup, kBothWays.rxPort, Bytes(5000, 0x55)));
            const Bytes largest(4096, 0xAA);
            ASSERT_TRUE(sendTo(*out, kBothWays.rxGroup, kBothWays.rxPort, largest));
            // The first stream message is the 4,096-byte one: nothing of the
            // 5,000 bytes came through.
            Frame got;
            ASSERT_TRUE(a->receive(9, got));
            EXPECT_EQ(reflectedFrame(token, largest), got.wire);
            EXPECT_TRUE(a->quiet());
        });
}

} // namespace
