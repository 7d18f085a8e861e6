// Loop-detection checks: passed on along the mesh with one more entry per
// server, stopped where they find the own id, refused when they cannot be
// read; and the two operations kept for an operator's choice (originating
// checks, dropping a looped link).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerMeshHarness.h"
#include "shared/RecordingLogger.h"

namespace
{

using nlohmann::json;
using State = PeerConnectionTracker::State;

// Passed as the current time, so that a first dial time based on steadyNowMs() has surely been
// reached.
constexpr uint64_t kFarFuture = 1ULL << 62;

std::unique_ptr<ProtocolUtils::InboundMessage> check(PeerMeshHarness& mesh, const json& body)
{
    return mesh.message(body);
}

// One hop of a path: server node sent the check over its connection to farEnd at ts. Both numbers
// become JSON unsigned integers, so table rows that need a wrong type or a missing member spell
// out the object instead.
json entry(const std::string& node, uint64_t connection, const std::string& farEnd, uint64_t ts)
{
    return {{"i", node}, {"c", connection}, {"p", farEnd}, {"ts", ts}};
}

std::vector<json> checksSent(const PeerTestLink& link)
{
    std::vector<json> bodies;
    for (const PeerTestLink::Message& m : link.messagesOf(MessageType::loopDetectionCheck))
        bodies.push_back(m.body);
    return bodies;
}

// This server's entry as it must appear on the check sent on link.
void expectOwnEntry(const json& added, PeerTestLink& link)
{
    // The literal ties this helper to a mesh built with the id "B". value() falls back to its
    // default when a member is missing, so an absent member shows up as a failed comparison and
    // not as an exception.
    EXPECT_EQ("B", added.value("i", std::string()));
    EXPECT_EQ(link.getId(), added.value("c", uint64_t(0)));
    EXPECT_EQ(link.getFarEndId(), added.value("p", std::string()));
    // The time depends on the clock, so just its type is checked. contains() has to come first,
    // since operator[] on a const object needs the key to exist.
    EXPECT_TRUE(added.contains("ts") && added["ts"].is_number_unsigned());
}

TEST(PeerLoopChecks, ACheckGoesOnToEveryOtherLinkedPeerWithOneMoreEntry)
{
    PeerMeshHarness mesh("B");
    mesh.prepare();
    RefPtr<PeerTestLink> a = mesh.linkInbound("A");
    RefPtr<PeerTestLink> c = mesh.linkInbound("C");
    RefPtr<PeerTestLink> d = mesh.linkInbound("D");
    // X sent the check to A over connection 7, and A sent it to this server over 12. B is named as
    // a far end but not as a sender, so this is no loop and the path may grow from two entries to
    // three.
    const json received = json::array({entry("X", 7, "A", 5), entry("A", 12, "B", 6)});
    // Linking may already have counted messages, so the test compares the difference.
    const uint64_t sentBefore = mesh.statistics.messagesSent();

    mesh.peers->checkForLoop(a->getId(), *check(mesh, {{"path", received}}));

    EXPECT_TRUE(checksSent(*a).empty());
    for (PeerTestLink* link : {c.get(), d.get()})
    {
        const std::vector<json> sent = checksSent(*link);
        ASSERT_EQ(1u, sent.size()) << link->getFarEndId();
        const json& path = sent[0]["path"];
        ASSERT_EQ(3u, path.size());
        EXPECT_EQ(received[0], path[0]);
        EXPECT_EQ(received[1], path[1]);
        expectOwnEntry(path[2], *link);
    }
    EXPECT_EQ(2u, mesh.statistics.messagesSent() - sentBefore);
}

struct StoppedCase
{
    const char* name;
    json body;
    char level;
    // "@" stands for the receiving link's id.
    const char* line;
};

void PrintTo(const StoppedCase& c, std::ostream* os)
{
    *os << c.name;
}

class StoppedChecks : public ::testing::TestWithParam<StoppedCase>
{
};

TEST_P(StoppedChecks, GoNoFurtherAndDropNoLink)
{
    const StoppedCase& c = GetParam();
    PeerMeshHarness mesh("B");
    mesh.prepare();
    RefPtr<PeerTestLink> a = mesh.linkInbound("A");
    RefPtr<PeerTestLink> other = mesh.linkInbound("C");
    RecordingLogger log;

    mesh.peers->checkForLoop(a->getId(), *check(mesh, c.body));

    // The link's id is known only at run time, so it is filled in here. Rows without a marker skip
    // the replacement, because replace() at npos would throw.
    std::string line = c.line;
    const size_t at = line.find('@');
    if (at != std::string::npos)
        line.replace(at, 1, std::to_string(a->getId()));
    EXPECT_EQ(1, log.count(c.level, line)) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(checksSent(*other).empty());
    // A found loop is only reported: every link stays up.
    for (const char* id : {"A", "C"})
    {
        ASSERT_NE(nullptr, mesh.peers->findTracker(id));
        EXPECT_EQ(State::pcsLinkedInbound, mesh.peers->findTracker(id)->state) << id;
    }
    EXPECT_EQ(0, a->stops + other->stops);
    EXPECT_EQ(0, a->shutdowns + other->shutdowns);
}

// The two refusals differ in level as well: a path that is absent or not an array is logged at D,
// an entry that cannot be read at E.
const char* const kFailed = "onPeerLoopDetectionCheck failed to process message";
const char* const kNoPath = "onPeerLoopDetectionCheck did not receive a path array";

// The first two rows pin how the path is read. Entry "b" matches server "B", so ids compare
// without regard to case, and a match ends the walk before the later entry {"i": 5} could turn the
// result into kFailed. The logged connection, peer and time are those of the matching entry (9, Y,
// 33), not of the last one. The final row shows that a good entry in front does not save the
// check. Row names become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, StoppedChecks,
    ::testing::Values(
        StoppedCase{"OwnIdInThePath",
                    {{"path", json::array({entry("X", 1, "A", 2), entry("b", 9, "Y", 33), entry("Y", 4, "A", 40)})}},
                    'F',
                    "onPeerLoopDetectionCheck path contains my id on connection @.  the message was sent via "
                    "connection 9 to peer Y at 33"},
        StoppedCase{"OwnIdBeforeAnUnreadableEntry",
                    {{"path", json::array({entry("B", 9, "Y", 33), json{{"i", 5}}})}},
                    'F',
                    "onPeerLoopDetectionCheck path contains my id on connection @.  the message was sent via "
                    "connection 9 to peer Y at 33"},
        StoppedCase{"NoPath", json::object(), 'D', kNoPath},
        StoppedCase{"PathIsAnObject", {{"path", json::object()}}, 'D', kNoPath},
        StoppedCase{"EntryIsNotAnObject", {{"path", json::array({5})}}, 'E', kFailed},
        StoppedCase{
            "NodeIsNotAText", {{"path", json::array({{{"i", 5}, {"c", 1}, {"p", "A"}, {"ts", 1}}})}}, 'E', kFailed},
        StoppedCase{"ConnectionIsNotANumber",
                    {{"path", json::array({{{"i", "X"}, {"c", "1"}, {"p", "A"}, {"ts", 1}}})}},
                    'E',
                    kFailed},
        StoppedCase{
            "FarEndIsNotAText", {{"path", json::array({{{"i", "X"}, {"c", 1}, {"p", 1}, {"ts", 1}}})}}, 'E', kFailed},
        StoppedCase{"TimestampMissing", {{"path", json::array({{{"i", "X"}, {"c", 1}, {"p", "A"}}})}}, 'E', kFailed},
        StoppedCase{"UnreadableEntryAfterAGoodOne",
                    {{"path", json::array({entry("X", 1, "A", 2), {{"i", "Y"}, {"c", true}, {"p", "A"}, {"ts", 3}}})}},
                    'E',
                    kFailed}),
    [](const ::testing::TestParamInfo<StoppedCase>& info) { return info.param.name; });

