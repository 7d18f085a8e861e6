#include <gtest/gtest.h>

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "discovery/MdnsManager.h"
#include "discovery/PacketSource.h"

// An advertiser on one end of a veth pair, in a network namespace of its own,
// and an independent mDNS client (python-zeroconf, dnspython) in another
// namespace on the other end. No datagram leaves the two namespaces.

namespace
{

const char kAdvertiserAddress[] = "10.231.0.1";
const char kClientAddress[] = "10.231.0.2";
const char kProbeDir[] = CV_TEST_SOURCE_DIR "/discovery/probes";
const char kPython[] = "/usr/bin/python3";
// Generous: the probes wait for events, not for time.
const int kProbeTimeoutMs = 10000;

int run(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str());
}

// The last line the command printed.
std::string lastLine(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char line[65536];
    while (fgets(line, sizeof(line), pipe) != nullptr)
        out = line;
    pclose(pipe);
    return out;
}

// Two network namespaces joined by a veth pair, each end with an address of
// 10.231.0.0/24 and a route for multicast; removed on destruction.
class TwoNamespaceLink
{
  public:
    TwoNamespaceLink()
    {
        std::string id = std::to_string(getpid());
        advertiserNs = "cvmdns-a-" + id;
        clientNs = "cvmdns-b-" + id;
        advertiserIf = "cvma" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        clientIf = "cvmb" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
    }
    ~TwoNamespaceLink()
    {
        if (_created)
        {
            run("ip netns del " + advertiserNs);
            run("ip netns del " + clientNs);
        }
    }

    bool create()
    {
        if (run("ip netns add " + advertiserNs) != 0)
            return false;
        _created = true;
        const std::string a = "ip -n " + advertiserNs + " ";
        const std::string b = "ip -n " + clientNs + " ";
        return run("ip netns add " + clientNs) == 0 &&
               run(a + "link add " + advertiserIf + " type veth peer name " + clientIf + " netns " + clientNs) == 0 &&
               run(a + "addr add " + kAdvertiserAddress + "/24 dev " + advertiserIf) == 0 &&
               run(b + "addr add " + kClientAddress + "/24 dev " + clientIf) == 0 && run(a + "link set lo up") == 0 &&
               run(b + "link set lo up") == 0 && run(a + "link set " + advertiserIf + " up") == 0 &&
               run(b + "link set " + clientIf + " up") == 0 &&
               run(a + "route add 224.0.0.0/4 dev " + advertiserIf) == 0 &&
               run(b + "route add 224.0.0.0/4 dev " + clientIf) == 0;
    }

    // Runs a probe script in the client's namespace; its JSON line.
    nlohmann::json probe(const std::string& script, const std::string& arguments) const
    {
        std::string line = lastLine("ip netns exec " + clientNs + " " + kPython + " " + kProbeDir + "/" + script + " " +
                                    arguments + " 2>&1");
        nlohmann::json result = nlohmann::json::parse(line, nullptr, false);
        if (result.is_discarded())
            ADD_FAILURE() << "probe " << script << " printed: " << line;
        return result;
    }

    std::string advertiserNs;
    std::string clientNs;
    std::string advertiserIf;
    std::string clientIf;

  private:
    bool _created = false;
};

// Moves the calling thread into a named network namespace and back.
class InNamespace
{
  public:
    explicit InNamespace(const std::string& name)
    {
        _home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = _home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~InNamespace()
    {
        if (entered)
            setns(_home, CLONE_NEWNET);
        if (_home >= 0)
            close(_home);
    }

    bool entered = false;

  private:
    int _home = -1;
};

// What an mDNS client on the far end must see of "srv1" advertising
// _corvane._tcp.local. on port 7443 with the given TXT strings.
struct Expected
{
    std::vector<std::string> txt;
};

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

void expectUnicastAnswer(const TwoNamespaceLink& link, const Expected& expected)
{
    nlohmann::json r = link.probe("dnspython_qu_query.py", std::string(kClientAddress) + " _corvane._tcp.local. PTR " +
                                                               std::to_string(kProbeTimeoutMs));
    ASSERT_TRUE(r.is_object());
    ASSERT_EQ(true, r["received"]) << r.dump();
    EXPECT_EQ(kAdvertiserAddress, r["from"]);
    EXPECT_EQ(5353, r["fromPort"]);
    EXPECT_EQ(0x2A2A, r["id"]);
    EXPECT_EQ(0x8400, r["flags"]);
    ASSERT_EQ(1u, r["question"].size());
    EXPECT_EQ("_corvane._tcp.local.", r["question"][0]["name"]);
    EXPECT_EQ("PTR", r["question"][0]["type"]);
    EXPECT_EQ(0x8001, r["question"][0]["class"]);

    ASSERT_EQ(1u, r["answer"].size());
    EXPECT_EQ("srv1._corvane._tcp.local.", r["answer"][0]["data"]);
    EXPECT_EQ(10, r["answer"][0]["ttl"]);
    EXPECT_EQ(1, r["answer"][0]["class"]);

    std::string txt;
    for (const std::string& text : expected.txt)
        txt += (txt.empty() ? "\"" : " \"") + text + "\"";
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

// The advertiser object itself, driven like the server drives it.
class AdvertiserOnLink : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (run(std::string(kPython) + " -c 'import zeroconf, dns.message'") != 0)
            GTEST_SKIP() << "python3-zeroconf or python3-dnspython missing (scripts/setup installs them)";
        if (!link.create())
            GTEST_SKIP() << "network namespaces are not available here";
        evthread_use_pthreads();

        inside = std::make_unique<InNamespace>(link.advertiserNs);
        ASSERT_TRUE(inside->entered);
        base = event_base_new();
        ASSERT_NE(nullptr, base);
        loop = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });

        manager = makeRef<MdnsManager>();
        manager->setPacketAllocator(&packets);
        manager->setEventBase(base);
        manager->setHostName("srv1");
        manager->setServiceName("_corvane._tcp.local.");
        manager->setInterfaceName(link.advertiserIf);
        manager->setPort(7443);
        manager->setTtl(60);
        manager->addTxtRecord("ver", "1.263.9117");
        manager->addTxtRecord("cfsha1", "AB:CD:EF");
        manager->addTxtRecord("domain", "example.org");
        ASSERT_TRUE(manager->start());
        manager->tick();
    }

    void TearDown() override
    {
        if (manager)
            manager->stop();
        manager = nullptr;
        if (base != nullptr)
        {
            event_base_loopbreak(base);
            if (loop.joinable())
                loop.join();
            event_base_free(base);
        }
        inside.reset();
    }

    const Expected expected{{"ver=1.263.9117", "cfsha1=AB:CD:EF", "domain=example.org"}};
    TwoNamespaceLink link;
    std::unique_ptr<InNamespace> inside;
    event_base* base = nullptr;
    std::thread loop;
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

} // namespace
