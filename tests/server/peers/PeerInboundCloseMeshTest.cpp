// A server configured with its id in lower case, dialled by a peer (played
// by the test) over each transport a peer link may use: its hello reply and
// its loop check use the id in upper case, and once the peer closes, neither
// its tracker nor its place on a route is left behind.

#include <algorithm>
#include <cctype>

#include "PeerRoundtripMesh.h"
#include "server/quic/QuicRelayClient.h"

namespace
{

using namespace PeerRoundtripMesh;

class InboundPeer : public PeerMesh, public ::testing::WithParamInterface<MeshTransport>
{
  protected:
    // The test's peer, dialled over the row's transport once the daemon
    // listens there.
    std::unique_ptr<RelayClients::FrameClient> dialAsPeer(const MeshNode& n)
    {
        switch (GetParam())
        {
        case MeshTransport::quic:
        {
            if (!waitForUdpPortBound(n.quicPort))
                return nullptr;
            std::unique_ptr<QuicRelayClient> quic(new QuicRelayClient(n.quicPort));
            _quic = quic.get();
            return std::unique_ptr<RelayClients::FrameClient>(std::move(quic));
        }
        case MeshTransport::webSocket:
            if (!waitForTcpPort(n.webSocketPort))
                return nullptr;
            return std::unique_ptr<RelayClients::FrameClient>(new RelayClient(n.webSocketPort, TestCerts::pki().leaf,
                                                                              TestCerts::pki().root.certificate.get(),
                                                                              RelayClients::Carriage::webSocketPort));
        default:
            return std::unique_ptr<RelayClients::FrameClient>(new RelayClient(
                n.port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get(), RelayClients::Carriage::tls));
        }
    }

    // Ends the peer's link the way its transport ends one.
    void closePeer(std::unique_ptr<RelayClients::FrameClient>& peer)
    {
        if (_quic != nullptr)
            _quic->close();
        _quic = nullptr;
        peer.reset();
    }

    // Waits until the JSON file satisfies check.
    template <class Check> static bool waitForJson(const std::string& path, Check check)
    {
        for (int waited = 0; waited < kMeshWaitMs; waited += kProbeEveryMs)
        {
            const nlohmann::json document = nlohmann::json::parse(fileText(path), nullptr, false);
            if (document.is_object() && check(document))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kProbeEveryMs));
        }
        return false;
    }

    // The number of trackers the status report lists; -1 when it has none.
    static int trackerCount(const nlohmann::json& report)
    {
        if (!report.contains("links") || !report["links"].contains("peers"))
            return -1;
        return report["links"]["peers"].value("count", -1);
    }

    // The peers on the route of key; -1 when the route map has none.
    static int routePeers(const nlohmann::json& map, const std::string& key)
    {
        if (!map.contains("routeMap"))
            return -1;
        for (const nlohmann::json& route : map["routeMap"])
        {
            if (route.value("id", std::string()) == key)
                return route.value("peers", -1);
        }
        return -1;
    }

    QuicRelayClient* _quic = nullptr;
};

TEST_P(InboundPeer, AnInboundPeerThatClosesLeavesNoTrackerAndNoRoute)
{
    TestCerts::TempFile output(""), report(""), routes("");
    _nodes.reserve(1);
    MeshNode& a = node("INB", false);
    a.configuredId = a.id;
    std::transform(a.configuredId.begin(), a.configuredId.end(), a.configuredId.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    a.outputPath = output.path();
    nlohmann::json settings = listening(a);
    settings["statusReport"] = {{"enabled", true},
                                {"fileName", report.path()},
                                {"intervalSecs", 1},
                                {"includeLinks", true},
                                {"includePeerLinkDetails", true}};
    settings["routeMap"] = {{"enabled", true}, {"fileName", routes.path()}, {"minRefreshSecs", 1}};
    start(a, settings);

    std::unique_ptr<RelayClient> local = client(a);
    ASSERT_NE(0, registered(*local, "inb-talk", 0xA1));

    std::unique_ptr<RelayClients::FrameClient> peer = dialAsPeer(a);
    ASSERT_TRUE(peer && peer->connected());
    const std::string peerId = "E2E-INB-X-" + std::to_string(::getpid());
    const nlohmann::json hello = peer->request(
        12, 13, 3,
        {{"id", peerId}, {"name", "x"}, {"domainName", ""}, {"capabilities", nlohmann::json::array({"peerRt"})}});
    ASSERT_TRUE(hello.is_object());
    ASSERT_EQ("OK", hello.value("result", std::string()));
    // The id as the server keeps it, whatever its configuration spelled.
    EXPECT_EQ(a.id, hello.value("id", std::string()));

    // A check that has passed this server already stops here.
    const nlohmann::json path = nlohmann::json::array({{{"i", a.id}, {"c", 77}, {"p", "SOMEONE"}, {"ts", 88}}});
    ASSERT_TRUE(peer->send(WireBytes::wireFrame(23, 0, DaemonProcess::jsonPayload({{"path", path}}))));
    EXPECT_TRUE(waitForLines(output.path(),
                             {"onPeerLoopDetectionCheck path contains my id on connection ",
                              ".  the message was sent via connection 77 to peer SOMEONE at 88"},
                             1))
        << fileText(output.path());

    // The peer subscribes to the local client's stream.
    ASSERT_TRUE(peer->send(WireBytes::wireFrame(
        14, 0,
        DaemonProcess::jsonPayload({{"groups", nlohmann::json::array({{{"key", "inb-talk"}, {"token", 77}}})}}))));
    EXPECT_TRUE(waitForJson(report.path(), [](const nlohmann::json& r) { return trackerCount(r) == 1; }))
        << fileText(report.path());
    EXPECT_TRUE(waitForJson(routes.path(), [](const nlohmann::json& m) { return routePeers(m, "INB-TALK") == 1; }))
        << fileText(routes.path());

    closePeer(peer);
    EXPECT_TRUE(waitForJson(report.path(), [](const nlohmann::json& r) { return trackerCount(r) == 0; }))
        << fileText(report.path());
    EXPECT_TRUE(waitForJson(routes.path(), [](const nlohmann::json& m) { return routePeers(m, "INB-TALK") == 0; }))
        << fileText(routes.path());
}

INSTANTIATE_TEST_SUITE_P(Transports, InboundPeer,
                         ::testing::Values(MeshTransport::tls, MeshTransport::webSocket, MeshTransport::quic),
                         TransportName());

} // namespace
