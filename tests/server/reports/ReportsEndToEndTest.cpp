// The reports as an operator gets them: the real daemon writing every report
// at a one-second interval to a folder and uploading each to a collector.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "server/reports/HttpCollector.h"
#include "shared/FreePorts.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

namespace
{

using RelayClients::Frame;
using RelayClients::RelayClient;
using RelayClients::streamMessage;

constexpr int kReportWaitMs = 30000;
constexpr const char* kApiKey = "e2e-api-key-4711";

// Repeats the check until it holds or the waiting time is used up. The last call after the loop
// catches a condition that became true during the final sleep.
bool eventually(const std::function<bool()>& done)
{
    // Counts the sleeps and not the time spent in done(), so slow checks make the real wait longer
    // than 30 s.
    for (int waited = 0; waited < kReportWaitMs; waited += DaemonProcess::kPollMs)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(DaemonProcess::kPollMs));
    }
    return done();
}

// Parses with exceptions turned off. Text that is not yet valid JSON gives a discarded value, for
// which is_object() is false, so a polling caller tries again instead of failing on a throw.
nlohmann::json jsonFile(const std::string& path)
{
    return nlohmann::json::parse(Utils::readTextFile(path.c_str()), nullptr, false);
}

class ReportsDaemon : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Skipping here leaves _dir empty and _pid at -1. TearDown still runs after a skip and has
        // to cope with both.
        if (!DaemonProcess::built())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();
        ::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/cv-reports-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        const TestCerts::Pki& pki = TestCerts::pki();
        // The leaf comes first and its issuer follows, the order in which a TLS server presents
        // its chain. The temporary files are members because the configuration names them by path.
        _serverCert.reset(new TestCerts::TempFile(pki.leaf.certificatePem + pki.intermediate.certificatePem));
        _serverKey.reset(new TestCerts::TempFile(pki.leaf.keyPem));
        // The process id keeps the ids of two runs on one machine apart. The slash added to the
        // collector's address must not be doubled, since the test looks for "/cv" and not "//cv".
        const nlohmann::json configuration = {
            {"id", "e2e-reports-" + std::to_string(::getpid())},
            {"name", "reports relay"},
            {"ipFamily", 4},
            {"interfaceName", "lo"},
            {"certificate",
             {{"certificate", "@file://" + _serverCert->path()}, {"key", "@file://" + _serverKey->path()}}},
            {"tls", {{"verifyPeers", false}}},
            {"udpStreaming", {{"enabled", false}}},
            {"limits", {{"denyNewConnectionCpuThreshold", DaemonProcess::kNoCpuLimit}}},
            {"statusReport",
             {{"enabled", true},
              {"fileName", _dir + "/status.json"},
              {"intervalSecs", 1},
              {"includeLinks", true},
              {"includeClientLinkDetails", true}}},
            {"routeMap", {{"enabled", true}, {"fileName", _dir + "/routes.json"}, {"minRefreshSecs", 1}}},
            {"linkGraph",
             {{"enabled", true}, {"fileName", _dir + "/links.gv"}, {"minRefreshSecs", 1}, {"includeClients", true}}},
            {"streamStatsExport",
             {{"enabled", true}, {"fileName", _dir + "/streams-${file_num}.csv"}, {"intervalSecs", 1}, {"format", 0}}},
            {"statusUpload", {{"baseUrl", _collector.baseUrl() + "/"}, {"apiKey", kApiKey}}},
        };
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));
        _output = _dir + "/daemon.log";
        FILE* log = fopen(_output.c_str(), "w");
        ASSERT_NE(nullptr, log);
        fclose(log);
        _port = FreePorts::freeTcpPort();
        ASSERT_TRUE(DaemonProcess::start(_configuration->path(), _port, _output, _pid));
    }
    void TearDown() override
    {
        // The daemon is stopped before its folder is removed, as it would otherwise go on writing
        // reports there each second.
        EXPECT_TRUE(DaemonProcess::stop(_pid));
        if (!_dir.empty())
        {
            const std::string command = "rm -rf '" + _dir + "'";
            EXPECT_EQ(0, system(command.c_str()));
        }
    }

    // Connects and sends an empty capability list as its first message. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value, so the caller has to check
    // connected() itself.
    std::unique_ptr<RelayClient> client()
    {
        std::unique_ptr<RelayClient> c(
            new RelayClient(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get()));
        EXPECT_TRUE(c->connected());
        if (c->connected())
        {
            EXPECT_TRUE(c->send(
                WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))));
        }
        return c;
    }
    // Registers the client for the shared stream and returns the server's token. A reply that is
    // no object or lacks the token gives 0, which callers must treat as a failure.
    static uint16_t registered(RelayClient& c, uint16_t clientToken)
    {
        const nlohmann::json reply = c.request(
            1, 2, clientToken, {{"leafId", "leaf"}, {"streamId", "talkgroup-e2e"}, {"clientToken", clientToken}});
        EXPECT_TRUE(reply.is_object());
        return reply.is_object() ? reply.value("serverToken", uint16_t(0)) : 0;
    }
    bool uploaded(const std::string& path)
    {
        for (const HttpCollector::Request& request : _collector.requests())
        {
            if (request.path == path)
                return true;
        }
        return false;
    }

    // Declared first, so it is listening before SetUp puts its address into the configuration, and
    // it is destroyed after the other members.
    HttpCollector _collector;
    std::string _dir;
    std::string _output;
    int _port = 0;
    // Stays at -1 until start() fills it in.
    pid_t _pid = -1;
    std::unique_ptr<TestCerts::TempFile> _serverCert, _serverKey, _configuration;
};

