/*
 * Runs a whole server with SAP discovery on loopback, feeds it adverts over UDP and follows a
 * group's appearance and disappearance through the log. The test first sends until the group is
 * heard, then falls silent until it is dropped, so the two loops must stay in this order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/DiscoveryConfiguration.h"
#include "discovery/SapAdvert.h"
#include "server/Corvane.h"
#include "server/CorvaneTestAccess.h"
#include "shared/FreePorts.h"
#include "shared/RecordingLogger.h"

namespace
{

// Ignores the result of sendto: a lost datagram does no harm, as the caller sends again.
void sendTo(int port, const std::vector<uint8_t>& bytes)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
}

} // namespace

// The server's own threads carry a datagram from its socket to "cvMainQ",
// where the group is recorded; housekeeping ages it out; stop is clean.
TEST(ServerDiscovery, HearsAGroupAndForgetsItAfterSilence)
{
    const int port = FreePorts::freeUdpPort();
    ASSERT_GT(port, 0);
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    configuration.discovery.sap.enabled = true;
    configuration.discovery.sap.interfaceName = "lo";
    configuration.discovery.sap.address.address = "127.0.0.1";
    configuration.discovery.sap.address.port = port;
    // Ten times the 50 ms pause between adverts, so the group does not age out while it is still
    // being announced.
    configuration.discovery.sap.ageTimeoutMs = 500;
    RecordingLogger log;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(log.mentions("discovering on sap"));

    std::vector<uint8_t> packet;
    std::string body;
    SapAdvert::buildPacket({"a=ostrelgroup:abc 5 239.1.1.1 5000"}, "FAR", "test",
                           ConfigurationObjects::kDefaultSapSharedDigestText, 0, packet, body);
    bool heard = false;
    // At least 15 seconds in all, 300 rounds of 50 ms.
    for (int i = 0; i < 300 && !heard; ++i)
    {
        sendTo(port, packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The advert says abc; the log is expected to name the group in upper case.
        heard = log.mentions("discovered group [ABC]");
    }
    EXPECT_TRUE(heard);
    bool forgotten = false;
    for (int i = 0; i < 600 && !forgotten; ++i)
    {
        // Nothing is sent any more, so the age timeout can run out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        forgotten = log.mentions("group 'ABC' has disappeared");
    }
    EXPECT_TRUE(forgotten);
    server.stop();
}
