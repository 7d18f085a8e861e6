// The tracker of each peer through dialling, hello, reply and loss, driven
// the way the server's tasks drive it, with links that record what they send.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PeerMeshHarness.h"
#include "shared/RecordingLogger.h"

namespace
{

using State = PeerConnectionTracker::State;

// Passed as the current time, this is later than dial times set from the steady clock, so a peer
// counts as due whatever back-off it has, and no test has to sleep.
constexpr uint64_t kFarFuture = 1ULL << 62;

// What a case must leave behind once its events have run, compared field by field in
// MovesThroughItsStates.
struct Outcome
{
    State state;
    // Not every ended dial counts: a refused start or a loss before the session adds one, while a
    // session that closes before the hello reply leaves it at 0.
    uint64_t failedConnections;
    bool outboundRunning;
    // Separate from outboundRunning because a link runs from the dial on but enters the table only
    // when its session is established. After a dial alone the pair is true, false; after the
    // establishment it is true, true.
    bool outboundInTable;
};

struct TrackerCase
{
    const char* name;
    // Its order against the peer's "A" matters when a live inbound link is lost: "B" sorts after
    // it, "0" before it, and the case with "0" expects a longer wait before the next dial.
    const char* ownId;
    // Runs the events on a mesh that has peer "A" configured; returns the
    // tracker's outbound link (possibly stopped).
    std::function<void(PeerMeshHarness&, PeerTestLink&)> events;
    Outcome expected;
    // Further checks of the case.
    std::function<void(PeerMeshHarness&, PeerTestLink&)> check;
};

// The far end's reply to our hello, as the link handler hands it over.
void reply(PeerMeshHarness& mesh, PeerTestLink& outbound)
{
    // The id has to be the configured peer's for the link to be accepted;
    // ReplyForAnotherIdErasesTheLinkAndBacksOff sends a different one and ends as a failure.
    mesh.peers->onPeerHelloResponse(outbound.getId(), 0, "A", "server A", "example",
                                    mesh.streams.domains().getOwnDomain());
}

void dialNow(PeerMeshHarness& mesh)
{
    // The time is a parameter, so the dial happens inside this call and the events that follow
    // need no waiting.
    mesh.peers->connectOutboundPeersWhenDue(kFarFuture);
}

// Stops one step short of a link: the hello has gone out but the tracker is still in progress
// until reply() is called. The dial has to come first, since the establishment reports on a link
// that was started.
void establish(PeerMeshHarness& mesh, PeerTestLink& outbound)
{
    dialNow(mesh);
    mesh.peers->onOutboundPeerConnectionEstablished(outbound.getId());
}

bool inTable(PeerMeshHarness& mesh, uint64_t id)
{
    return static_cast<bool>(mesh.links.find(id));
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TrackerCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TrackerCase& c, std::ostream* os)
{
    *os << c.name;
}

// Holds no mesh, because the mesh needs the own id from the parameter and is therefore built in
// the test body.
class Tracker : public ::testing::TestWithParam<TrackerCase>
{
};

// One fresh mesh per case: configure the peer, run the events, compare the outcome, then run the
// case's further checks.
TEST_P(Tracker, MovesThroughItsStates)
{
    const TrackerCase& c = GetParam();
    PeerMeshHarness mesh(c.ownId);
    mesh.prepare();
    // The id is given in lower case and looked up below as "A", so each case also relies on ids
    // being folded to upper case.
    mesh.configure({mesh.peer("a")});
    // The outbound link is made when the peer is configured, not when it is dialled. The assertion
    // also guards the index on the next line.
    ASSERT_EQ(mesh.factory.made.size(), 1u);
    PeerTestLink& outbound = *mesh.factory.made[0];

    c.events(mesh, outbound);

    // Looked up after the events, since they may change the trackers. A configured peer keeps its
    // tracker through all of these cases, including lost and refused links.
    const PeerConnectionTracker* tracker = mesh.peers->findTracker("A");
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->state, c.expected.state) << PeerConnectionTracker::stateName(tracker->state);
    EXPECT_EQ(tracker->failedConnections, c.expected.failedConnections);
    EXPECT_EQ(outbound.running, c.expected.outboundRunning);
    EXPECT_EQ(inTable(mesh, outbound.getId()), c.expected.outboundInTable);
    // The live link is set exactly while linked.
    const bool linked = tracker->state == State::pcsLinkedOutbound || tracker->state == State::pcsLinkedInbound;
    EXPECT_EQ(static_cast<bool>(tracker->liveLink), linked);
    if (c.check)
        c.check(mesh, outbound);
}