// Sends known traffic through the daemon first, then polls one file after the other until it shows
// those numbers. Reports written before the traffic was counted are simply passed over.
TEST_F(ReportsDaemon, EveryReportReachesItsFileAndTheCollector)
{
    std::unique_ptr<RelayClient> a = client();
    std::unique_ptr<RelayClient> b = client();
    ASSERT_TRUE(a->connected() && b->connected());
    const uint16_t token = registered(*a, 0x0A01);
    ASSERT_NE(0, token);
    // The clients use different tokens of their own (0x0A01 and 0x0B01) but name the same stream,
    // so the server must give both the same token.
    ASSERT_EQ(token, registered(*b, 0x0B01));
    for (int i = 0; i < 3; ++i)
    {
        // The direction alternates: a to b, b to a, then a to b again. Both clients therefore send
        // as well as receive.
        RelayClient& from = i % 2 == 0 ? *a : *b;
        RelayClient& to = i % 2 == 0 ? *b : *a;
        ASSERT_TRUE(from.send(streamMessage(0x100 + i, token, "media-" + std::to_string(i))));
        Frame got;
        // Waiting for each message before sending the next makes sure that all three have passed
        // through the relay before a report is checked.
        ASSERT_TRUE(to.receive(9, got)) << i;
    }

    const std::string status = _dir + "/status.json";
    EXPECT_TRUE(eventually(
        [&]()
        {
            const nlohmann::json report = jsonFile(status);
            return report.is_object() && report["routing"]["blobs"]["rx"]["packets"] == 3 &&
                   report["links"]["clients"]["count"] == 2;
        }))
        << Utils::readTextFile(status.c_str());
    // Read again, so this may be a later report than the one that ended the wait. The values still
    // hold because no further traffic is sent and both clients stay connected.
    const nlohmann::json report = jsonFile(status);
    EXPECT_EQ(1, report["routing"]["streams"]);
    EXPECT_EQ(4, report["routing"]["paths"]);
    EXPECT_EQ(2u, report["links"]["clients"]["list"].size());
    EXPECT_EQ(32u, report["instanceId"].get<std::string>().size());
    // Both times are in seconds and the interval is 1, so the next report is announced for exactly
    // one second later.
    EXPECT_EQ(report["ts"].get<uint64_t>() + 1, report["tsNext"].get<uint64_t>());

    const std::string routes = _dir + "/routes.json";
    EXPECT_TRUE(eventually(
        [&]()
        {
            const nlohmann::json map = jsonFile(routes);
            // A map without routes has no "routeMap" member, so its presence is checked before its
            // first entry is read.
            return map.is_object() && map.contains("routeMap") && map["routeMap"][0]["rxTraffic"]["blobs"] == 3;
        }))
        << Utils::readTextFile(routes.c_str());
    EXPECT_EQ(2, jsonFile(routes)["routeMap"][0]["clients"]);

    const std::string graph = _dir + "/links.gv";
    EXPECT_TRUE(eventually(
        [&]()
        {
            const std::string text = Utils::readTextFile(graph.c_str());
            size_t edges = 0;
            // Continues two characters after each hit, the length of "->", so that an arrow is
            // counted once.
            for (size_t at = text.find("->"); at != std::string::npos; at = text.find("->", at + 2))
                ++edges;
            // One edge is expected for each of the two clients. The 15 compared characters are the
            // length of "strict digraph " with its space.
            return edges == 2 && text.compare(0, 15, "strict digraph ") == 0;
        }))
        << Utils::readTextFile(graph.c_str());

    EXPECT_TRUE(eventually(
        [&]()
        {
            // The stream was registered as "talkgroup-e2e", but the export shows its id in upper
            // case and in quotes.
            return Utils::readTextFile((_dir + "/streams-000001.csv").c_str()).find(",\"TALKGROUP-E2E\",") !=
                   std::string::npos;
        }));

    for (const char* path : {"/cv", "/cv-routes", "/cv-links", "/cv-streams"})
        EXPECT_TRUE(eventually([&]() { return uploaded(path); })) << path;
    for (const HttpCollector::Request& request : _collector.requests())
    {
        // The line breaks on both sides make this match a complete header line, so a key with
        // extra characters after it would not pass.
        EXPECT_NE(std::string::npos, request.head.find(std::string("\r\nX-Ostrel-Api-Key: ") + kApiKey + "\r\n"));
        EXPECT_NE(std::string::npos, request.head.find("\r\nX-Ostrel-Next-Update: "));
    }
    // The key travels in its header only.
    EXPECT_EQ(std::string::npos, Utils::readTextFile(_output.c_str()).find(kApiKey));
    for (const char* name : {"status.json", "routes.json", "links.gv", "streams-000001.csv"})
        EXPECT_EQ(std::string::npos, Utils::readTextFile((_dir + "/" + name).c_str()).find(kApiKey)) << name;
}

} // namespace
