#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "QuicTestClientHelpers.h"
#include "server/CorvaneTestAccess.h"
#include "server/DaemonProcess.h"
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
    struct FipsOn
    {
        FipsOn() { Crypto::setFipsTlsSettingsForTesting(true, "P-256:P-384", "TLS_AES_128_GCM_SHA256"); }
        ~FipsOn() { Crypto::setFipsTlsSettingsForTesting(false, nullptr, nullptr); }
    } fips;
    RecordingLogger logger;
    Corvane server(quicConfiguration());
    ASSERT_TRUE(server.start());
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
                for (uint32_t i = 0; i < 100000 && !stopping; ++i)
                {
                    client.send(WireBytes::wireFrame(10, i, DaemonProcess::jsonPayload({{"clientTs", i}})));
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        ASSERT_TRUE(client.waitForBytes(1)) << cycle;
        EXPECT_TRUE(eventually([&]() { return CorvaneTestAccess::quic(server).linkCount() == 1; })) << cycle;
        const auto before = std::chrono::steady_clock::now();
        server.stop();
        const auto stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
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
    ASSERT_TRUE(eventually([&]() { return CorvaneTestAccess::quic(server).linkCount() == 1; }));

    QuicTestClient refused(TestCerts::pki().leaf.certificatePem, TestCerts::pki().leaf.keyPem);
    ASSERT_TRUE(refused.dial(configuration.quic.listenPort));
    EXPECT_TRUE(eventually([&]() { return logger.count('W', "QUIC client connection denied due to limits") >= 1; }));
    uint64_t denied = 0;
    EXPECT_TRUE(eventually(
        [&]()
        {
            CorvaneTestAccess::runOnMainQueue(server, "readDenied",
                                              [&]() { denied = server.getStatistics().connectionsDenied(); });
            return denied >= 1;
        }));
    EXPECT_EQ(1u, CorvaneTestAccess::quic(server).linkCount());
    EXPECT_FALSE(refused.session().isHandshakeDone());
    // Told so, not left to retry.
    EXPECT_TRUE(refused.waitForEnd());
    server.stop();
}
} // namespace