// Each row gives the name, the own id, the events, the expected outcome and optional checks;
// nullptr means the outcome says it all. The outcome's order is state, failures, running, in
// table.
const TrackerCase kCases[] = {
    {"NotDueYetStaysNotLinked",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink&) { mesh.peers->connectOutboundPeersWhenDue(0); },
     {State::pcsNotLinked, 0, false, false},
     nullptr},
    {"DueDialGoesInProgress",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink&) { dialNow(mesh); },
     {State::pcsInprogress, 0, true, false},
     [](PeerMeshHarness&, PeerTestLink& outbound) { EXPECT_TRUE(outbound.isDialInProgress()); }},
    {"FailedStartBacksOff",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         // Has to be set before the dial, because the start then fails inside the call and the
         // tracker backs off without any loss being reported.
         outbound.startResult = false;
         dialNow(mesh);
     },
     {State::pcsNotLinked, 1, false, false},
     [](PeerMeshHarness&, PeerTestLink& outbound)
     {
         // The first failure sets the step to 1500 ms, the same value a loss before the session
         // gives.
         EXPECT_EQ(outbound.getRedialStepMs(), 1500u);
         const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
         // The wait is counted from the real steady clock and not from the far future handed to
         // the dial, or the upper bound below would fail. The clock is read here after the dial,
         // so the 100 ms allow for the time in between: with 20 ms elapsed, a dial time of now +
         // 1480 still passes.
         EXPECT_GE(outbound.getNextDialTime() + 100, now + 1500);
         EXPECT_LT(outbound.getNextDialTime(), now + 3000);
         EXPECT_FALSE(outbound.isDialInProgress());
     }},
    {"EstablishedSendsHello",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound) { establish(mesh, outbound); },
     {State::pcsInprogress, 0, true, true},
     [](PeerMeshHarness&, PeerTestLink& outbound)
     {
         auto hellos = outbound.messagesOf(MessageType::peerHello);
         // An assertion in this lambda leaves only the lambda, which is enough to keep the index
         // below from reaching into an empty list.
         ASSERT_EQ(hellos.size(), 1u);
         EXPECT_EQ(hellos[0].body["id"], "B");
         // JSON arrays compare element by element, so the order of the capabilities is checked as
         // well as their presence.
         EXPECT_EQ(hellos[0].body["capabilities"],
                   nlohmann::json::array({"peerRt", "api", "interDomainRouting1", "tokenBlocking"}));
         // Nothing of a dial schedule is left once the session is up; a later loss sets a new
         // time.
         EXPECT_EQ(outbound.getNextDialTime(), 0u);
     }},
    {"EstablishedAfterStopStaysOutOfTheTable",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         // The order is the point: the mesh stops between the dial and its result, as when the
         // session comes up during shutdown. The tracker keeps its in-progress state, but the link
         // is stopped, stays out of the table and sends no hello.
         dialNow(mesh);
         mesh.peers->stop();
         mesh.peers->onOutboundPeerConnectionEstablished(outbound.getId());
     },
     {State::pcsInprogress, 0, false, false},
     [](PeerMeshHarness&, PeerTestLink& outbound)
     { EXPECT_TRUE(outbound.messagesOf(MessageType::peerHello).empty()); }},
    {"HelloReplyLinksOutbound",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         establish(mesh, outbound);
         reply(mesh, outbound);
     },
     {State::pcsLinkedOutbound, 0, true, true},
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         // The live link is the very object that was dialled, not a copy or a second link to the
         // same peer.
         EXPECT_EQ(mesh.peers->findTracker("A")->liveLink.get(), &outbound);
         EXPECT_TRUE(outbound.isLinkUp());
     }},
    {"InboundHelloWinsOverPendingDial",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         // Our own dial is established and waits for its reply when the peer's hello arrives. The
         // inbound link is taken, and the outbound one is stopped and leaves the table without
         // counting as a failure.
         establish(mesh, outbound);
         RefPtr<PeerTestLink> inbound = mesh.linkInbound("A");
         auto replies = inbound->messagesOf(MessageType::peerHello_Response);
         ASSERT_EQ(replies.size(), 1u);
         EXPECT_EQ(replies[0].body["result"], "OK");
         EXPECT_EQ(replies[0].requestValue, 5u) << "the reply carries the hello's header value";
     },
     {State::pcsLinkedInbound, 0, false, false},
     nullptr},
    {"LateReplyAfterInboundLinkIsNoFailure",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         establish(mesh, outbound);
         mesh.linkInbound("A");
         // The inbound link has already pushed this one out of the table, so it is put back for
         // the late reply to find. The outcome expects the reply to take it out again, with the
         // failure count still 0.
         mesh.links.insert(RefPtr<IConnection>(&outbound));
         reply(mesh, outbound);
     },
     {State::pcsLinkedInbound, 0, false, false},
     nullptr},
    {"SecondInboundHelloIsDropped",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink&)
     {
         mesh.linkInbound("A");
         RefPtr<PeerTestLink> second = mesh.linkInbound("A");
         // The second link is reported lost without an answer while the tracker stays linked to
         // the first. A peer that is not configured is treated differently: there both links are
         // dropped, as UnknownPeerGetsItsOwnTrackerAndASecondHelloDropsBoth shows.
         EXPECT_TRUE(second->messagesOf(MessageType::peerHello_Response).empty());
         EXPECT_EQ(mesh.owner.eventCount("inboundLost", second->getId()), 1);
     },
     {State::pcsLinkedInbound, 0, false, false},
     nullptr},
    {"LostBeforeSessionCountsAFailure",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         // The link goes before any session existed, so this counts like a failed start: one
         // failure and the first back-off step.
         dialNow(mesh);
         mesh.peers->onOutboundPeerConnectionLost(outbound.getId());
     },
     {State::pcsNotLinked, 1, false, false},
     [](PeerMeshHarness&, PeerTestLink& outbound) { EXPECT_EQ(outbound.getRedialStepMs(), 1500u); }},
    {"ClosedAfterSessionIsNoFailure",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         // The session came up but no hello reply followed. That is not a failure, so the step
         // stays 0 and a plain wait applies.
         establish(mesh, outbound);
         mesh.peers->onOutboundPeerConnectionLost(outbound.getId());
     },
     {State::pcsNotLinked, 0, false, false},
     [](PeerMeshHarness&, PeerTestLink& outbound)
     {
         EXPECT_EQ(outbound.getRedialStepMs(), 0u);
         const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
         // The wait is 2000 ms from the loss. The clock is read after the loss, so the dial time
         // cannot exceed now + 2000 and needs no slack here; the line below allows 1000 ms for a
         // slow run.
         EXPECT_LE(outbound.getNextDialTime(), now + 2000);
         EXPECT_GT(outbound.getNextDialTime() + 1000, now + 2000);
     }},
    {"LinkedOutboundLostBacksOffAndRedials",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         establish(mesh, outbound);
         reply(mesh, outbound);
         // Blocks a token on the live session, so that the check can tell a cleared link from one
         // that never had anything blocked.
         outbound.addBlockedToken(7);
         // Losing a linked outbound connection does count as a failure, unlike a close before the
         // reply. The dial after it reuses the same link, hence two starts and the state in
         // progress with one failure on record.
         mesh.peers->onOutboundPeerConnectionLost(outbound.getId());
         dialNow(mesh);
     },
     {State::pcsInprogress, 1, true, false},
     [](PeerMeshHarness&, PeerTestLink& outbound)
     {
         EXPECT_EQ(outbound.starts, 2);
         EXPECT_FALSE(outbound.isTokenBlocked(7)) << "a new session starts with nothing blocked";
     }},
    {"LiveInboundLostOwnIdFirstWaits",
     "0",
     [](PeerMeshHarness& mesh, PeerTestLink&)
     {
         RefPtr<PeerTestLink> inbound = mesh.linkInbound("A");
         mesh.peers->onInboundPeerConnectionLost(inbound->getId());
     },
     {State::pcsNotLinked, 0, false, false},
     [](PeerMeshHarness&, PeerTestLink& outbound)
     {
         const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
         // With the 1000 ms of slack this asks for a dial time more than 2000 ms away, beyond the
         // wait after a closed session. No failure is counted, so the delay comes from the order
         // of the ids and not from a back-off.
         EXPECT_GT(outbound.getNextDialTime() + 1000, now + 3000);
     }},
    {"ReplyForAnotherIdErasesTheLinkAndBacksOff",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink& outbound)
     {
         establish(mesh, outbound);
         // The session itself is sound, but the id is not the configured one. The link is stopped,
         // leaves the table and counts as a failed connection.
         mesh.peers->onPeerHelloResponse(outbound.getId(), 0, "NOBODY", "n", "example", 0);
     },
     {State::pcsNotLinked, 1, false, false},
     [](PeerMeshHarness&, PeerTestLink& outbound) { EXPECT_EQ(outbound.getRedialStepMs(), 1500u); }},
    {"RefusedInboundPeerLeavesTheTable",
     "B",
     [](PeerMeshHarness& mesh, PeerTestLink&)
     {
         // Must be set before the hello arrives. The refused link is stopped exactly once, and the
         // tracker stays not linked with no failure, since our own dial was never tried.
         mesh.admits = false;
         RefPtr<PeerTestLink> inbound = mesh.linkInbound("A");
         EXPECT_FALSE(inTable(mesh, inbound->getId()));
         EXPECT_EQ(inbound->stops, 1);
     },
     {State::pcsNotLinked, 0, false, false},
     nullptr},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, Tracker, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrackerCase>& info) { return info.param.name; });

