#include <gtest/gtest.h>

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/CertificateDescriptor.h"
#include "discovery/MdnsManager.h"
#include "discovery/PacketSource.h"
#include "shared/Certificates.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

extern char** environ;

// An advertiser on one end of a veth pair, in a network namespace of its own,
// and an independent mDNS client (python-zeroconf, dnspython) in another
// namespace on the other end. No datagram leaves the two namespaces.

namespace
{

const char kAdvertiserAddress[] = "10.231.0.1";
const char kClientAddress[] = "10.231.0.2";
const char kProbeDir[] = CV_TEST_SOURCE_DIR "/discovery/probes";
const char kPython[] = "/usr/bin/python3";
const char kDaemonPath[] = CV_BINARY_DIR "/corvaned";
// Generous: the probes wait for events, not for time.
const int kProbeTimeoutMs = 10000;
// The daemon runs under the sanitizers, next to other tests.
const int64_t kDaemonStartBoundMs = 30000;
const int64_t kDaemonStopBoundMs = 20000;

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

// Why the link cannot be made here, or empty once it is.
std::string createLink(TwoNamespaceLink& link)
{
    if (geteuid() != 0)
        return "network namespaces need root";
    if (run(std::string(kPython) + " -c 'import zeroconf, dns.message'") != 0)
        return "python3-zeroconf or python3-dnspython missing (scripts/setup installs them)";
    if (!link.create())
        return "network namespaces are not available here";
    return "";
}

// The advertiser object itself, driven like the server drives it.
class AdvertiserOnLink : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = createLink(link);
        if (!missing.empty())
            GTEST_SKIP() << missing;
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

// corvaned itself with advertising on, started in the advertiser's namespace.
class CorvanedOnLink : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = createLink(link);
        if (!missing.empty())
            GTEST_SKIP() << missing;

        char pattern[] = "/tmp/mdns-daemon-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        TestCerts::Identity identity = TestCerts::makeSelfSigned("srv1");
        writeFile(dir + "/server.pem", identity.certificatePem);
        writeFile(dir + "/server.key", identity.keyPem);
        ConfigurationObjects::CertificateDescriptor description;
        ASSERT_TRUE(Crypto::fillCertificateDescriptor(identity.certificate.get(), description));
        expected.txt = {"ver=1.263.9117", "cfsha1=" + description.fingerprint, "domain=example.org",
                        "domain=second.example"};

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
        writeFile(dir + "/corvaned.json", configuration.dump());
        output = dir + "/output.log";

        std::vector<std::string> storage = {
            "ip",        "netns",      "exec", link.advertiserNs, kDaemonPath, "-cfg:" + dir + "/corvaned.json",
            "-nosyslog", "-loglevel:4"};
        std::vector<char*> argv;
        for (std::string& argument : storage)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&daemon, "ip", &actions, &attributes, argv.data(), environ) != 0)
            daemon = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(waitForOutput("sending mdns announcement")) << readFile(output);
    }

    void TearDown() override
    {
        if (daemon > 0)
        {
            kill(-daemon, SIGTERM);
            const int64_t start = Utils::steadyNowMs();
            int status = 0;
            while (waitpid(daemon, &status, WNOHANG) == 0)
            {
                if (Utils::steadyNowMs() - start > kDaemonStopBoundMs)
                {
                    ADD_FAILURE() << "corvaned did not stop";
                    kill(-daemon, SIGKILL);
                    waitpid(daemon, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!dir.empty())
            Utils::removeDirectoryRecursively(dir.c_str());
    }

    static void writeFile(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool waitForOutput(const std::string& fragment)
    {
        const int64_t start = Utils::steadyNowMs();
        while (Utils::steadyNowMs() - start < kDaemonStartBoundMs)
        {
            if (readFile(output).find(fragment) != std::string::npos)
                return true;
            if (waitpid(daemon, nullptr, WNOHANG) == daemon)
            {
                daemon = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Expected expected;
    TwoNamespaceLink link;
    std::string dir;
    std::string output;
    pid_t daemon = -1;
};

TEST_F(CorvanedOnLink, OrdinaryBrowserFindsAndResolvesTheServer)
{
    expectResolvedByZeroconf(link, expected);
}

TEST_F(CorvanedOnLink, QuestionAskingForUnicastIsAnsweredToTheAsker)
{
    expectUnicastAnswer(link, expected);
}

} // namespace
