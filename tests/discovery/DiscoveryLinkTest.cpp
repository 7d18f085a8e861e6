/*
 * Runs discovery over a real network link, with a plain UDP socket on the far side playing the
 * device. One fixture starts the daemon as a process and judges it by the text it prints; the
 * other holds a DiscoveryManager in the test process, on an event loop inside the near namespace
 * and with a clock the test moves by hand. Both build the link in SetUp and skip when it cannot be
 * made. The first direction checks what is heard from the far end and later missed, the second
 * what the manager itself sends out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/DiscoveryConfiguration.h"
#include "discovery/CistechAnnouncement.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/NamespaceLink.h"
#include "discovery/PacketSource.h"
#include "discovery/SapAdvert.h"
#include "shared/Digester.h"
#include "shared/GlobalVars.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

// corvaned with SSDP, SAP and Cistech discovery on one end of a veth pair, in
// a network namespace of its own; a device announcing itself, a group and a
// channel from the other end. No datagram leaves the two namespaces.

namespace
{

using NamespaceLink::DaemonInNamespace;
using NamespaceLink::EventLoopInNamespace;
using NamespaceLink::InNamespace;
using NamespaceLink::kAdvertiserAddress;
using NamespaceLink::kClientAddress;
using NamespaceLink::TwoNamespaceLink;

const char kSsdpGroup[] = "239.255.255.250";
const int kSsdpPort = 1900;
// The daemon's JSON gives no SAP address, so this pair has to equal what the daemon uses by
// default. The manager test sets the same pair explicitly.
const char kSapGroup[] = "224.2.127.254";
const int kSapPort = 9875;
const char kCistechGroup[] = "239.1.2.3";
const int kCistechPort = 5555;
// Short lives, so that silence is noticed within a few housekeeping passes.
const int kAgeTimeoutMs = 2000;
// Bounds the announcing loop and then each wait for a disappearance separately, so a failing run
// can take several times this long.
const int64_t kEventBoundMs = 30000;

// A datagram socket of the far end, on its end of the link.
class FarSocket
{
  public:
    // Failures do not throw here. They leave ready false, which prepareSender and joinGroup pass
    // on, so the test's ASSERT on those calls is where a missing namespace or socket shows up.
    explicit FarSocket(const std::string& ns)
    {
        // The socket belongs to the namespace it was made in, whichever
        // namespace the thread later returns to.
        InNamespace inside(ns);
        if (inside.entered)
            _fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        // When the namespace could not be entered _fd is still -1, and the check on it keeps
        // setsockopt from running on an invalid descriptor.
        ready = _fd >= 0 && setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
    }
    ~FarSocket()
    {
        if (_fd >= 0)
            close(_fd);
    }

    // Sends multicast out of the far end's interface.
    bool prepareSender()
    {
        // The port stays 0, so the kernel picks a free one. Binding the address matters more: it
        // becomes the source address of the datagrams, which is part of the channel's asset id and
        // must agree with the LOCATION host in the notice.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, kClientAddress, &local.sin_addr);
        return ready && bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
               setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr)) == 0;
    }
    // Receives the group's datagrams on the port.
    bool joinGroup(const char* group, int port)
    {
        // The local address stays all zero, meaning any address, because datagrams sent to a group
        // do not carry the interface's own address as destination. The interface is chosen by
        // imr_interface instead.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ip_mreq membership{};
        inet_pton(AF_INET, group, &membership.imr_multiaddr);
        inet_pton(AF_INET, kClientAddress, &membership.imr_interface);
        return ready && bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
               setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
    }

    // The result of sendto is not looked at. A datagram that is lost or not sent is made good by
    // the caller, which repeats its announcements until they show an effect.
    void send(const std::string& bytes, const char* group, int port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group, &to.sin_addr);
        sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next datagram, or empty after the bound.
    std::string receive(int boundMs)
    {
        // poll gives 0 on timeout and -1 on error, and both come back as an empty string, as does
        // a failed recv. A caller that expects silence therefore compares with the empty string.
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, boundMs) != 1)
            return std::string();
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
        char buffer[65536];
        const ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    bool ready = false;

  private:
    int _fd = -1;
};

// The group id is lower case here, while the daemon is expected to print LINKGROUP. The digest is
// built from the default shared text, since the daemon's configuration sets no other.
std::string sapAdvert()
{
    std::vector<uint8_t> packet;
    std::string body;
    SapAdvert::buildPacket({"a=ostrelgroup:linkgroup 5 239.5.5.5 5000"}, "FAR-NODE", "far end",
                           ConfigurationObjects::kDefaultSapSharedDigestText, 0, packet, body);
    return std::string(packet.begin(), packet.end());
}

// Zero bytes fill the space up to the text offset and the signature is copied over its place among
// them. The text that follows is name, address and port, separated by quotation marks.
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
        // An empty string means the link stands; otherwise it holds the reason for the skip.
        // GoogleTest still runs TearDown after a skip, so TearDown has to cope with a daemon that
        // was not started and an empty dir.
        const std::string missing = NamespaceLink::createLink(link);
        if (!missing.empty())
            GTEST_SKIP() << missing;

        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/discovery-daemon-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        TestCerts::Identity identity = TestCerts::makeSelfSigned("srv1");
        NamespaceLink::writeFile(dir + "/server.pem", identity.certificatePem);
        NamespaceLink::writeFile(dir + "/server.key", identity.keyPem);
        // SAP and Cistech get the short age timeout here, while the SSDP service takes its life
        // from the notice's own max-age. The process id in the id keeps parallel runs apart.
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
        // Waiting for this line keeps the test from starting its clock while the daemon is still
        // loading. It does not prove that the groups are joined, which is why the test repeats its
        // datagrams.
        ASSERT_TRUE(daemon.waitForOutput("discovering for cistech gv1")) << daemon.output();
    }

    void TearDown() override
    {
        // The daemon goes first, because its configuration, certificate and log lie in the
        // directory removed next.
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
    FarSocket farEnd(link.clientNs);
    ASSERT_TRUE(farEnd.prepareSender());
    // The asset id is the MD5 of name|address|port@sender. The sender part is the address
    // prepareSender bound, so a different source address would give a different id and the waits
    // below would fail.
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
        // Starts true and is lowered by the first fragment not found. The output is searched from
        // its beginning in each round, so the three lines may appear in any order and in different
        // rounds.
        allHeard = true;
        for (const std::string& fragment : heard)
            allHeard = allHeard && daemon.output().find(fragment) != std::string::npos;
        if (!allHeard)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(allHeard) << daemon.output();
    // Checked separately from the loop because this line belongs to handing the asset on, which
    // may follow the discovery line a little later.
    EXPECT_TRUE(daemon.waitForOutput("TODO: onAssetDiscovered " + assetId + "=[")) << daemon.output();

    // Silence.
    EXPECT_TRUE(daemon.waitForOutput("group 'LINKGROUP' has disappeared", kEventBoundMs)) << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("asset '" + assetId + "' has disappeared", kEventBoundMs)) << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("TODO: onAssetUndiscovered " + assetId, kEventBoundMs)) << daemon.output();
    // The notice gave max-age=1, so one second without a repeat ends the service, even though its
    // interrogation failed.
    EXPECT_TRUE(daemon.waitForOutput("service 'far-device' has disappeared", kEventBoundMs)) << daemon.output();
    // The far end's address was checked: only the device itself is asked.
    EXPECT_EQ(std::string::npos, daemon.output().find("names a location other than its sender"));
}

namespace
{

// Time for the manager stands still until the test adds to it, so a due time is reached exactly
// and without waiting.
std::atomic<int64_t> gNowMs{1000000};
int64_t fakeNow()
{
    return gNowMs.load();
}

// The manager itself in the near namespace, driven as the server drives it.
class ManagerOnLink : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = NamespaceLink::createLink(link);
        if (!missing.empty())
            GTEST_SKIP() << missing;
        ASSERT_TRUE(loop.start(link.advertiserNs));
    }

    void TearDown() override
    {
        // manager is still null when SetUp skipped. Otherwise it is stopped and released before
        // the loop, since it was given loop.base and must not outlive it.
        if (manager)
            manager->stop();
        manager = nullptr;
        loop.stop();
    }

    // Members are destroyed in reverse order. manager comes last so that the globals, packet
    // source and loop it was given are still there when it goes.
    TwoNamespaceLink link;
    EventLoopInNamespace loop;
    PacketSource packets;
    GlobalVars globals;
    RefPtr<DiscoveryManager> manager;
};

} // namespace

TEST_F(ManagerOnLink, OwnAdvertReachesTheFarEndAndChecksOut)
{
    FarSocket far(link.clientNs);
    // The group is joined before anything is advertised; a multicast datagram sent earlier would
    // be lost and not delivered later.
    ASSERT_TRUE(far.joinGroup(kSapGroup, kSapPort));
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.sap.enabled = true;
    configuration.sap.interfaceName = link.advertiserIf;
    configuration.sap.address.address = kSapGroup;
    configuration.sap.address.port = kSapPort;
    configuration.sap.advertising.enabled = true;
    configuration.sap.advertising.intervalMs = 1000;
    manager = makeRef<DiscoveryManager>(globals);
    manager->setClock(&fakeNow);
    manager->setPacketAllocator(&packets);
    manager->setEventBase(loop.base);
    manager->setNodeId("NODE-A");
    manager->setToolName("Corvane test");
    ASSERT_TRUE(manager->configure(&configuration));
    ASSERT_TRUE(manager->start());
    manager->advertiseGroup("G1", 3, "239.5.5.5", 5000, "239.5.5.6", 5002);
    manager->advertiseGroup("G2", 4, "239.5.5.7", 5004, "239.5.5.7", 5004);

    // Not due yet; then both groups in one advert.
    manager->tick();
    EXPECT_EQ("", far.receive(200));
    // One whole interval on the fake clock. The tick before it had to send nothing, this one has
    // to send.
    gNowMs += 1000;
    manager->tick();
    const std::string packet = far.receive(10000);
    ASSERT_EQ(SapAdvert::HeaderCheck::kAccepted,
              SapAdvert::checkHeader(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
    // Bytes 4 to 7 of an IPv4 SAP header are the originating source field. The manager is expected
    // to put the group's address there and not its own.
    in_addr origin{};
    memcpy(&origin, packet.data() + 4, 4);
    EXPECT_STREQ(kSapGroup, inet_ntoa(origin));
    // parseBody fills the advert using the shared digest text, and checkBody then judges the
    // result, so it must run after it.
    SapAdvert::Advert advert;
    SapAdvert::parseBody(packet.data() + SapAdvert::kHeaderSize, packet.size() - SapAdvert::kHeaderSize,
                         ConfigurationObjects::kDefaultSapSharedDigestText, advert);
    EXPECT_EQ(SapAdvert::BodyCheck::kAccepted, SapAdvert::checkBody(advert));
    EXPECT_EQ("NODE-A", advert.node);
    EXPECT_EQ("Corvane test", advert.tool);
    ASSERT_EQ(2u, advert.groups.size());
    EXPECT_EQ("G1", advert.groups[0].id);
    EXPECT_EQ("239.5.5.6", advert.groups[0].txAddress);
    EXPECT_EQ(5002, advert.groups[0].txPort);
    EXPECT_EQ("G2", advert.groups[1].id);
    EXPECT_EQ(5004, advert.groups[1].txPort);
}