TEST(PeerLoopChecks, AnOriginatedCheckGoesToEveryLinkedPeerUnlessDisabled)
{
    for (bool disabled : {false, true})
    {
        PeerMeshHarness mesh("B");
        mesh.configuration.disableLoopDetection = disabled;
        mesh.prepare();
        RefPtr<PeerTestLink> a = mesh.linkInbound("A");
        RefPtr<PeerTestLink> c = mesh.linkInbound("C");

        mesh.peers->sendLoopDetectionChecks();

        for (PeerTestLink* link : {a.get(), c.get()})
        {
            const std::vector<json> sent = checksSent(*link);
            // A mismatch leaves the whole test, so sent[0] below is reached only when a check
            // exists.
            ASSERT_EQ(disabled ? 0u : 1u, sent.size()) << link->getFarEndId();
            if (disabled)
                continue;
            // The check starts at this server, so its own entry is the first and sole one.
            ASSERT_EQ(1u, sent[0]["path"].size());
            expectOwnEntry(sent[0]["path"][0], *link);
        }
    }
}

TEST(PeerLoopChecks, DroppingALoopedLinkHandsItToTheOrdinaryLoss)
{
    PeerMeshHarness mesh("B");
    mesh.prepare();
    // Configured as "a" while the peer answers as "A"; the lookups by "A" below still find the
    // tracker.
    mesh.configure({mesh.peer("a")});
    ASSERT_EQ(1u, mesh.factory.made.size());
    RefPtr<PeerTestLink> outbound = mesh.factory.made[0];
    // The outbound link is brought up by hand in this order: dial, connection established, hello
    // answered. The tracker must read pcsLinkedOutbound after the last step.
    mesh.peers->connectOutboundPeersWhenDue(kFarFuture);
    mesh.peers->onOutboundPeerConnectionEstablished(outbound->getId());
    mesh.peers->onPeerHelloResponse(outbound->getId(), 0, "A", "server A", "example",
                                    mesh.streams.domains().getOwnDomain());
    ASSERT_EQ(State::pcsLinkedOutbound, mesh.peers->findTracker("A")->state);
    RefPtr<PeerTestLink> inbound = mesh.linkInbound("C");
    RefPtr<PeerTestLink> client = mesh.acceptInbound("D");
    RecordingLogger log;

    // Our own link: it leaves the table and is dialled again after a back-off.
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    mesh.peers->dropLoopedLink(outbound->getId());
    EXPECT_EQ(
        1, log.count('W', "dropping connection " + std::to_string(outbound->getId()) + " because of a detected loop"));
    const PeerConnectionTracker* a = mesh.peers->findTracker("A");
    EXPECT_EQ(State::pcsNotLinked, a->state);
    EXPECT_FALSE(a->liveLink);
    EXPECT_FALSE(mesh.links.find(outbound->getId()));
    EXPECT_FALSE(outbound->running);
    // now was read before the drop and the bound is strict, so a link due again at that very
    // moment fails here.
    EXPECT_GT(outbound->getNextDialTime(), now);

    // The peer's link: its loss is reported as its transport would.
    mesh.peers->dropLoopedLink(inbound->getId());
    const PeerConnectionTracker* c = mesh.peers->findTracker("C");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(State::pcsNotLinked, c->state);
    EXPECT_FALSE(c->liveLink);
    EXPECT_FALSE(inbound->running);
    EXPECT_EQ(1, mesh.owner.eventCount("inboundLost", inbound->getId()));

    // A link no tracker carries, and one that is gone.
    log.clear();
    mesh.peers->dropLoopedLink(client->getId());
    // The link is in the table but never said hello, so the call leaves it running and logs
    // nothing. An id missing from the table is logged as an error instead.
    EXPECT_TRUE(client->running);
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    mesh.peers->dropLoopedLink(client->getId() + 100);
    EXPECT_EQ(1, log.count('E', "loop detected but no connection object found!"));
}

} // namespace