TEST(PeerTracker, UnknownPeerGetsItsOwnTrackerAndASecondHelloDropsBoth)
{
    PeerMeshHarness mesh;
    mesh.prepare();
    RefPtr<PeerTestLink> first = mesh.linkInbound("X");
    const PeerConnectionTracker* tracker = mesh.peers->findTracker("X");
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->state, State::pcsLinkedInbound);
    // The tracker came from the hello alone, so no configured address exists to dial.
    EXPECT_FALSE(tracker->outboundLink);

    RefPtr<PeerTestLink> second = mesh.linkInbound("X");
    EXPECT_EQ(mesh.owner.eventCount("inboundLost", first->getId()), 1);
    EXPECT_EQ(mesh.owner.eventCount("inboundLost", second->getId()), 1);

    // After the second hello the tracker is still there; it goes only when the loss of its live
    // link is delivered, because no configured entry keeps it.
    mesh.peers->onInboundPeerConnectionLost(first->getId());
    EXPECT_EQ(mesh.peers->findTracker("X"), nullptr);
}

// Walks one mesh through successive peer lists, each step building on the state left by the one
// before.
TEST(PeerTracker, ReconciliationFollowsThePeerList)
{
    PeerMeshHarness mesh;
    mesh.prepare();
    ConfigurationObjects::CorvanePeer disabled = mesh.peer("D");
    disabled.enabled = false;
    // Four entries give one tracker and two links: "a" gets both, "B" and the disabled "D" get
    // neither, and the second "A" has a link made before it is found to be a repeat.
    mesh.configure({mesh.peer("a"), mesh.peer("B"), disabled, mesh.peer("A", 9)});
    EXPECT_EQ(mesh.peers->trackerCount(), 1u) << "own id, disabled and repeated entries make no tracker";
    EXPECT_EQ(mesh.factory.made.size(), 2u);
    EXPECT_EQ(mesh.factory.made[1]->stops, 1) << "the repeated entry's link is discarded";

    // Only the port changes on a linked peer: the live link stays.
    PeerTestLink& outbound = *mesh.factory.made[0];
    establish(mesh, outbound);
    reply(mesh, outbound);
    mesh.configure({mesh.peer("A", 7777)});
    ASSERT_NE(mesh.peers->findTracker("A"), nullptr);
    EXPECT_EQ(mesh.peers->findTracker("A")->liveLink.get(), &outbound);
    // The existing link takes the new port in place, so the session is not cut for a change that
    // matters only to the next dial.
    EXPECT_EQ(outbound.getRemotePort(), 7777);

    // A certificate change waits for the live link to go.
    ConfigurationObjects::CorvanePeer changed = mesh.peer("A", 7777);
    changed.certificate.key = "other key";
    mesh.configure({changed});
    EXPECT_TRUE(mesh.peers->findTracker("A")->pendingConfigChange);
    // The loss must come first, as the change is held back while the link lives. The pass after it
    // uses time 0, when no dial is due, so the link is replaced independently of the dial
    // schedule.
    mesh.peers->onOutboundPeerConnectionLost(outbound.getId());
    mesh.peers->connectOutboundPeersWhenDue(0);
    EXPECT_FALSE(mesh.peers->findTracker("A")->pendingConfigChange);
    EXPECT_NE(mesh.peers->findTracker("A")->outboundLink.get(), &outbound);

    // An empty list drops the configured peer.
    mesh.configure({});
    EXPECT_EQ(mesh.peers->trackerCount(), 0u);
}

