/*
 * Tests a server's QUIC listener over loopback with complete QUIC clients, handshakes left
 * unfinished and raw junk datagrams. Each test finishes its configuration before building the
 * server from it, starts the server, makes the traffic and compares link counts, statistics or log
 * lines. Values that change apart from the test thread are polled through eventually. The checks
 * cover the refusal in FIPS mode, prompt stops under load, the client limit, and that unfinished
 * handshakes take no client slot.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "QuicTestClientHelpers.h"
#include "server/CorvaneTestAccess.h"
#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "server/WireBytes.h"
#include "shared/CryptoInit.h"
#include "shared/FreePorts.h"
#include "shared/RecordingLogger.h"

namespace
{
// Far above any load figure, so admission never refuses for CPU.
constexpr uint32_t kNoCpuLimit = 1000000;
// A stop that takes this long has hung; a sound one takes milliseconds.
constexpr int64_t kHungStopMs = 8000;

// Each call asks for a free UDP port, so a test keeps the returned object and reads listenPort
// from it when it dials. Limits are changed on that object before the server is constructed.
ConfigurationObjects::CorvaneServer quicConfiguration()
{
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    configuration.quic.enabled = true;
    configuration.quic.listenPort = FreePorts::freeUdpPort();
    configuration.limits.denyNewConnectionCpuThreshold = kNoCpuLimit;
    return configuration;
}

TEST(QuicTransport, FipsModeRefusesQuicAtStartWithOneWarning)
{
    // The destructor switches the mode off again even when an ASSERT leaves the test early, so
    // later tests do not inherit it. Declared first, it is destroyed after the server.
    struct FipsOn
    {
        FipsOn() { Crypto::setFipsTlsSettingsForTesting(true, "P-256:P-384", "TLS_AES_128_GCM_SHA256"); }
        ~FipsOn() { Crypto::setFipsTlsSettingsForTesting(false, nullptr, nullptr); }
    } fips;
    RecordingLogger logger;
    Corvane server(quicConfiguration());
    ASSERT_TRUE(server.start());
    // The server itself starts; a port of 0 shows that just the QUIC listener is absent.
    EXPECT_EQ(0, CorvaneTestAccess::quic(server).port());
    server.stop();
    EXPECT_EQ(1, logger.count('W', "QUIC listener not started: QUIC is not available in FIPS mode"));
}

TEST(QuicTransport, TwentyStartStopCyclesUnderTrafficEachStopPrompt)
{
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        // A fresh port each time: a client's ephemeral port may take the last.
        const ConfigurationObjects::CorvaneServer configuration = quicConfiguration();
        Corvane server(configuration);
        ASSERT_TRUE(server.start()) << cycle;
        ASSERT_EQ(configuration.quic.listenPort, CorvaneTestAccess::quic(server).port()) << cycle;
        QuicTestClient client(TestCerts::pki().leaf.certificatePem, TestCerts::pki().leaf.keyPem);
        ASSERT_TRUE(client.dial(configuration.quic.listenPort)) << cycle;
        ASSERT_TRUE(client.waitForHandshake()) << cycle;
        ASSERT_TRUE(client.send(
            WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))));
        // Round trips keep both directions busy while the server stops.
        std::atomic<bool> stopping{false};
        std::thread traffic(
            [&]()
            {
                // 100000 rounds with a 200 microsecond pause last at least 20 seconds, well past
                // the 8 seconds allowed for a stop. The flag ends them sooner.
                for (uint32_t i = 0; i < 100000 && !stopping; ++i)
                {
                    client.send(WireBytes::wireFrame(10, i, DaemonProcess::jsonPayload({{"clientTs", i}})));
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        // Waits for a first answer, so that the stop meets a link with data flowing both ways and
        // not one still being set up.
        ASSERT_TRUE(client.waitForBytes(1)) << cycle;
        EXPECT_TRUE(eventually([&]() { return CorvaneTestAccess::quic(server).linkCount() == 1; })) << cycle;
        const auto before = std::chrono::steady_clock::now();
        server.stop();
        const auto stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
        // Raised after the stop was timed, so the client keeps sending throughout it. The join
        // comes before client and stopping go out of scope, since the thread holds references to
        // both.
        stopping = true;
        traffic.join();
        EXPECT_LT(stopMs, kHungStopMs) << cycle;
        EXPECT_EQ(0u, CorvaneTestAccess::quic(server).linkCount()) << cycle;
    }
}
} // namespace

namespace
{
TEST(QuicTransport, ConnectionsPastTheLinkLimitAreRefusedAndCounted)
{
    RecordingLogger logger;
    ConfigurationObjects::CorvaneServer configuration = quicConfiguration();
    configuration.limits.maxClients = 1;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());
    QuicTestClient admitted(TestCerts::pki().leaf.certificatePem, TestCerts::pki().leaf.keyPem);
    ASSERT_TRUE(admitted.dial(configuration.quic.listenPort));
    ASSERT_TRUE(admitted.waitForHandshake());
    // The first client has to be counted before the second dials, or the second might be judged
    // against an empty server.
    ASSERT_TRUE(eventually([&]() { return CorvaneTestAccess::quic(server).linkCount() == 1; }));

    QuicTestClient refused(TestCerts::pki().leaf.certificatePem, TestCerts::pki().leaf.keyPem);
    ASSERT_TRUE(refused.dial(configuration.quic.listenPort));
    // At least one, not exactly one: a QUIC client may send its Initial again before it learns of
    // the refusal.
    EXPECT_TRUE(eventually([&]() { return logger.count('W', "QUIC client connection denied due to limits") >= 1; }));
    uint64_t denied = 0;
    // The statistic is read on the server's main queue, and polled because it may change later
    // than the log line appears.
    EXPECT_TRUE(eventually(
        [&]()
        {
            CorvaneTestAccess::runOnMainQueue(server, "readDenied",
                                              [&]() { denied = server.getStatistics().connectionsDenied(); });
            return denied >= 1;
        }));
    // The refusal left the admitted client in place and added no link for the other.
    EXPECT_EQ(1u, CorvaneTestAccess::quic(server).linkCount());
    EXPECT_FALSE(refused.session().isHandshakeDone());
    // Told so, not left to retry.
    EXPECT_TRUE(refused.waitForEnd());
    server.stop();
}
} // namespace

namespace
{
// A version-1 Initial no key opens: a valid long header with a fresh random
// destination connection id, then random bytes up to the 1200 bytes a
// client's first datagram must fill.
std::vector<uint8_t> junkInitial(std::mt19937& random)
{
    constexpr size_t kDatagramBytes = 1200;
    constexpr uint8_t kCidLength = 8;
    // The first byte marks a long header of type Initial, the next four are version 1, and the
    // last is the length of the destination connection id.
    std::vector<uint8_t> datagram = {0xc3, 0x00, 0x00, 0x00, 0x01, kCidLength};
    // Seventeen bytes: 0 to 7 are the destination id, byte 8 is the length of the source id, and 9
    // to 16 are the source id.
    for (int i = 0; i < 2 * kCidLength + 1; ++i)
        datagram.push_back(i == kCidLength ? kCidLength : static_cast<uint8_t>(random()));
    datagram.push_back(0x00); // no token
    // The length covers what follows its own two-byte field. 24 bytes are written by now, so it is
    // 1200 - 24 - 2 = 1174.
    const size_t length = kDatagramBytes - datagram.size() - 2;
    // A QUIC two-byte integer has 01 in its top bits and 14 bits of value: 1174 is 0x496, written
    // as 0x44 0x96.
    datagram.push_back(static_cast<uint8_t>(0x40 | (length >> 8)));
    datagram.push_back(static_cast<uint8_t>(length));
    while (datagram.size() < kDatagramBytes)
        datagram.push_back(static_cast<uint8_t>(random()));
    return datagram;
}

TEST(QuicTransport, JunkInitialsHoldNoClientSlot)
{
    ConfigurationObjects::CorvaneServer configuration = quicConfiguration();
    configuration.limits.maxClients = 4;
    // The TLS client below checks the chain up to the test root.
    configuration.certificate.certificate =
        TestCerts::pki().leaf.certificatePem + TestCerts::pki().intermediate.certificatePem;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());

    // A write to a connection closed by its peer then returns an error instead of killing the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    // From a few source ports, as a scanner sends them.
    std::mt19937 random(42);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(configuration.quic.listenPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An unbound socket gets its own port at its first send. Eight sockets with 250 datagrams each
    // make 2000 Initials against a limit of four clients.
    for (int port = 0; port < 8; ++port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 250; ++i)
        {
            // One generator with a fixed seed serves all sockets, so the connection ids differ
            // within a run but repeat from run to run.
            const std::vector<uint8_t> datagram = junkInitial(random);
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // Keeps the burst inside the listener's receive buffer.
            if (i % 32 == 31)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    }

    // Every junk connection ends within its handshake time-out and leaves
    // nothing behind.
    EXPECT_TRUE(eventually(
        [&]() { return server.getLinkCount() == 0 && CorvaneTestAccess::quic(server).linkCount() == 0; }, 60000))
        << server.getLinkCount();
    {
        // An ordinary TLS client must still get in after the junk. The inner block ends its
        // connection, which the check below it relies on.
        RelayClients::RelayClient client(listeningPort(server), TestCerts::pki().leaf,
                                         TestCerts::pki().root.certificate.get());
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(eventually([&]() { return server.getLinkCount() == 1; }));
    }
    EXPECT_TRUE(eventually([&]() { return server.getLinkCount() == 0; }));
    server.stop();
}
} // namespace

namespace
{
TEST(QuicTransport, HandshakesNotCompletedHoldNoClientSlot)
{
    ConfigurationObjects::CorvaneServer configuration = quicConfiguration();
    configuration.limits.maxClients = 1;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());
    SilentQuicClients silent;
    // Three unfinished handshakes against a limit of one: if any of them held the slot, the client
    // below would be refused.
    ASSERT_TRUE(silent.dial(configuration.quic.listenPort, 3));

    QuicTestClient client(TestCerts::pki().leaf.certificatePem, TestCerts::pki().leaf.keyPem);
    ASSERT_TRUE(client.dial(configuration.quic.listenPort));
    ASSERT_TRUE(client.waitForHandshake());
    ASSERT_TRUE(client.send(
        WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))));
    ASSERT_TRUE(client.send(WireBytes::wireFrame(10, 1, DaemonProcess::jsonPayload({{"clientTs", 1}}))));
    // An answer to the frames shows that the server is serving this client, beyond having finished
    // its handshake.
    EXPECT_TRUE(client.waitForBytes(1));
    // Both counts are exactly one, so the silent clients appear neither in the server's total nor
    // among the QUIC links.
    EXPECT_TRUE(
        eventually([&]() { return server.getLinkCount() == 1 && CorvaneTestAccess::quic(server).linkCount() == 1; }))
        << server.getLinkCount();
    server.stop();
}
} // namespace
