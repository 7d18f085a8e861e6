// Two real daemons linked to each other time their round trips every
// interval and act on the thresholds: a log line and a command for every
// answer.

#include "PeerRoundtripMesh.h"

namespace
{

using namespace PeerRoundtripMesh;

constexpr int kInfoLevel = 3;

// The status report's entry for peer id once it shows a measured round trip
// (a rating of 1 to 100; 0 until the first answer); null when none came.
nlohmann::json measuredPeerEntry(const std::string& reportPath, const std::string& id)
{
    for (int waited = 0; waited < kMeshWaitMs; waited += kProbeEveryMs)
    {
        const nlohmann::json report = nlohmann::json::parse(fileText(reportPath), nullptr, false);
        const nlohmann::json* list = nullptr;
        if (report.is_object() && report.contains("links") && report["links"].contains("peers") &&
            report["links"]["peers"].contains("list"))
            list = &report["links"]["peers"]["list"];
        for (size_t i = 0; list != nullptr && i < list->size(); ++i)
        {
            const nlohmann::json& peer = (*list)[i];
            if (peer.value("id", std::string()) == id && peer.value("rtRating", 0u) != 0)
                return peer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeEveryMs));
    }
    return nullptr;
}

TEST_F(PeerPair, LinkedServersTimeEachOtherEveryInterval)
{
    pair("RT-A", "RT-B");
    TestCerts::TempFile commandsA(""), commandsB(""), reportA("");
    nlohmann::json settingsA = timing(1, "echo ${peer} ${ms} >> " + commandsA.path());
    settingsA["statusReport"] = {{"enabled", true},
                                 {"fileName", reportA.path()},
                                 {"intervalSecs", 1},
                                 {"includeLinks", true},
                                 {"includePeerLinkDetails", true}};
    start(*a, settingsA, kInfoLevel);
    start(*b, timing(1, "echo ${peer} ${ms} >> " + commandsB.path()), kInfoLevel);

    // Two answers each way: the round trips go on every interval.
    EXPECT_TRUE(waitForLines(outA.path(), {b->id + " : rtMs of ", " info level report"}, 2)) << fileText(outA.path());
    EXPECT_TRUE(waitForLines(outB.path(), {a->id + " : rtMs of ", " info level report"}, 2)) << fileText(outB.path());
    // Each answer's command got the far end's id and the milliseconds.
    EXPECT_TRUE(waitForLines(commandsA.path(), {b->id + " "}, 2)) << fileText(commandsA.path());
    EXPECT_TRUE(waitForLines(commandsB.path(), {a->id + " "}, 2)) << fileText(commandsB.path());
    // What the link measured shows in the status report.
    const nlohmann::json peer = measuredPeerEntry(reportA.path(), b->id);
    ASSERT_TRUE(peer.is_object()) << fileText(reportA.path());
    EXPECT_TRUE(peer.contains("rtMs"));
    EXPECT_TRUE(peer.contains("procMs"));
}

} // namespace