// Each application of a peering document names, once, every peer whose
// transport is switched off and the setting that turns it on.
TEST(PeerTracker, APeerWhoseTransportIsOffIsNamedOncePerApply)
{
    PeerMeshHarness mesh;
    mesh.factory.webSocketSetting = "websocket.enabled";
    mesh.prepare();
    ConfigurationObjects::CorvanePeer webSocket = mesh.peer("ws");
    webSocket.protocol = ConfigurationObjects::peerProtocolWebsocket;
    const std::string line =
        "peer [WS] cannot be dialled: its transport is switched off - set websocket.enabled to true to dial it";
    // Created after prepare(), so only lines from the two applications below are counted.
    RecordingLogger log;
    mesh.configure({mesh.peer("A"), webSocket});
    EXPECT_EQ(1, log.count('W', line));
    mesh.configure({mesh.peer("A"), webSocket});
    // The count runs on over both applications: an unchanged list warns again, once, which makes
    // two and not three.
    EXPECT_EQ(2, log.count('W', line));
    EXPECT_FALSE(log.mentions("peer [A] cannot be dialled"));
}

TEST(PeerTracker, RemovingATrackerKeepsItsLiveInboundLinkServed)
{
    PeerMeshHarness mesh;
    mesh.prepare();
    mesh.configure({mesh.peer("A")});
    RefPtr<PeerTestLink> inbound = mesh.linkInbound("A");
    // Dropping the peer from the list ends its tracker but not the session the far end opened: the
    // link stays in the table and is never stopped.
    mesh.configure({});
    EXPECT_EQ(mesh.peers->trackerCount(), 0u);
    EXPECT_TRUE(inTable(mesh, inbound->getId()));
    EXPECT_EQ(inbound->stops, 0);
}

