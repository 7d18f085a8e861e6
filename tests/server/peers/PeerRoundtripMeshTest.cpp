// Two real daemons linked to each other time their round trips every
// interval and act on the thresholds: a log line and a command for every
// answer.

#include "PeerRoundtripMesh.h"

namespace
{

using namespace PeerRoundtripMesh;

constexpr int kInfoLevel = 3;

TEST_F(PeerMesh, LinkedServersTimeEachOtherEveryInterval)
{
    _nodes.reserve(2);
    MeshNode& a = node("RT-A", false);
    MeshNode& b = node("RT-B", false);
    TestCerts::TempFile outA(""), outB(""), commandsA(""), commandsB("");
    a.outputPath = outA.path();
    b.outputPath = outB.path();
    writePeering(a, {&b});
    writePeering(b, {&a});
    start(a, timing(1, "echo ${peer} ${ms} >> " + commandsA.path()), kInfoLevel);
    start(b, timing(1, "echo ${peer} ${ms} >> " + commandsB.path()), kInfoLevel);

    // Two answers each way: the round trips go on every interval.
    EXPECT_TRUE(waitForLines(outA.path(), {b.id + " : rtMs of ", " info level report"}, 2)) << fileText(outA.path());
    EXPECT_TRUE(waitForLines(outB.path(), {a.id + " : rtMs of ", " info level report"}, 2)) << fileText(outB.path());
    // Each answer's command got the far end's id and the milliseconds.
    EXPECT_TRUE(waitForLines(commandsA.path(), {b.id + " "}, 2)) << fileText(commandsA.path());
    EXPECT_TRUE(waitForLines(commandsB.path(), {a.id + " "}, 2)) << fileText(commandsB.path());
}

} // namespace
