// A deployment's life in a minute or two, under the sanitizers: three
// daemons, clients of every kind registering, sending and resetting, the
// peering files rewritten and signalled, one daemon killed and started
// again, another stopped and started from its console, reports uploaded
// every second. One row per peer transport. What an operator would check:
// while the mesh is settled, every stream message reaches every listener of
// its part of the mesh exactly once; the reports arrive; every daemon exits
// with status 0 and no sanitizer reported anything.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/MediaClient.h"
#include "server/PeerMeshFixture.h"
#include "server/quic/QuicRelayClient.h"
#include "server/quic/QuicTestClientHelpers.h"
#include "server/reports/HttpCollector.h"

namespace
{

constexpr const char* kStream = "churn";
constexpr int kMessagesPerClient = 3;
// Traffic sent just before links go (resets, a kill, a stop): what of it
// arrives is not counted.
constexpr int kChatterPerClient = 5;
// The status report, route map, link graph and stream statistics, each
// uploaded every second.
constexpr int kReportSecs = 1;
constexpr int kReportWaitMs = 60000;
// Never re-read by time within the scenario: only the signal applies a
// rewritten peering file.
constexpr int kPeeringCheckSecs = 3600;

enum class ClientKind
{
    tls,
    upgradedTls,
    webSocketPort,
    quic,
    udpMedia,
};

struct ClientKindName
{
    ClientKind kind;
    const char* name;
};

constexpr ClientKindName kClientKinds[] = {
    {ClientKind::tls, "tls"},   {ClientKind::upgradedTls, "upgraded"}, {ClientKind::webSocketPort, "wsport"},
    {ClientKind::quic, "quic"}, {ClientKind::udpMedia, "udp"},
};
constexpr size_t kKinds = sizeof(kClientKinds) / sizeof(kClientKinds[0]);

// A stream message as a listener got it.
struct Heard
{
    std::string media;
    uint16_t token = 0;
};

// One client of the scenario on one node: its link, and for UDP media the
// datagram side its stream messages travel on.
class ChurnClient
{
  public:
    ChurnClient(const MeshNode& node, ClientKind kind, const std::string& name, uint16_t clientToken)
        : _name(name), _kind(kind)
    {
        const TestCerts::Pki& pki = TestCerts::pki();
        if (kind == ClientKind::quic)
            _link.reset(new QuicRelayClient(node.quicPort));
        else if (kind == ClientKind::webSocketPort)
            _link.reset(new RelayClient(node.webSocketPort, pki.leaf, pki.root.certificate.get(),
                                        RelayClients::Carriage::webSocketPort));
        else
            _link.reset(new RelayClient(node.port, pki.leaf, pki.root.certificate.get(),
                                        kind == ClientKind::upgradedTls ? RelayClients::Carriage::upgradedTls
                                                                        : RelayClients::Carriage::tls));
        if (!_link->connected())
            return;
        if (kind == ClientKind::udpMedia)
        {
            _media.reset(new MediaClientTesting::MediaClient());
            if (!MediaClientTesting::joinOverUdp(*_link, *_media, _counter))
                return;
        }
        else if (!_link->send(WireBytes::wireFrame(
                     19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))))
        {
            return;
        }
        _token = RelayClients::registerOnStream(*_link, kStream, clientToken, clientToken);
    }

    bool ready() const { return _token != 0; }
    const std::string& name() const { return _name; }
    ClientKind kind() const { return _kind; }
    uint16_t token() const { return _token; }
    RelayClients::FrameClient& link() { return *_link; }

    bool send(uint32_t requestValue, const std::string& media)
    {
        const Bytes frame = streamMessage(requestValue, _token, media);
        if (!_media)
            return _link->send(frame);
        _media->send(MediaDatagram::kOpMedia, ++_counter, frame);
        return true;
    }