// Reading a document and applying it are separate steps, so two documents can be applied in the
// wrong order. The generation handed out on reading decides which one counts.
TEST(PeerTracker, ApplyingAnOlderPeeringDocumentChangesNothing)
{
    PeerMeshHarness mesh;
    mesh.prepare();
    ConfigurationObjects::PeeringConfiguration first;
    ConfigurationObjects::PeeringConfiguration second;
    uint64_t firstGeneration = 0;
    uint64_t secondGeneration = 0;
    ASSERT_TRUE(mesh.peers->loadPeeringText(R"({"peers":[{"id":"a","host":{"address":"h","port":1}}]})", first,
                                            firstGeneration));
    ASSERT_FALSE(mesh.peers->loadPeeringText(R"({"peers":[{"id":"a","host":{"address":"h","port":1}}]})", second,
                                             secondGeneration))
        << "the same text again is no change";
    ASSERT_TRUE(mesh.peers->loadPeeringText(R"({"peers": []})", second, secondGeneration))
        << "a whitespace change is a new document";
    // Differs from the text before it by one space, which is enough to be a new document. It
    // overwrites the second generation, so the latest one is applied below.
    ASSERT_TRUE(mesh.peers->loadPeeringText(R"({"peers":[]})", second, secondGeneration));
    mesh.peers->applyPeering(second, secondGeneration);
    // The older document lists a peer, so a tracker count of 0 and an untouched factory list show
    // that it was ignored as a whole.
    mesh.peers->applyPeering(first, firstGeneration);
    EXPECT_EQ(mesh.peers->trackerCount(), 0u);
    EXPECT_TRUE(mesh.factory.appliedPeerIds.empty());
}

