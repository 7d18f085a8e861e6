#pragma once

// Several real daemons on loopback linked into a mesh by their peering
// files, and the clients that check what the mesh carries. Each test file
// of the mesh is its own executable, so that each stays short.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/ConsoleDaemon.h"
#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "server/quic/QuicTestClientHelpers.h"
#include "shared/FreePorts.h"
#include "shared/TestCertsHelpers.h"

using Bytes = std::vector<uint8_t>;
using RelayClients::Frame;
using RelayClients::kQuietMs;
using RelayClients::RelayClient;
using RelayClients::streamMessage;

namespace
{

// How long the mesh may take to link: first dials within 3 s, re-dials
// with back-off, all under sanitizers on a busy machine.
constexpr int kMeshWaitMs = 60000;
constexpr int kProbeEveryMs = 200;

// What carries a peer link.
enum class MeshTransport
{
    tls,
    webSocket,
    quic,
    // A websocket upgraded on the peer's TLS port.
    webSocketOnTlsPort,
};

// The peering document's "protocol": 0 TLS, 1 websocket, 2 QUIC.
inline int peeringProtocol(MeshTransport transport)
{
    return transport == MeshTransport::tls ? 0 : transport == MeshTransport::quic ? 2 : 1;
}

inline const char* transportName(MeshTransport transport)
{
    switch (transport)
    {
    case MeshTransport::webSocket:
        return "WebSocket";
    case MeshTransport::quic:
        return "Quic";
    case MeshTransport::webSocketOnTlsPort:
        return "WebSocketOnTlsPort";
    default:
        return "Tls";
    }
}

// How a row's parameter reads in test lists and failures.
inline void PrintTo(MeshTransport transport, std::ostream* out)
{
    *out << transportName(transport);
}

// One row per transport, named for the test's name.
struct TransportName
{
    std::string operator()(const ::testing::TestParamInfo<MeshTransport>& info) const
    {
        return transportName(info.param);
    }
};

// Stream messages whose media begins so are probes, which the checks of
// delivery skip.
inline bool isProbe(const std::string& media)
{
    return media.compare(0, 5, "probe") == 0;
}

// One daemon of the mesh, with its own id, port, files and process group.
struct MeshNode
{
    std::string id;
    // The id as its configuration spells it; empty: id.
    std::string configuredId;
    int port = 0;
    // Where its websocket listener and its QUIC listener listen, when
    // started with them (listening()).
    int webSocketPort = 0;
    int quicPort = 0;
    // Its UDP media port, when the caller configures one ("udpStreaming").
    int mediaPort = 0;
    pid_t pid = -1;
    bool leaf = false;
    // Run with its console: -interactive, standard input on a pipe.
    bool console = false;
    std::unique_ptr<DaemonProcess::ConsoleDaemon> consoleDaemon;
    std::unique_ptr<TestCerts::TempFile> configuration;
    std::unique_ptr<TestCerts::TempFile> peering;
    // Where the daemon's output goes; empty: a file of the daemon's own.
    std::string outputPath;
};

class PeerMesh : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!daemonBuilt())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();
        ::signal(SIGPIPE, SIG_IGN);
        _files.reset(new RelayClients::RelayServerFiles());
    }

    // Whether the daemon is there for this test.
    virtual bool daemonBuilt() const { return DaemonProcess::built(); }

    void TearDown() override
    {
        for (MeshNode& node : _nodes)
            EXPECT_TRUE(stop(node)) << node.id;
    }

    // Stops a started node: SIGTERM, or "q" on its console. It must exit
    // with status 0 by itself.
    static ::testing::AssertionResult stop(MeshNode& n)
    {
        const pid_t pid = n.pid;
        n.pid = -1;
        if (!n.consoleDaemon)
            return DaemonProcess::stop(pid);
        std::unique_ptr<DaemonProcess::ConsoleDaemon> daemon = std::move(n.consoleDaemon);
        if (!daemon->type("q"))
            return ::testing::AssertionFailure() << "console input closed";
        const int status = daemon->waitForExit();
        if (status == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "exit status " << status << "\n" << daemon->output();
    }

    // Adds a node (not started); ids are upper case, as the daemon keeps them.
    MeshNode& node(const std::string& name, bool leaf)
    {
        _nodes.emplace_back();
        MeshNode& n = _nodes.back();
        n.id = "E2E-MESH-" + std::to_string(::getpid()) + "-" + name;
        n.port = FreePorts::freeTcpPort();
        n.webSocketPort = FreePorts::freeTcpPort();
        n.quicPort = FreePorts::freeUdpPort();
        n.leaf = leaf;
        n.peering.reset(new TestCerts::TempFile(R"({"peers":[]})"));
        return n;
    }

    static void writePeering(MeshNode& n, const std::vector<const MeshNode*>& peers)
    {
        std::vector<std::pair<const MeshNode*, MeshTransport>> over;
        for (const MeshNode* peer : peers)
            over.emplace_back(peer, MeshTransport::tls);
        writePeeringOver(n, over);
    }

    // Each peer dialled over its transport: its websocket or QUIC port,
    // which the peer must be started listening() on.
    static void writePeeringOver(MeshNode& n, const std::vector<std::pair<const MeshNode*, MeshTransport>>& peers)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& entry : peers)
        {
            const MeshNode& peer = *entry.first;
            const int port = entry.second == MeshTransport::webSocket ? peer.webSocketPort
                             : entry.second == MeshTransport::quic    ? peer.quicPort
                                                                      : peer.port;
            list.push_back({{"id", peer.id},
                            {"host", {{"address", "127.0.0.1"}, {"port", port}}},
                            {"protocol", peeringProtocol(entry.second)}});
        }
        // Written whole and renamed, so the watcher never reads half a file.
        const std::string next = n.peering->path() + ".next";
        std::ofstream(next) << nlohmann::json({{"peers", list}}).dump();
        ASSERT_EQ(::rename(next.c_str(), n.peering->path().c_str()), 0);
    }

    // Configuration keys that start a node with its websocket listener
    // (with the server's own identity) and its QUIC listener on its ports.
    // The websocket transport also dials websocket peers: a node that dials
    // one needs it, whether or not anyone dials the node that way.
    nlohmann::json listening(const MeshNode& n, bool webSocket = true, bool quic = true) const
    {
        const nlohmann::json base = _files->configuration(n.id);
        nlohmann::json extra = nlohmann::json::object();
        if (webSocket)
        {
            extra["websocket"] = {{"enabled", true},
                                  {"listenPort", n.webSocketPort},
                                  {"requireTls", true},
                                  {"certificate", base["certificate"]}};
        }
        if (quic)
            extra["quic"] = {{"enabled", true}, {"listenPort", n.quicPort}};
        return extra;
    }

    // extra: configuration keys beyond the mesh's own, or in place of them;
    // logLevel: "-ll:". A console node needs an outputPath.
    void start(MeshNode& n, const nlohmann::json& extra = nlohmann::json::object(), int logLevel = 1)
    {
        nlohmann::json configuration = _files->configuration(n.configuredId.empty() ? n.id : n.configuredId);
        configuration["isMeshLeaf"] = n.leaf;
        configuration["peeringConfigurationFileName"] = n.peering->path();
        configuration["peeringConfigurationFileCheckSecs"] = 1;
        configuration["maxOutboundPeerConnectionIntervalDeltaSecs"] = 1;
        configuration.update(extra);
        n.configuration.reset(new TestCerts::TempFile(configuration.dump()));
        if (!n.console)
        {
            ASSERT_TRUE(DaemonProcess::start(n.configuration->path(), n.port, n.outputPath, n.pid, 0, logLevel))
                << n.id;
        }
        else
        {
            ASSERT_FALSE(n.outputPath.empty()) << n.id;
            n.consoleDaemon.reset(new DaemonProcess::ConsoleDaemon(n.configuration->path(), n.port, n.outputPath,
                                                                   {"-ll:" + std::to_string(logLevel)}));
            ASSERT_TRUE(n.consoleDaemon->started()) << n.id;
            n.pid = n.consoleDaemon->pid();
            ASSERT_TRUE(DaemonProcess::waitForListening(n.port, true)) << n.id << "\n" << n.consoleDaemon->output();
        }
        // The daemon listens on its TLS port first. Its websocket listener
        // comes next, once it has read the root certificates it checks
        // clients against, and on a loaded machine that takes it tens of
        // seconds under the sanitizers; its QUIC listener comes after. Until
        // then its start is not done: a client it takes in the meantime may
        // wait as long for its replies.
        const nlohmann::json& webSocket = configuration["websocket"];
        if (webSocket.is_object() && webSocket.value("enabled", false) && webSocket.value("listenPort", 0) > 0)
        {
            ASSERT_TRUE(waitForTcpPort(webSocket.value("listenPort", 0))) << n.id << ": websocket port\n"
                                                                          << DaemonProcess::outputTail(n.outputPath);
        }
        const nlohmann::json& quic = configuration["quic"];
        if (quic.is_object() && quic.value("enabled", false) && quic.value("listenPort", 0) > 0)
        {
            ASSERT_TRUE(waitForUdpPortBound(quic.value("listenPort", 0), kMeshWaitMs))
                << n.id << ": QUIC port\n"
                << DaemonProcess::outputTail(n.outputPath);
        }
    }

    // Waits until port takes connections.
    static bool waitForTcpPort(int port)
    {
        for (int waited = 0; waited < kMeshWaitMs; waited += kProbeEveryMs)
        {
            const int fd = DaemonProcess::connectLoopback(port);
            if (fd >= 0)
            {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kProbeEveryMs));
        }
        return false;
    }

    std::unique_ptr<RelayClient> client(const MeshNode& n) { return RelayClients::helloClient(n.port); }

    static uint16_t registered(RelayClient& c, const std::string& streamId, uint16_t clientToken)
    {
        const nlohmann::json reply =
            c.request(1, 2, clientToken, {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", clientToken}});
        EXPECT_TRUE(reply.is_object());
        if (!reply.is_object())
            return 0;
        EXPECT_EQ("OK", reply.value("result", std::string("?")));
        return reply.value("serverToken", uint16_t(0));
    }

    // Sends probes from one client until the other receives one: the mesh
    // carries the stream from then on. With several flows probed at once,
    // each names its own probe, so that a late probe of another flow is not
    // taken for this one.
    static bool waitForFlow(RelayClients::FrameClient& from, uint16_t fromToken, RelayClients::FrameClient& to,
                            const std::string& probe = "probe")
    {
        for (int waited = 0; waited < kMeshWaitMs; waited += kProbeEveryMs)
        {
            if (!from.send(streamMessage(0, fromToken, probe)))
                return false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeEveryMs);
            Frame frame;
            while (to.receive(9, frame, kProbeEveryMs))
            {
                if (std::string(frame.payload.begin() + 2, frame.payload.end()) == probe)
                    return true;
                if (std::chrono::steady_clock::now() >= deadline)
                    break;
            }
        }
        return false;
    }

    // The next stream message that is not a probe.
    static bool receiveMessage(RelayClient& c, Frame& frame)
    {
        for (int i = 0; i < 1000; ++i)
        {
            if (!c.receive(9, frame))
                return false;
            if (!isProbe(std::string(frame.payload.begin() + 2, frame.payload.end())))
                return true;
        }
        return false;
    }

    // True when only probes, if anything, are still on their way.
    static bool noMoreMessages(RelayClient& c)
    {
        for (int i = 0; i < 1000; ++i)
        {
            Frame frame;
            if (!c.receive(9, frame, kQuietMs))
                return true;
            if (!isProbe(std::string(frame.payload.begin() + 2, frame.payload.end())))
                return false;
        }
        return false;
    }

    // What the receiver must see of a frame sent by the other side: the same
    // bytes, but its own token.
    static Bytes withToken(Bytes wire, uint16_t token)
    {
        wire[10] = static_cast<uint8_t>(token >> 8);
        wire[11] = static_cast<uint8_t>(token);
        return wire;
    }

    // Sends n messages each way; each arrives once, exact but for the token.
    static void exchange(RelayClient& a, uint16_t tokenA, RelayClient& c, uint16_t tokenC, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            const Bytes fromA =
                streamMessage(0x1000 + i, tokenA, "from-a-" + std::to_string(i) + std::string("\0\xff", 2));
            ASSERT_TRUE(a.send(fromA));
            Frame got;
            ASSERT_TRUE(receiveMessage(c, got)) << i;
            EXPECT_EQ(withToken(fromA, tokenC), got.wire) << i;

            const Bytes fromC = streamMessage(0x2000 + i, tokenC, std::string(500 + i, static_cast<char>('c' + i)));
            ASSERT_TRUE(c.send(fromC));
            ASSERT_TRUE(receiveMessage(a, got)) << i;
            EXPECT_EQ(withToken(fromC, tokenA), got.wire) << i;
        }
    }

    std::vector<MeshNode> _nodes;
    std::unique_ptr<RelayClients::RelayServerFiles> _files;
};

} // namespace