    // The next stream message that is not a probe, within waitMs.
    bool next(Heard& heard, int waitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !nextAny(heard, static_cast<int>(left.count())))
                return false;
            if (!isProbe(heard.media))
                return true;
        }
    }

  private:
    bool nextAny(Heard& heard, int waitMs)
    {
        Bytes frame;
        if (_media)
        {
            MediaDatagram::InnerHeader header;
            do
            {
                if (!_media->receive(header, frame, waitMs))
                    return false;
            } while (header.op == MediaDatagram::kOpKeepaliveResponse);
            if (header.op != MediaDatagram::kOpMedia)
                return false;
        }
        else
        {
            Frame got;
            if (!_link->receive(9, got, waitMs))
                return false;
            frame = got.wire;
        }
        if (frame.size() < 12)
            return false;
        heard.token = static_cast<uint16_t>((frame[10] << 8) | frame[11]);
        heard.media.assign(frame.begin() + 12, frame.end());
        return true;
    }

    const std::string _name;
    const ClientKind _kind;
    std::unique_ptr<RelayClients::FrameClient> _link;
    std::unique_ptr<MediaClientTesting::MediaClient> _media;
    uint32_t _counter = 0;
    uint16_t _token = 0;
};

struct PeerRow
{
    const char* name;
    MeshTransport transport;
};

// So that a failure names its row.
void PrintTo(const PeerRow& row, std::ostream* out)
{
    *out << row.name;
}

const PeerRow kPeerRows[] = {
    {"Tls", MeshTransport::tls},
    {"WebSocketUpgradedOnTlsPort", MeshTransport::webSocketOnTlsPort},
    {"WebSocketPort", MeshTransport::webSocket},
    {"Quic", MeshTransport::quic},
};

class ChurnScenario : public PeerMesh, public ::testing::WithParamInterface<PeerRow>
{
  protected:
    bool daemonBuilt() const override { return DaemonProcess::builtForScenarios(); }

    void SetUp() override
    {
        PeerMesh::SetUp();
        if (IsSkipped())
            return;
        char pattern[] = "/tmp/cv-churn-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        _dir = pattern;
    }

    // Every daemon stopped, what each run wrote must hold no sanitizer
    // report, the killed run's included. After a failure the daemons' output
    // and reports stay for a look.
    void TearDown() override
    {
        PeerMesh::TearDown();
        for (const std::string& path : _outputs)
            EXPECT_EQ("", DaemonProcess::sanitizerReport(path)) << path;
        if (_dir.empty())
            return;
        if (HasFailure())
        {
            std::fprintf(stderr, "the daemons' output and reports are kept in %s\n", _dir.c_str());
            return;
        }
        const std::string command = "rm -rf '" + _dir + "'";
        EXPECT_EQ(0, ::system(command.c_str()));
    }

    // A node with every listener; named by one letter.
    MeshNode& meshNode(const std::string& letter)
    {
        MeshNode& n = node(letter, false);
        n.mediaPort = FreePorts::freeUdpPort();
        _letters.push_back(letter);
        _clients.emplace_back();
        return n;
    }

    std::string signalName(size_t i) const { return "cv-churn-" + std::to_string(::getpid()) + "-" + _letters[i]; }

    // The node's output file for its run-th start.
    std::string outputPath(size_t i, int run)
    {
        const std::string path = _dir + "/" + _letters[i] + "-" + std::to_string(run) + ".out";
        std::ofstream(path).flush();
        _outputs.push_back(path);
        return path;
    }

