// Peering documents from a file or a command, and the check signal that
// asks for a look at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/peers/PeeringText.h"
#include "server/peers/PeeringWatcher.h"
#include "shared/TestCertsHelpers.h"

namespace
{

// An upper bound, not a delay: the wait ends as soon as the document is applied, and the length
// leaves room for a slow machine running the command.
constexpr int kWaitMs = 20000;

// Collects what the watcher applies, on the watcher's thread.
struct Applied
{
    void add(const ConfigurationObjects::PeeringConfiguration& peering, uint64_t generation)
    {
        std::lock_guard<std::mutex> guard(lock);
        // Keeps the number of peers in each document, not the peers, which is enough to tell the
        // two test documents apart.
        peers.push_back(peering.peers.size());
        generations.push_back(generation);
        changed.notify_all();
    }
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        // The condition is tested before sleeping and after each wake-up, so a document applied
        // before the call is not missed. Returns false when the time runs out.
        return changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return peers.size() >= count; });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<size_t> peers;
    std::vector<uint64_t> generations;
};

void write(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename. The rename swaps the file in one step, and a look sees either the old document or
    // the new one, never half of one.
    std::ofstream(path + ".next") << text;
    ASSERT_EQ(std::rename((path + ".next").c_str(), path.c_str()), 0);
}

const char* kOnePeer = R"({"peers":[{"id":"p","host":{"address":"127.0.0.1","port":7443}}]})";
const char* kTwoPeers =
    R"({"peers":[{"id":"p","host":{"address":"h","port":1}},{"id":"q","host":{"address":"h","port":2}}]})";

// Where the document comes from; the same test runs once for each source.
struct Mode
{
    const char* name;
    bool command;
};

class Watcher : public ::testing::TestWithParam<Mode>
{
};

// Interval 0: the watcher looks once, then only when signalled.
TEST_P(Watcher, TheCheckSignalLooksAgainAtOnce)
{
    TestCerts::TempFile file(kOnePeer);
    ConfigurationObjects::CorvaneServer configuration;
    configuration.peeringConfigurationFileCheckSecs = 0;
    if (GetParam().command)
        configuration.peeringConfigurationFileCommand = "cat '" + file.path() + "'";
    else
        configuration.peeringConfigurationFileName = file.path();
    PeeringText text;
    Applied applied;
    PeeringWatcher watcher(configuration, text,
                           [&](const ConfigurationObjects::PeeringConfiguration& peering, uint64_t generation)
                           { applied.add(peering, generation); });
    watcher.start();
    // The first document must be in before the file is replaced. Otherwise the first look could
    // already read the second text, and the sizes would not be 1 and then 2.
    ASSERT_TRUE(applied.waitFor(1));

    write(file.path(), kTwoPeers);
    // Follows the rename, since with interval 0 nothing else would make the watcher look again.
    watcher.onCheckSignal();
    ASSERT_TRUE(applied.waitFor(2));
    watcher.stop();

    std::lock_guard<std::mutex> guard(applied.lock);
    EXPECT_EQ(applied.peers, (std::vector<size_t>{1, 2}));
    // Generations rise with each document read, which is what lets an older one be recognised when
    // it is applied late.
    EXPECT_LT(applied.generations[0], applied.generations[1]);
}

INSTANTIATE_TEST_SUITE_P(Table, Watcher, ::testing::Values(Mode{"File", false}, Mode{"Command", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

// The signal comes on a thread of its own, at any time: once stop has
// returned, no document it read is applied.
TEST(PeeringWatcher, NoSignalAppliesADocumentOnceStopReturned)
{
    TestCerts::TempFile file(kOnePeer);
    ConfigurationObjects::CorvaneServer configuration;
    configuration.peeringConfigurationFileCheckSecs = 0;
    configuration.peeringConfigurationFileName = file.path();
    PeeringText text;
    std::atomic<bool> stopped{false};
    std::atomic<int> appliedAfterStop{0};
    std::atomic<int> looks{0};
    PeeringWatcher watcher(configuration, text,
                           [&](const ConfigurationObjects::PeeringConfiguration&, uint64_t)
                           {
                               // The flag is set only after stop has returned, so an application
                               // that overlaps the stop is allowed and just the later ones are
                               // counted.
                               if (stopped)
                                   ++appliedAfterStop;
                           });
    watcher.start();
    std::atomic<bool> done{false};
    std::thread signals(
        [&]()
        {
            // Each look reads a new document, so that each is applied.
            for (int i = 0; !done && i < 100000; ++i)
            {
                text.forget();
                watcher.onCheckSignal();
                ++looks;
            }
        });
    // Lets at least 20 looks go by, so that the stop falls into a running stream of signals. The
    // bound on the loop keeps a stuck watcher from hanging the test.
    for (int i = 0; looks < 20 && i < 100000000; ++i)
        std::this_thread::yield();
    // The signals are still running here on purpose. The flag goes up before they are told to end,
    // and the join comes before the watcher and the text they use go out of scope.
    watcher.stop();
    stopped = true;
    done = true;
    signals.join();
    EXPECT_EQ(0, appliedAfterStop.load());
}

TEST(PeeringWatcher, CommandOutputStartingWithZeroChangesNothing)
{
    ConfigurationObjects::CorvaneServer configuration;
    configuration.peeringConfigurationFileCheckSecs = 0;
    // Prints nothing, so the watcher's own look brings no document and the count moves only
    // through the direct calls below.
    configuration.peeringConfigurationFileCommand = "true";
    PeeringText text;
    std::atomic<int> applied{0};
    PeeringWatcher watcher(configuration, text,
                           [&](const ConfigurationObjects::PeeringConfiguration&, uint64_t) { ++applied; });
    watcher.start();
    // "0" alone would read as an empty document and drop every peer.
    watcher.processContentChange("0", 1);
    EXPECT_EQ(applied.load(), 0);
    // A real document without peers is applied, which shows that the count of 0 above came from
    // the content and not from a callback that never runs.
    watcher.processContentChange("{}", 2);
    EXPECT_EQ(applied.load(), 1);
    watcher.stop();
}

} // namespace