// The factory hears of every peer list applied, so that it can let go of
// what it kept for peers that are gone (the QUIC identities, with their keys).
TEST(PeerTracker, FactoryIsToldOfEveryPeerListApplied)
{
    PeerMeshHarness mesh;
    mesh.prepare();
    const struct
    {
        const char* text;
        std::vector<std::string> ids;
    } documents[] = {
        {R"({"peers":[{"id":"a","host":{"address":"h","port":1}},{"id":"c","host":{"address":"h","port":2}}]})",
         {"A", "C"}},
        {R"({"peers":[{"id":"c","host":{"address":"h","port":2}}]})", {"C"}},
        {R"({"peers":[]})", {}},
    };
    for (const auto& document : documents)
    {
        SCOPED_TRACE(document.text);
        ConfigurationObjects::PeeringConfiguration peering;
        uint64_t generation = 0;
        ASSERT_TRUE(mesh.peers->loadPeeringText(document.text, peering, generation));
        // A marker no document contains: if the factory were not told, the comparison would fail
        // in each round whatever the previous round left behind.
        mesh.factory.appliedPeerIds = {"not told"};
        mesh.peers->applyPeering(peering, generation);
        EXPECT_EQ(document.ids, mesh.factory.appliedPeerIds);
    }
}

} // namespace

// The reports read the mesh through one snapshot: every tracker, with its
// live link's far end where there is one.
TEST(PeerTracker, SnapshotListsEveryTrackerAndItsLiveLink)
{
    // Only "A" gets a hello reply here. The dial in establish() makes "C" due as well, so its
    // state is checked merely as not linked.
    PeerMeshHarness mesh;
    mesh.prepare();
    mesh.configure({mesh.peer("A"), mesh.peer("C")});
    PeerTestLink& outbound = *mesh.factory.made[0];
    establish(mesh, outbound);
    reply(mesh, outbound);

    const PeerSnapshot peers = mesh.peers->snapshot();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].id, "A");
    EXPECT_EQ(peers[1].id, "C");
    // Chosen by the live link and not by position, so a wrong order fails only the two id checks
    // above.
    const PeerTrackerSnapshot& linked = peers[0].hasLiveLink ? peers[0] : peers[1];
    const PeerTrackerSnapshot& other = peers[0].hasLiveLink ? peers[1] : peers[0];
    EXPECT_TRUE(linked.hasLiveLink);
    EXPECT_TRUE(linked.hasOutboundLink);
    EXPECT_EQ(linked.state, State::pcsLinkedOutbound);
    EXPECT_EQ(linked.farEndId, outbound.getFarEndId());
    EXPECT_EQ(linked.linkType, static_cast<int>(ctPeerOutbound));
    EXPECT_FALSE(other.hasLiveLink);
    EXPECT_NE(other.state, State::pcsLinkedOutbound);
}
