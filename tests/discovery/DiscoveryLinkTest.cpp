#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/DiscoveryConfiguration.h"
#include "discovery/CistechAnnouncement.h"
#include "discovery/NamespaceLink.h"
#include "discovery/SapAdvert.h"
#include "shared/Digester.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

// corvaned with SSDP, SAP and Cistech discovery on one end of a veth pair, in
// a network namespace of its own; a device announcing itself, a group and a
// channel from the other end. No datagram leaves the two namespaces.

namespace
{

using NamespaceLink::DaemonInNamespace;
using NamespaceLink::InNamespace;
using NamespaceLink::kAdvertiserAddress;
using NamespaceLink::kClientAddress;
using NamespaceLink::TwoNamespaceLink;

const char kSsdpGroup[] = "239.255.255.250";
const int kSsdpPort = 1900;
const char kSapGroup[] = "224.2.127.254";
const int kSapPort = 9875;
const char kCistechGroup[] = "239.1.2.3";
const int kCistechPort = 5555;
// Short lives, so that silence is noticed within a few housekeeping passes.
const int kAgeTimeoutMs = 2000;
const int64_t kEventBoundMs = 30000;

// Sends multicast datagrams out of the far end's interface.
class FarEnd
{
  public:
    explicit FarEnd(const std::string& ns)
    {
        // The socket belongs to the namespace it was made in, whichever
        // namespace the thread later returns to.
        InNamespace inside(ns);
        entered = inside.entered;
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, kClientAddress, &local.sin_addr);
        in_addr interfaceAddress = local.sin_addr;
        ready = entered && _fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress)) == 0;
    }
    ~FarEnd()
    {
        if (_fd >= 0)
            close(_fd);
    }
    void send(const std::string& bytes, const char* group, int port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group, &to.sin_addr);
        sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }

    bool entered = false;
    bool ready = false;

  private:
    int _fd = -1;
};

std::string sapAdvert()
{
    std::vector<uint8_t> packet;
    std::string body;
    SapAdvert::buildPacket({"a=ostrelgroup:linkgroup 5 239.5.5.5 5000"}, "FAR-NODE", "far end",
                           ConfigurationObjects::kDefaultSapSharedDigestText, 0, packet, body);
    return std::string(packet.begin(), packet.end());
}

std::string cistechAnnouncement()
{
    std::string bytes(CistechAnnouncement::kTextOffset, '\0');
    memcpy(&bytes[CistechAnnouncement::kSignatureOffset], CistechAnnouncement::kSignature,
           sizeof(CistechAnnouncement::kSignature));
    return bytes + "Ch1\"239.2.3.4\"5000";
}

std::string ssdpNotice()
{
    // Nothing answers at the location: the interrogation fails, the service
    // stays known until its max-age passes.
    return std::string("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-PELORIN-ID: far-device\r\n"
                       "X-PELORIN-CV: 1\r\nLOCATION: http://") +
           kClientAddress + ":9/config\r\nCACHE-CONTROL: max-age=1\r\n\r\n";
}

class CorvanedDiscoveringOnLink : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (!link.create())
            GTEST_SKIP() << "network namespaces are not available here";

        char pattern[] = "/tmp/discovery-daemon-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        TestCerts::Identity identity = TestCerts::makeSelfSigned("srv1");
        NamespaceLink::writeFile(dir + "/server.pem", identity.certificatePem);
        NamespaceLink::writeFile(dir + "/server.key", identity.keyPem);
        const nlohmann::json configuration = {
            {"id", "discovery-test-" + std::to_string(getpid())},
            {"listenPort", 7443},
            {"ipFamily", 4},
            {"interfaceName", link.advertiserIf},
            {"multicastInterfaceName", link.advertiserIf},
            {"ioPools", 1},
            {"configurationCheckSignalName", ""},
            {"udpStreaming", {{"enabled", false}}},
            {"certificate",
             {{"certificate", "@file://" + dir + "/server.pem"}, {"key", "@file://" + dir + "/server.key"}}},
            {"discovery",
             {{"ssdp", {{"enabled", true}, {"address", {{"address", kSsdpGroup}, {"port", kSsdpPort}}}}},
              {"sap", {{"enabled", true}, {"ageTimeoutMs", kAgeTimeoutMs}}},
              {"cistech",
               {{"enabled", true},
                {"address", {{"address", kCistechGroup}, {"port", kCistechPort}}},
                {"ageTimeoutMs", kAgeTimeoutMs}}}}},
        };
        NamespaceLink::writeFile(dir + "/corvaned.json", configuration.dump());
        ASSERT_TRUE(daemon.start(link.advertiserNs, dir + "/corvaned.json", dir + "/output.log"));
        ASSERT_TRUE(daemon.waitForOutput("discovering for cistech gv1")) << daemon.output();
    }

    void TearDown() override
    {
        if (!daemon.stop())
            ADD_FAILURE() << "corvaned did not stop";
        if (!dir.empty())
            Utils::removeDirectoryRecursively(dir.c_str());
    }

    TwoNamespaceLink link;
    std::string dir;
    DaemonInNamespace daemon;
};

} // namespace

TEST_F(CorvanedDiscoveringOnLink, ReportsWhatItHearsAndItsDisappearance)
{
    FarEnd farEnd(link.clientNs);
    ASSERT_TRUE(farEnd.ready);
    const std::string idText = std::string("Ch1|239.2.3.4|5000@") + kClientAddress;
    const std::string assetId = Crypto::md5Hex(idText.data(), idText.size());

    // Announce until all three are heard: the daemon may still be joining
    // its groups when the first datagrams arrive.
    const std::vector<std::string> heard = {"discovered group [LINKGROUP]", "discovered asset [" + assetId + "]",
                                            "ssdp pelorin device far-device"};
    const int64_t start = Utils::steadyNowMs();
    bool allHeard = false;
    while (!allHeard && Utils::steadyNowMs() - start < kEventBoundMs)
    {
        farEnd.send(ssdpNotice(), kSsdpGroup, kSsdpPort);
        farEnd.send(sapAdvert(), kSapGroup, kSapPort);
        farEnd.send(cistechAnnouncement(), kCistechGroup, kCistechPort);
        allHeard = true;
        for (const std::string& fragment : heard)
            allHeard = allHeard && daemon.output().find(fragment) != std::string::npos;
        if (!allHeard)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(allHeard) << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("TODO: onAssetDiscovered " + assetId + "=[")) << daemon.output();

    // Silence.
    EXPECT_TRUE(daemon.waitForOutput("group 'LINKGROUP' has disappeared", kEventBoundMs)) << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("asset '" + assetId + "' has disappeared", kEventBoundMs)) << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("TODO: onAssetUndiscovered " + assetId, kEventBoundMs)) << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("service 'far-device' has disappeared", kEventBoundMs)) << daemon.output();
    // The far end's address was checked: only the device itself is asked.
    EXPECT_EQ(std::string::npos, daemon.output().find("names a location other than its sender"));
}