    void startNode(size_t i, int run)
    {
        MeshNode& n = _nodes[i];
        const std::string files = _dir + "/" + _letters[i] + "-";
        const nlohmann::json identity = _files->configuration(n.id)["certificate"];
        const nlohmann::json settings = {
            {"peeringConfigurationFileCheckSecs", kPeeringCheckSecs},
            {"configurationCheckSignalName", signalName(i)},
            {"websocket",
             {{"enabled", true},
              {"listenPort", n.webSocketPort},
              {"requireTls", true},
              {"requireClientCertificate", true},
              {"certificate", identity}}},
            {"quic", {{"enabled", true}, {"listenPort", n.quicPort}}},
            // The longest keepalive: no report of UDP reception is due
            // within the scenario.
            {"udpStreaming",
             {{"enabled", true},
              {"cryptoType", 1},
              {"listenPort", n.mediaPort},
              {"keepaliveIntervalSecs", 60},
              {"ipv4", {{"enabled", true}, {"external", {{"address", "127.0.0.1"}}}}},
              {"ipv6", {{"enabled", false}}}}},
            {"statusReport",
             {{"enabled", true},
              {"fileName", files + "status.json"},
              {"intervalSecs", kReportSecs},
              {"includeLinks", true},
              {"includeClientLinkDetails", true},
              {"includePeerLinkDetails", true}}},
            {"routeMap", {{"enabled", true}, {"fileName", files + "routes.json"}, {"minRefreshSecs", kReportSecs}}},
            {"linkGraph",
             {{"enabled", true},
              {"fileName", files + "links.gv"},
              {"minRefreshSecs", kReportSecs},
              {"includeClients", true}}},
            {"streamStatsExport",
             {{"enabled", true},
              {"fileName", files + "streams-${file_num}.csv"},
              {"intervalSecs", kReportSecs},
              {"format", 0}}},
            {"statusUpload", {{"baseUrl", _collector.baseUrl() + "/" + _letters[i]}}},
        };
        n.outputPath = outputPath(i, run);
        // Its media port opens before its websocket and QUIC listeners, for
        // which start waits.
        start(n, settings);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitForUdpPortBound(n.mediaPort, kMeshWaitMs)) << n.id;
    }

    // Every node's peers, all over the row's transport.
    void writePeerings(const std::vector<std::vector<size_t>>& peersOf)
    {
        for (size_t i = 0; i < _nodes.size(); ++i)
        {
            std::vector<std::pair<const MeshNode*, MeshTransport>> peers;
            for (size_t p : peersOf[i])
                peers.emplace_back(&_nodes[p], GetParam().transport);
            writePeeringOver(_nodes[i], peers);
        }
    }

    // The configuration-check signal, as an operator's tool posts it.
    void signal(size_t i)
    {
        sem_t* semaphore = ::sem_open(signalName(i).c_str(), 0);
        ASSERT_NE(SEM_FAILED, semaphore) << signalName(i);
        EXPECT_EQ(0, ::sem_post(semaphore));
        ::sem_close(semaphore);
    }

    // One client of each kind on node i.
    void connectClients(size_t i)
    {
        _clients[i].clear();
        for (size_t k = 0; k < kKinds; ++k)
        {
            _clients[i].emplace_back();
            resetClient(i, k);
            if (HasFatalFailure())
                return;
        }
    }

    // Drops client k of node i at once, without a goodbye, and connects a
    // new one of its kind in its place.
    void resetClient(size_t i, size_t k)
    {
        _clients[i][k].reset();
        const std::string name = _letters[i] + "/" + kClientKinds[k].name + "#" + std::to_string(++_clientSerial);
        _clients[i][k].reset(
            new ChurnClient(_nodes[i], kClientKinds[k].kind, name, static_cast<uint16_t>(0x100 + _clientSerial)));
        ASSERT_TRUE(_clients[i][k]->ready()) << name << "\n" << DaemonProcess::outputTail(_nodes[i].outputPath);
    }

    void dropClients(size_t i) { _clients[i].clear(); }

    // Every client of the live nodes sends probes that no check waits for,
    // so that links go while stream messages are on their way.
    void chatter(const std::string& phase)
    {
        for (std::vector<std::unique_ptr<ChurnClient>>& onNode : _clients)
        {
            for (std::unique_ptr<ChurnClient>& c : onNode)
            {
                for (int m = 0; m < kChatterPerClient; ++m)
                    ASSERT_TRUE(c->send(static_cast<uint32_t>(m), "probe chatter " + media(phase, c->name(), m)));
            }
        }
    }

    ChurnClient& tlsClient(size_t i) { return *_clients[i][0]; }

    // One settled phase. partOf[i] is node i's part of the mesh (-1: down).
    // One kind of client resets on every node first, amid chatter; then, once every flow
    // between the nodes of a part is up, every client sends, and each hears
    // every message of the others in its part exactly once, nothing else.
    void settle(const std::string& phase, const std::vector<int>& partOf)
    {
        const size_t resetKind = _phases++ % kKinds;
        chatter(phase);
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < _nodes.size(); ++i)
        {
            if (partOf[i] >= 0)
            {
                resetClient(i, resetKind);
                if (HasFatalFailure())
                    return;
            }
        }
        for (size_t from = 0; from < _nodes.size(); ++from)
        {
            for (size_t to = 0; to < _nodes.size(); ++to)
            {
                if (from == to || partOf[from] < 0 || partOf[from] != partOf[to])
                    continue;
                const std::string probe = "probe " + phase + " " + _letters[from] + ">" + _letters[to];
                ASSERT_TRUE(waitForFlow(tlsClient(from).link(), tlsClient(from).token(), tlsClient(to).link(), probe))
                    << phase << ": no flow " << _letters[from] << " to " << _letters[to];
            }
        }

        std::map<std::string, int> senderPart;
        for (size_t i = 0; i < _nodes.size(); ++i)
        {
            for (std::unique_ptr<ChurnClient>& c : _clients[i])
            {
                if (partOf[i] < 0)
                    continue;
                senderPart[c->name()] = partOf[i];
                for (int m = 0; m < kMessagesPerClient; ++m)
                    ASSERT_TRUE(c->send(static_cast<uint32_t>(m), media(phase, c->name(), m))) << c->name();
            }
        }
        for (size_t i = 0; i < _nodes.size(); ++i)
        {
            if (partOf[i] < 0)
                continue;
            for (std::unique_ptr<ChurnClient>& c : _clients[i])
            {
                std::set<std::string> expected;
                for (const auto& sender : senderPart)
                {
                    if (sender.first != c->name() && sender.second == partOf[i])
                    {
                        for (int m = 0; m < kMessagesPerClient; ++m)
                            expected.insert(media(phase, sender.first, m));
                    }
                }
                hearExactly(phase, *c, expected);
                if (HasFatalFailure())
                    return;
            }
        }
    }

    static std::string media(const std::string& phase, const std::string& sender, int m)
    {
        return phase + " " + sender + " " + std::to_string(m);
    }

    static void hearExactly(const std::string& phase, ChurnClient& c, std::set<std::string> expected)
    {
        while (!expected.empty())
        {
            Heard heard;
            ASSERT_TRUE(c.next(heard, RelayClients::kReplyWaitMs))
                << phase << ": " << c.name() << " lost " << expected.size() << " messages, first '" << *expected.begin()
                << "'";
            EXPECT_EQ(c.token(), heard.token) << c.name() << " '" << heard.media << "'";
            ASSERT_EQ(1u, expected.erase(heard.media))
                << phase << ": " << c.name() << " heard '" << heard.media << "' unexpected or again";
        }
    }

    // Every node's last status upload shows peers linked peers; the stream
    // statistics, route map and link graph came too.
    bool reportsShow(size_t node, unsigned peers)
    {
        const std::string base = "/" + _letters[node] + "/";
        return _collector.waitUntil(
            [&](const std::vector<HttpCollector::Request>& requests)
            {
                std::set<std::string> names;
                bool linked = false;
                bool lastStatusSeen = false;
                for (auto r = requests.rbegin(); r != requests.rend(); ++r)
                {
                    if (r->path.compare(0, base.size(), base) != 0)
                        continue;
                    const std::string name = r->path.substr(base.size());
                    names.insert(name);
                    if (name == "cv" && !lastStatusSeen)
                    {
                        lastStatusSeen = true;
                        nlohmann::json report = nlohmann::json::parse(r->body, nullptr, false);
                        linked = report.is_object() && report["links"]["peers"]["configuredConnectedCount"] == peers;
                    }
                    if (linked && names.size() == 4)
                        return true;
                }
                return false;
            },
            kReportWaitMs);
    }

    // The instance ids of every status report node uploaded.
    std::set<std::string> instancesReported(size_t node)
    {
        std::set<std::string> ids;
        for (const HttpCollector::Request& r : _collector.requests())
        {
            if (r.path != "/" + _letters[node] + "/cv")
                continue;
            const nlohmann::json report = nlohmann::json::parse(r.body, nullptr, false);
            if (report.is_object() && report["instanceId"].is_string())
                ids.insert(report["instanceId"].get<std::string>());
        }
        return ids;
    }

    HttpCollector _collector;
    std::string _dir;
    std::vector<std::string> _letters;
    std::vector<std::string> _outputs;
    std::vector<std::vector<std::unique_ptr<ChurnClient>>> _clients;
    int _clientSerial = 0;
    size_t _phases = 0;
};

