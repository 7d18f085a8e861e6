/*
 * Checks an mDNS advertiser from outside: clients written independently of it ask over a real
 * link, and what they received is compared field by field. Each fixture first gets a link from
 * createLinkWithProbes or skips, then starts an advertiser in the advertiser's namespace, either
 * an MdnsManager on a test loop or the corvaned process. The tests then run a Python script and
 * compare its JSON with the TXT strings the fixture expects, so both advertisers are held to the
 * same two helper functions. One table of cases asks from the advertiser's own namespace instead,
 * through a plain socket on the same port.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/CertificateDescriptor.h"
#include "discovery/DnsWireHelpers.h"
#include "discovery/MdnsManager.h"
#include "discovery/NamespaceLink.h"
#include "discovery/PacketSource.h"
#include "shared/Certificates.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

// An advertiser on one end of a veth pair, in a network namespace of its own,
// and an independent mDNS client (python-zeroconf, dnspython) in another
// namespace on the other end. No datagram leaves the two namespaces.

namespace
{

using NamespaceLink::DaemonInNamespace;
using NamespaceLink::EventLoopInNamespace;
using NamespaceLink::kAdvertiserAddress;
using NamespaceLink::kClientAddress;
using NamespaceLink::kPython;
using NamespaceLink::run;
using NamespaceLink::TwoNamespaceLink;

// Generous: the probes wait for events, not for time.
const int kProbeTimeoutMs = 10000;

// What an mDNS client on the far end must see of "srv1" advertising
// _corvane._tcp.local. on port 7443 with the given TXT strings.
struct Expected
{
    // Compared as a list, so the order counts: it must be the order in which the advertiser was
    // given the records.
    std::vector<std::string> txt;
};

// The ASSERTs here end this helper and not the calling test, so nothing after the call may depend
// on its success.
void expectResolvedByZeroconf(const TwoNamespaceLink& link, const Expected& expected)
{
    nlohmann::json r = link.probe("zeroconf_resolve.py", std::string(kClientAddress) +
                                                             " _corvane._tcp.local. srv1._corvane._tcp.local. " +
                                                             std::to_string(kProbeTimeoutMs));
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(nlohmann::json::array({"srv1._corvane._tcp.local."}), r["browsed"]);
    ASSERT_EQ(true, r["found"]) << r.dump();
    EXPECT_EQ(7443, r["port"]);
    EXPECT_EQ("srv1.local.", r["server"]);
    EXPECT_EQ(nlohmann::json::array({kAdvertiserAddress}), r["addresses"]);
    EXPECT_EQ(nlohmann::json(expected.txt), r["txt"]);
}

// Checks the reply that comes straight back to the asker. It differs from a group answer in three
// ways: it repeats the question's id, repeats the question itself and gives the answer a shorter
// TTL.
void expectUnicastAnswer(const TwoNamespaceLink& link, const Expected& expected)
{
    nlohmann::json r = link.probe("dnspython_qu_query.py", std::string(kClientAddress) + " _corvane._tcp.local. PTR " +
                                                               std::to_string(kProbeTimeoutMs));
    ASSERT_TRUE(r.is_object());
    ASSERT_EQ(true, r["received"]) << r.dump();
    EXPECT_EQ(kAdvertiserAddress, r["from"]);
    EXPECT_EQ(5353, r["fromPort"]);
    EXPECT_EQ(0x2A2A, r["id"]);
    // 0x8000 marks a response and 0x0400 an authoritative one.
    EXPECT_EQ(0x8400, r["flags"]);
    ASSERT_EQ(1u, r["question"].size());
    EXPECT_EQ("_corvane._tcp.local.", r["question"][0]["name"]);
    EXPECT_EQ("PTR", r["question"][0]["type"]);
    // Class IN is 1; the 0x8000 added to it is the bit that asks for a unicast reply, and it comes
    // back unchanged in the repeated question.
    EXPECT_EQ(0x8001, r["question"][0]["class"]);

    ASSERT_EQ(1u, r["answer"].size());
    EXPECT_EQ("srv1._corvane._tcp.local.", r["answer"][0]["data"]);
    // The answer itself lives 10 seconds in a direct reply, while the additional records below
    // keep the advertised 60.
    EXPECT_EQ(10, r["answer"][0]["ttl"]);
    EXPECT_EQ(1, r["answer"][0]["class"]);

    std::string txt;
    for (const std::string& text : expected.txt)
        txt += (txt.empty() ? "\"" : " \"") + text + "\"";
    // Comparing the whole array fixes the number and the order of the records too: SRV, then A,
    // then TXT.
    nlohmann::json additional = nlohmann::json::array();
    additional.push_back({{"name", "srv1._corvane._tcp.local."},
                          {"type", "SRV"},
                          {"class", 1},
                          {"ttl", 60},
                          {"data", "0 0 7443 srv1.local."}});
    additional.push_back(
        {{"name", "srv1.local."}, {"type", "A"}, {"class", 1}, {"ttl", 60}, {"data", kAdvertiserAddress}});
    additional.push_back(
        {{"name", "srv1._corvane._tcp.local."}, {"type", "TXT"}, {"class", 1}, {"ttl", 60}, {"data", txt}});
    EXPECT_EQ(additional, r["additional"]);
}

// Why the link cannot be made here, or empty once it is.
std::string createLinkWithProbes(TwoNamespaceLink& link)
{
    if (geteuid() == 0 && run(std::string(kPython) + " -c 'import zeroconf, dns.message'") != 0)
        return "python3-zeroconf or python3-dnspython missing (scripts/setup installs them)";
    return NamespaceLink::createLink(link);
}

// The advertiser object itself, driven like the server drives it.
class AdvertiserOnLink : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = createLinkWithProbes(link);
        if (!missing.empty())
            GTEST_SKIP() << missing;
        // The loop has to come first: the manager below is given its base, and starting it also
        // puts this thread, and so the sockets opened from it, into the advertiser's namespace.
        ASSERT_TRUE(loop.start(link.advertiserNs));

        manager = makeRef<MdnsManager>();
        manager->setPacketAllocator(&packets);
        manager->setEventBase(loop.base);
        manager->setHostName("srv1");
        manager->setServiceName("_corvane._tcp.local.");
        manager->setInterfaceName(link.advertiserIf);
        manager->setPort(7443);
        manager->setTtl(60);
        manager->addTxtRecord("ver", "1.263.9117");
        manager->addTxtRecord("cfsha1", "AB:CD:EF");
        manager->addTxtRecord("domain", "example.org");
        // start() builds the announcement from the settings above, so they must be in place by
        // now. The tick after it sends the first announcement without waiting for an interval.
        ASSERT_TRUE(manager->start());
        manager->tick();
    }

    void TearDown() override
    {
        // googletest calls TearDown after a skipped SetUp too, and then there is no manager. It is
        // stopped and released before the loop whose base it holds goes away.
        if (manager)
            manager->stop();
        manager = nullptr;
        loop.stop();
    }

    const Expected expected{{"ver=1.263.9117", "cfsha1=AB:CD:EF", "domain=example.org"}};
    // Members are destroyed in reverse order, so the manager goes before the packet source and the
    // loop it points to, and the link goes after those three.
    TwoNamespaceLink link;
    EventLoopInNamespace loop;
    PacketSource packets;
    RefPtr<MdnsManager> manager;
};

TEST_F(AdvertiserOnLink, OrdinaryBrowserFindsAndResolvesTheService)
{
    expectResolvedByZeroconf(link, expected);
}

TEST_F(AdvertiserOnLink, QuestionAskingForUnicastIsAnsweredToTheAsker)
{
    expectUnicastAnswer(link, expected);
}

// A browser on the advertiser's own host, as another responder there (avahi)
// would be: it shares port 5353 with the advertiser and sends from the
// interface's own address and that port.
class SameHostBrowser
{
  public:
    // Joins the group on the given interface and also sends from it. The socket is bound to no
    // particular address, since one bound to the interface's address would not be given datagrams
    // sent to the group.
    explicit SameHostBrowser(const char* interfaceAddress)
    {
        _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5353);
        ip_mreq membership{};
        inet_pton(AF_INET, MdnsManager::kGroupAddress, &membership.imr_multiaddr);
        inet_pton(AF_INET, interfaceAddress, &membership.imr_interface);
        // The steps stop at the first that fails, so errno still tells the caller why ready is
        // false.
        ready = bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0 &&
                setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface,
                           sizeof(membership.imr_interface)) == 0;
    }
    ~SameHostBrowser() { close(_fd); }

    // Asks until a datagram that is accepted arrives or the bound passes; the
    // group also brings the browser its own questions and the announcements.
    template <typename Accept> DnsWire::Message askUntil(const DnsWire::Bytes& question, Accept accept)
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(MdnsManager::kGroupPort);
        inet_pton(AF_INET, MdnsManager::kGroupAddress, &group.sin_addr);
        const int64_t start = Utils::steadyNowMs();
        // Set one interval into the past so that the first pass sends at once: with start at 5000,
        // 5000 - 4000 reaches the 1000 needed.
        int64_t asked = start - kAskAgainMs;
        while (Utils::steadyNowMs() - start < kProbeTimeoutMs)
        {
            if (Utils::steadyNowMs() - asked >= kAskAgainMs)
            {
                sendto(_fd, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
                asked = Utils::steadyNowMs();
            }
            pollfd p{_fd, POLLIN, 0};
            // The short wait hands control back even on a silent link, so that the question is
            // repeated and the overall bound is noticed.
            if (poll(&p, 1, 100) != 1)
                continue;
            uint8_t buffer[9000];
            const ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
            DnsWire::Message m = n > 0 ? DnsWire::decode(buffer, static_cast<size_t>(n)) : DnsWire::Message{};
            if (m.ok && accept(m))
                return m;
        }
        return DnsWire::Message{};
    }

    bool ready = false;

  private:
    static constexpr int64_t kAskAgainMs = 1000;
    int _fd = -1;
};

struct SameHostCase
{
    const char* name;
    const char* question;
    uint16_t rclass;
    bool unicast;
    const char* answerTarget;
};

void PrintTo(const SameHostCase& c, std::ostream* os)
{
    *os << c.name;
}

class AdvertiserOnItsOwnHost : public AdvertiserOnLink, public testing::WithParamInterface<SameHostCase>
{
};

TEST_P(AdvertiserOnItsOwnHost, BrowserThereIsAnswered)
{
    const SameHostCase& c = GetParam();
    // The fixture's loop has moved this thread into the advertiser's namespace.
    SameHostBrowser browser(kAdvertiserAddress);
    ASSERT_TRUE(browser.ready) << strerror(errno);
    // Nonzero, because group messages carry id 0 and the id is what sets a direct reply apart.
    const uint16_t id = 0x2B2B;
    const DnsWire::Bytes question =
        DnsWire::concat({DnsWire::header(id, 0, 1, 0, 0, 0), DnsWire::question(c.question, 12, c.rclass)});
    // Decoded names end in a dot and the question is written without one, so the dot is added for
    // the comparison.
    const std::string asked = std::string(c.question) + ".";
    DnsWire::Message m = browser.askUntil(question,
                                          [&](const DnsWire::Message& reply)
                                          {
                                              // A unicast answer is told from the
                                              // announcements by the question's id.
                                              return (reply.flags & 0x8000) != 0 && !reply.answers.empty() &&
                                                     reply.answers[0].name == asked && (!c.unicast || reply.id == id);
                                          });
    ASSERT_TRUE(m.ok) << "no answer to " << asked;
    EXPECT_EQ(c.answerTarget, m.answers[0].target);
    if (c.unicast)
    {
        ASSERT_EQ(1u, m.questions.size());
        EXPECT_EQ(asked, m.questions[0].name);
    }
    else
    {
        EXPECT_EQ(0, m.id);
        EXPECT_TRUE(m.questions.empty());
    }
}

// The group case asks for the service enumeration and not for the service itself: announcements
// carry the service's PTR with id 0 as well, and could not be told from a group answer to that
// question. The direct case can ask for the service because the id decides.
INSTANTIATE_TEST_SUITE_P(Table, AdvertiserOnItsOwnHost,
                         testing::Values(SameHostCase{"QuestionAskingForUnicast", "_corvane._tcp.local", 0x8001, true,
                                                      "srv1._corvane._tcp.local."},
                                         SameHostCase{"QuestionAnsweredToTheGroup", "_services._dns-sd._udp.local", 1,
                                                      false, "_corvane._tcp.local."}),
                         [](const testing::TestParamInfo<SameHostCase>& info) { return std::string(info.param.name); });

// corvaned itself with advertising on, started in the advertiser's namespace.
class CorvanedOnLink : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = createLinkWithProbes(link);
        if (!missing.empty())
            GTEST_SKIP() << missing;

        // mkdtemp writes the chosen name over the Xs, so it needs a writable array. dir is filled
        // only once the directory exists, which is what TearDown goes by.
        char pattern[] = "/tmp/mdns-daemon-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        TestCerts::Identity identity = TestCerts::makeSelfSigned("srv1");
        NamespaceLink::writeFile(dir + "/server.pem", identity.certificatePem);
        NamespaceLink::writeFile(dir + "/server.key", identity.keyPem);
        ConfigurationObjects::CertificateDescriptor description;
        // The fingerprint comes from the same certificate that is written to server.pem, so the
        // expected cfsha1 string fits whatever certificate this run made.
        ASSERT_TRUE(Crypto::fillCertificateDescriptor(identity.certificate.get(), description));
        // The main domain comes first, then the extra ones; the empty entry in extraDomains below
        // must give no record.
        expected.txt = {"ver=1.263.9117", "cfsha1=" + description.fingerprint, "domain=example.org",
                        "domain=second.example"};

        // The process id keeps the configuration ids of simultaneous runs apart. The self-signed
        // certificate serves as its own CA.
        nlohmann::json configuration = {
            {"id", "mdns-test-" + std::to_string(getpid())},
            {"listenPort", 7443},
            {"ipFamily", 4},
            {"interfaceName", link.advertiserIf},
            {"ioPools", 1},
            {"configurationCheckSignalName", ""},
            {"udpStreaming", {{"enabled", false}}},
            {"certificate",
             {{"certificate", "@file://" + dir + "/server.pem"}, {"key", "@file://" + dir + "/server.key"}}},
            {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + dir + "/server.pem"}}}},
            {"domainName", "example.org"},
            {"extraDomains", {"", "second.example"}},
            {"advertising", {{"enabled", true}, {"hostName", "srv1"}, {"interfaceName", link.advertiserIf}}},
        };
        NamespaceLink::writeFile(dir + "/corvaned.json", configuration.dump());
        output = dir + "/output.log";

        ASSERT_TRUE(daemon.start(link.advertiserNs, dir + "/corvaned.json", output));
        // Probing waits until the log shows an announcement, so that no client asks a daemon that
        // is still starting.
        ASSERT_TRUE(daemon.waitForOutput("sending mdns announcement")) << daemon.output();
    }

    void TearDown() override
    {
        // Stopped first because the daemon's configuration, key and log lie in the directory
        // removed next. After a skipped SetUp no daemon was started, and stop() must report
        // success then too.
        if (!daemon.stop())
            ADD_FAILURE() << "corvaned did not stop";
        if (!dir.empty())
            Utils::removeDirectoryRecursively(dir.c_str());
    }

    Expected expected;
    TwoNamespaceLink link;
    std::string dir;
    std::string output;
    DaemonInNamespace daemon;
};

TEST_F(CorvanedOnLink, OrdinaryBrowserFindsAndResolvesTheServer)
{
    expectResolvedByZeroconf(link, expected);
}

TEST_F(CorvanedOnLink, QuestionAskingForUnicastIsAnsweredToTheAsker)
{
    expectUnicastAnswer(link, expected);
}

// Browsers set header bits beside QR in their queries (RD, AA); only QR makes
// a message a response, so the service-type enumeration is answered anyway.
TEST_F(CorvanedOnLink, ServiceEnumerationIsAnsweredWhateverItsHeaderHasBesideQr)
{
    struct Case
    {
        const char* name;
        const char* flags;
    };
    for (const Case& c : {Case{"RecursionDesired", "0x0100"}, Case{"Authoritative", "0x0400"},
                          Case{"RecursionDesiredAndAuthoritative", "0x0500"}})
    {
        SCOPED_TRACE(c.name);
        nlohmann::json r =
            link.probe("dnspython_qu_query.py", std::string(kClientAddress) + " _services._dns-sd._udp.local. PTR " +
                                                    std::to_string(kProbeTimeoutMs) + " " + c.flags);
        ASSERT_TRUE(r.is_object());
        ASSERT_EQ(true, r["received"]) << r.dump();
        // The reply's flags are the same in all three cases: RD is not copied, so a query with
        // 0x0100 gets 0x8400 and not 0x8500.
        EXPECT_EQ(0x8400, r["flags"]);
        ASSERT_EQ(1u, r["answer"].size());
        EXPECT_EQ("_services._dns-sd._udp.local.", r["answer"][0]["name"]);
        EXPECT_EQ("_corvane._tcp.local.", r["answer"][0]["data"]);
    }
}

} // namespace
