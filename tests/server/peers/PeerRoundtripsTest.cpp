// Round trips to linked peers: when they are sent, which threshold a timed
// answer falls under and what it does, and the threshold commands.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../WireBytes.h"
#include "PeerMeshHarness.h"
#include "shared/RecordingLogger.h"

namespace
{

using nlohmann::json;
using Behavior = ConfigurationObjects::CorvaneCvRtTimingBehavior;

constexpr int kWaitMs = 20000;
constexpr int kPollMs = 10;

Behavior behavior(uint32_t atOrAboveMs, uint32_t code, const std::string& runCmd = std::string())
{
    Behavior b;
    b.atOrAboveMs = atOrAboveMs;
    b.behavior = code;
    b.runCmd = runCmd;
    return b;
}

// A link accepted from peer id that completed its hello through its own
// handler, announcing "peerRt" or not, and whose hello the mesh took.
RefPtr<PeerTestLink> helloLink(PeerMeshHarness& mesh, const std::string& id, bool announcesRt)
{
    RefPtr<PeerTestLink> link =
        RefPtr<PeerTestLink>::adopt(new PeerTestLink(mesh.links.nextId(), &mesh.owner, ctClient, id));
    link->start();
    mesh.links.insert(RefPtr<IConnection>(link.get()));
    const std::string body = json{{"id", id},
                                  {"name", "server " + id},
                                  {"domainName", "example"},
                                  {"capabilities", json::array({announcesRt ? "peerRt" : "api"})}}
                                 .dump();
    const WireBytes::Bytes frame = WireBytes::wireFrame(12, 5, WireBytes::Bytes(body.begin(), body.end()));
    EXPECT_TRUE(link->feedReceivedBytes(frame.data(), frame.size()));
    mesh.peers->onPeerHello(link->getId(), 5, id, "server " + id, "example", mesh.streams.domains().getOwnDomain());
    return link;
}

size_t roundtripsSent(const PeerTestLink& link)
{
    return link.messagesOf(MessageType::roundtrip).size();
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool waitForFile(const std::string& path)
{
    for (int waited = 0; waited < kWaitMs; waited += kPollMs)
    {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}

// A directory of the test's own, removed with what is in it.
struct ScratchDirectory
{
    ScratchDirectory()
    {
        char name[] = "/tmp/peer-rt-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path); }
    std::string path;
};

// ---------------------------------------------------------------------------
// When round trips are sent

TEST(PeerRoundtrips, EachLinkedPeerThatAnnouncedThemIsAskedOncePerInterval)
{
    PeerMeshHarness mesh;
    mesh.configuration.peerRtTestIntervalMs = 1000;
    mesh.prepare();
    RefPtr<PeerTestLink> timed = helloLink(mesh, "A", true);
    RefPtr<PeerTestLink> untimed = helloLink(mesh, "C", false);
    ASSERT_NE(nullptr, mesh.peers->findTracker("A"));
    ASSERT_NE(nullptr, mesh.peers->findTracker("C"));

    const uint64_t sentBefore = mesh.statistics.messagesSent();
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    // A newly linked peer is asked at the first tick.
    mesh.peers->scheduleRoundtripRequests(now);
    ASSERT_EQ(1u, roundtripsSent(*timed));
    const PeerTestLink::Message request = timed->messagesOf(MessageType::roundtrip)[0];
    EXPECT_EQ(0u, request.requestValue);
    ASSERT_TRUE(request.body.contains("clientTs"));
    EXPECT_GE(request.body["clientTs"].get<uint64_t>(), now);
    EXPECT_EQ(now, mesh.peers->findTracker("A")->lastRtRequestMs);

    mesh.peers->scheduleRoundtripRequests(now + 999);
    EXPECT_EQ(1u, roundtripsSent(*timed));
    mesh.peers->scheduleRoundtripRequests(now + 1000);
    EXPECT_EQ(2u, roundtripsSent(*timed));
    EXPECT_EQ(2u, mesh.statistics.messagesSent() - sentBefore);

    // A peer that did not announce round trips is never asked.
    EXPECT_EQ(0u, roundtripsSent(*untimed));
}

TEST(PeerRoundtrips, AZeroIntervalSendsNothing)
{
    PeerMeshHarness mesh;
    mesh.configuration.peerRtTestIntervalMs = 0;
    mesh.prepare();
    RefPtr<PeerTestLink> link = helloLink(mesh, "A", true);
    mesh.peers->scheduleRoundtripRequests(static_cast<uint64_t>(Utils::steadyNowMs()));
    EXPECT_EQ(0u, roundtripsSent(*link));
}

// ---------------------------------------------------------------------------
// Which threshold acts, and how

struct ThresholdCase
{
    const char* name;
    uint32_t rtMs;
    // The code of the 500 ms threshold; 100 ms logs at info, 1000 ms drops.
    uint32_t codeAt500;
    // The list as configured in ascending order instead of start-up's.
    bool ascending;
    char level;
    const char* line;
    bool dropped;
};

void PrintTo(const ThresholdCase& c, std::ostream* os)
{
    *os << c.name;
}

class Thresholds : public ::testing::TestWithParam<ThresholdCase>
{
};

TEST_P(Thresholds, TheHighestThresholdAtOrBelowTheRoundTripActs)
{
    const ThresholdCase& c = GetParam();
    PeerMeshHarness mesh;
    std::vector<Behavior> list = {behavior(1000, 99), behavior(500, c.codeAt500), behavior(100, 1)};
    if (c.ascending)
        list.assign(list.rbegin(), list.rend());
    mesh.configuration.peerRtBehaviors = list;
    mesh.prepare();
    RefPtr<PeerTestLink> link = mesh.acceptInbound("A");
    RecordingLogger log;

    mesh.peers->recordRoundtripResponse(link->getId(), c.rtMs, 1);

    EXPECT_EQ(1, log.count(c.level, c.line)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(c.dropped ? 1 : 0, link->shutdowns);
    // The fatal line does not end the process, nor does it stop the link
    // beside its transport.
    EXPECT_EQ(0, link->stops);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Thresholds,
    ::testing::Values(
        ThresholdCase{"BelowEveryThreshold", 50, 2, false, 'D', "A : rtMs of 50 no action", false},
        ThresholdCase{"AtTheLowestThreshold", 100, 2, false, 'I', "A : rtMs of 100 info level report", false},
        ThresholdCase{"NoAction", 700, 0, false, 'D', "A : rtMs of 700 no action", false},
        ThresholdCase{"Info", 700, 1, false, 'I', "A : rtMs of 700 info level report", false},
        ThresholdCase{"Warn", 700, 2, false, 'W', "A : rtMs of 700 warn level report", false},
        ThresholdCase{"Error", 700, 3, false, 'E', "A : rtMs of 700 error level report", false},
        ThresholdCase{"Drop", 700, 99, false, 'F', "A : rtMs of 700 drop & fatal level report", true},
        ThresholdCase{"Undefined", 700, 5, false, 'E', "A : rtMs of 700 has undefined behavior", false},
        ThresholdCase{"UnsortedList", 700, 2, true, 'W', "A : rtMs of 700 warn level report", false},
        ThresholdCase{"AboveEveryThreshold", 5000, 2, false, 'F', "A : rtMs of 5000 drop & fatal level report", true}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

// The drop asks the link to end whatever carries it; the link ends through
// its own transport, and its loss is handled as any other. A link of the
// websocket port, which has no socket to shut down, reports its loss as an
// inbound peer's at once.
TEST(PeerRoundtrips, ADropEndsALinkOnEveryTransport)
{
    const struct
    {
        const char* transport;
        int protocol;
        bool webSocketPort;
        int inboundLost;
    } cases[] = {{"tls", tpTcpTls, false, 0}, {"quic", tpQuic, false, 0}, {"websocket port", tpTcpTls, true, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.transport);
        PeerMeshHarness mesh;
        mesh.configuration.peerRtBehaviors = {behavior(100, 99)};
        mesh.prepare();
        RefPtr<PeerTestLink> link = mesh.acceptInbound("A");
        link->setTransportProtocol(c.protocol);
        link->setAcceptedWebSocket(c.webSocketPort);
        RecordingLogger log;
        mesh.peers->recordRoundtripResponse(link->getId(), 700, 1);
        EXPECT_EQ(1, log.count('F', "A : rtMs of 700 drop & fatal level report"));
        EXPECT_EQ(1, link->shutdowns);
        EXPECT_EQ(c.inboundLost, mesh.owner.eventCount("inboundLost", link->getId()));
        EXPECT_EQ(0, mesh.owner.eventCount("closed", link->getId()));
    }
}

TEST(PeerRoundtrips, WithoutThresholdsAnAnswerOnlyIsLogged)
{
    PeerMeshHarness mesh;
    mesh.prepare();
    RefPtr<PeerTestLink> link = mesh.acceptInbound("A");
    RecordingLogger log;
    mesh.peers->recordRoundtripResponse(link->getId(), 5000, 1);
    mesh.peers->recordRoundtripResponse(link->getId() + 100, 5000, 1);
    EXPECT_EQ(
        1, log.count('D', "onRoundtripResponse(" + std::to_string(link->getId()) + ", peer=A, rtMs=5000, rtRating=1)"));
    EXPECT_FALSE(log.mentions("rtMs of"));
}

// The whole way: the request this server sends, the link timing the
// answer, the threshold acting on it.
TEST(PeerRoundtrips, APeerAnsweringLateIsDroppedWithTheFatalLine)
{
    PeerMeshHarness mesh;
    mesh.configuration.peerRtTestIntervalMs = 1000;
    mesh.configuration.peerRtBehaviors = {behavior(50, 99), behavior(0, 0)};
    mesh.prepare();
    mesh.owner.roundtripResponses = [&mesh](uint64_t id, uint32_t rtMs, uint32_t rating)
    { mesh.peers->recordRoundtripResponse(id, rtMs, rating); };
    RefPtr<PeerTestLink> link = helloLink(mesh, "A", true);
    RecordingLogger log;

    // An answer to a round trip this server never sent is not taken.
    const uint64_t unsent = static_cast<uint64_t>(Utils::steadyNowMs()) - 500;
    const std::string forged = json{{"clientTs", unsent}}.dump();
    const WireBytes::Bytes forgedFrame = WireBytes::wireFrame(11, 0, WireBytes::Bytes(forged.begin(), forged.end()));
    ASSERT_TRUE(link->feedReceivedBytes(forgedFrame.data(), forgedFrame.size()));
    EXPECT_FALSE(log.mentions("rtMs of"));

    mesh.peers->scheduleRoundtripRequests(static_cast<uint64_t>(Utils::steadyNowMs()));
    ASSERT_EQ(1u, roundtripsSent(*link));
    const uint64_t clientTs = link->messagesOf(MessageType::roundtrip)[0].body["clientTs"].get<uint64_t>();
    // Late: the answer comes at least 60 ms after the request left.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::string body = json{{"clientTs", clientTs}, {"serverIoRxTsNs", 1000}, {"serverIoTxTsNs", 2000}}.dump();
    const WireBytes::Bytes frame = WireBytes::wireFrame(11, 0, WireBytes::Bytes(body.begin(), body.end()));
    ASSERT_TRUE(link->feedReceivedBytes(frame.data(), frame.size()));

    EXPECT_GE(link->getRtMs(), 60u);
    const std::string expected = "A : rtMs of " + std::to_string(link->getRtMs()) + " drop & fatal level report";
    EXPECT_EQ(1, log.count('F', expected)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(1, link->shutdowns);
}

// ---------------------------------------------------------------------------
// The probe of a live link at a duplicate hello

// Dials configured peer "A" and completes the hello exchange on the outbound
// link, the peer's answer announcing round trips.
void linkOutbound(PeerMeshHarness& mesh, PeerTestLink& outbound)
{
    mesh.peers->connectOutboundPeersWhenDue(1ULL << 62);
    mesh.peers->onOutboundPeerConnectionEstablished(outbound.getId());
    const std::string body = json{{"result", "OK"},
                                  {"id", "A"},
                                  {"name", "server A"},
                                  {"domainName", "example"},
                                  {"capabilities", json::array({"peerRt"})}}
                                 .dump();
    const WireBytes::Bytes frame = WireBytes::wireFrame(13, 0, WireBytes::Bytes(body.begin(), body.end()));
    ASSERT_TRUE(outbound.feedReceivedBytes(frame.data(), frame.size()));
    mesh.peers->onPeerHelloResponse(outbound.getId(), 0, "A", "server A", "example",
                                    mesh.streams.domains().getOwnDomain());
}

struct ProbeSessionCase
{
    const char* name;
    // Ends the session of the probed outbound link and links the peer
    // again; returns the new live link.
    std::function<RefPtr<PeerTestLink>(PeerMeshHarness&, PeerTestLink& outbound)> relink;
};

void PrintTo(const ProbeSessionCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProbeSession : public ::testing::TestWithParam<ProbeSessionCase>
{
};

// A probe is of one session of a link: after its link is lost, the peer's
// next duplicate hello probes whatever link carries the peer now, afresh,
// and leaves it up. A re-dialled outbound link keeps its connection id, so
// a probe remembered by id alone would be taken for one already sent on the
// new session, and once its time had run out would end that healthy link
// without asking it.
TEST_P(ProbeSession, ALostLinkTakesItsProbeWithIt)
{
    PeerMeshHarness mesh;
    mesh.prepare();
    mesh.configure({mesh.peer("a")});
    ASSERT_EQ(1u, mesh.factory.made.size());
    PeerTestLink& outbound = *mesh.factory.made[0];
    linkOutbound(mesh, outbound);
    const PeerConnectionTracker* tracker = mesh.peers->findTracker("A");
    ASSERT_NE(nullptr, tracker);
    ASSERT_EQ(PeerConnectionTracker::pcsLinkedOutbound, tracker->state);

    RefPtr<PeerTestLink> duplicate = helloLink(mesh, "A", true);
    ASSERT_EQ(1u, roundtripsSent(outbound));
    ASSERT_EQ(outbound.getId(), tracker->probedLinkId);

    const uint64_t relinkedMs = static_cast<uint64_t>(Utils::steadyNowMs());
    RefPtr<PeerTestLink> live = GetParam().relink(mesh, outbound);
    ASSERT_TRUE(live);
    ASSERT_EQ(live.get(), tracker->liveLink.get());
    EXPECT_EQ(0u, tracker->probedLinkId);

    const size_t before = roundtripsSent(*live);
    RefPtr<PeerTestLink> again = helloLink(mesh, "A", true);
    EXPECT_EQ(before + 1, roundtripsSent(*live));
    EXPECT_EQ(live->getId(), tracker->probedLinkId);
    EXPECT_GE(tracker->probeSentMs, relinkedMs);
    EXPECT_EQ(0, live->shutdowns);
    EXPECT_EQ(live.get(), tracker->liveLink.get());
}

const ProbeSessionCase kProbeSessionCases[] = {
    {"OutboundLostAndDialledAgain",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         mesh.peers->onOutboundPeerConnectionLost(outbound.getId());
         linkOutbound(mesh, outbound);
         return RefPtr<PeerTestLink>(&outbound);
     }},
    {"OutboundDroppedForALoopAndDialledAgain",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         mesh.peers->dropLoopedLink(outbound.getId());
         linkOutbound(mesh, outbound);
         return RefPtr<PeerTestLink>(&outbound);
     }},
    {"OutboundLostAndThePeerDialsIn",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         mesh.peers->onOutboundPeerConnectionLost(outbound.getId());
         return helloLink(mesh, "A", true);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, ProbeSession, ::testing::ValuesIn(kProbeSessionCases),
                         [](const ::testing::TestParamInfo<ProbeSessionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Threshold commands

TEST(PeerRoundtrips, ACommandGetsTheIdAsOneWordAndRunsOnTheCommandQueue)
{
    ScratchDirectory scratch;
    ASSERT_EQ(0, ::setenv("CV_PEER_RT_TEST_DIR", scratch.path.c_str(), 1));
    const std::string out = scratch.path + "/out";
    // Shell characters, blanks, quotes, an environment reference and a
    // placeholder: none may do anything but be part of the one word.
    const std::string id = "A B'; touch \"$@{CV_PEER_RT_TEST_DIR}/hit\" $(id) `id` ${ms} \\";

    PeerMeshHarness mesh;
    mesh.configuration.peerRtBehaviors = {
        // An undefined behavior still runs its command.
        behavior(100, 5, "printf '%s|%s|%s\\n' ${peer} ${ms} ${ms} >> $@{CV_PEER_RT_TEST_DIR}/out")};
    mesh.prepare();
    RefPtr<PeerTestLink> link = mesh.acceptInbound(id);
    RecordingLogger log;

    // The queue is held, so that only a command that does not run on the
    // caller's thread can still be waiting after the answer is recorded.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(mesh.commandQueue.submit("hold", [released]() { released.wait(); }));
    mesh.peers->recordRoundtripResponse(link->getId(), 240, 1);
    // A newer answer replaces the command still waiting for the peer.
    mesh.peers->recordRoundtripResponse(link->getId(), 250, 1);
    EXPECT_NE(0, ::access(out.c_str(), F_OK));
    release.set_value();

    ASSERT_TRUE(waitForFile(out));
    // Below every threshold: no command.
    mesh.peers->recordRoundtripResponse(link->getId(), 50, 1);
    ASSERT_TRUE(mesh.commandQueue.submitAndWait("drained", []() {}));
    EXPECT_EQ(id + "|250|250\n", readFile(out));
    EXPECT_NE(0, ::access((scratch.path + "/hit").c_str(), F_OK));
    EXPECT_TRUE(log.mentions("launching 'printf '%s|%s|%s\\n' " + PeerRules::shellQuote(id) +
                             " 250 250 >> $@{CV_PEER_RT_TEST_DIR}/out'"));
    ::unsetenv("CV_PEER_RT_TEST_DIR");
}

TEST(PeerRoundtrips, StoppingCutsARunningCommandShort)
{
    ScratchDirectory scratch;
    PeerMeshHarness mesh;
    const std::string started = scratch.path + "/started";
    const std::string command = "touch '" + started + "'; sleep 30";
    mesh.configuration.peerRtBehaviors = {behavior(0, 0, command)};
    mesh.prepare();
    RefPtr<PeerTestLink> link = mesh.acceptInbound("A");
    RecordingLogger log;

    mesh.peers->recordRoundtripResponse(link->getId(), 10, 1);
    ASSERT_TRUE(waitForFile(started));
    mesh.peers->stopCommands();
    ASSERT_TRUE(mesh.commandQueue.submitAndWait("drained", []() {}));
    EXPECT_EQ(1, log.count('E', "command '" + command + "' cut short by stop"))
        << ::testing::PrintToString(log.lines());

    // Commands that come later do not start.
    ASSERT_EQ(0, ::remove(started.c_str()));
    mesh.peers->recordRoundtripResponse(link->getId(), 10, 1);
    ASSERT_TRUE(mesh.commandQueue.submitAndWait("drained", []() {}));
    EXPECT_NE(0, ::access(started.c_str(), F_OK));
}

} // namespace