TEST_P(ChurnScenario, EveryMessageReachesEveryListenerOnceThroughRestartsResetsAndReloads)
{
    ::signal(SIGPIPE, SIG_IGN);
    constexpr size_t A = 0, B = 1, C = 2;
    _nodes.reserve(3);
    meshNode("A");
    meshNode("B");
    meshNode("C").console = true;

    // Two islands: A and B peer, C stands alone.
    writePeerings({{B}, {A}, {}});
    for (size_t i : {A, B, C})
    {
        ASSERT_NO_FATAL_FAILURE(startNode(i, 1));
        ASSERT_NO_FATAL_FAILURE(connectClients(i));
    }
    ASSERT_NO_FATAL_FAILURE(settle("islands", {0, 0, 1}));

    // One mesh: the files rewritten, and read only because of the signal.
    writePeerings({{B, C}, {A, C}, {A, B}});
    for (size_t i : {A, B, C})
        ASSERT_NO_FATAL_FAILURE(signal(i));
    ASSERT_NO_FATAL_FAILURE(settle("signalled", {0, 0, 0}));

    // B crashes; A and C go on.
    ASSERT_NO_FATAL_FAILURE(chatter("b-kill"));
    DaemonProcess::kill(_nodes[B].pid);
    _nodes[B].pid = -1;
    dropClients(B);
    ASSERT_NO_FATAL_FAILURE(settle("b-killed", {0, -1, 0}));

    // B back on the same ports: the mesh takes it in again.
    ASSERT_NO_FATAL_FAILURE(startNode(B, 2));
    ASSERT_NO_FATAL_FAILURE(connectClients(B));
    ASSERT_NO_FATAL_FAILURE(settle("b-restarted", {0, 0, 0}));

    // C's operator stops the server from its console, then starts it.
    DaemonProcess::ConsoleDaemon& console = *_nodes[C].consoleDaemon;
    ASSERT_NO_FATAL_FAILURE(chatter("c-stop"));
    ASSERT_TRUE(console.type("stop"));
    ASSERT_TRUE(DaemonProcess::waitForListening(_nodes[C].port, false)) << console.output();
    dropClients(C);
    ASSERT_NO_FATAL_FAILURE(settle("c-stopped", {0, 0, -1}));
    // Started again, it reads its root certificates again before its
    // websocket and QUIC listeners open, as at its first start.
    ASSERT_TRUE(console.type("start"));
    ASSERT_TRUE(DaemonProcess::waitForListening(_nodes[C].port, true)) << console.output();
    ASSERT_TRUE(waitForTcpPort(_nodes[C].webSocketPort)) << console.output();
    ASSERT_TRUE(waitForUdpPortBound(_nodes[C].quicPort, kMeshWaitMs)) << console.output();
    ASSERT_NO_FATAL_FAILURE(connectClients(C));
    ASSERT_NO_FATAL_FAILURE(settle("c-started", {0, 0, 0}));

    // Nothing more arrives: no copy came late.
    for (size_t i : {A, B, C})
    {
        for (std::unique_ptr<ChurnClient>& c : _clients[i])
        {
            Heard heard;
            EXPECT_FALSE(c->next(heard, RelayClients::kQuietMs)) << c->name() << " heard '" << heard.media << "'";
            if (c->kind() == ClientKind::udpMedia)
            {
                EXPECT_TRUE(c->link().quiet()) << c->name() << ": media came over its link";
            }
        }
    }

    // The reports every node uploads show both its peers linked; B's
    // come from both its runs.
    for (size_t i : {A, B, C})
        EXPECT_TRUE(reportsShow(i, 2)) << _letters[i];
    EXPECT_EQ(2u, instancesReported(B).size());

    // Every daemon stops by itself with status 0 (C from its console).
    for (size_t i : {A, B, C})
        dropClients(i);
    for (MeshNode& n : _nodes)
        EXPECT_TRUE(stop(n)) << n.id;
}

INSTANTIATE_TEST_SUITE_P(PeerTransports, ChurnScenario, ::testing::ValuesIn(kPeerRows),
                         [](const ::testing::TestParamInfo<PeerRow>& info) { return std::string(info.param.name); });

} // namespace
