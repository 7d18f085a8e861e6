/*
 * Calls Reports with chosen clock values, so that refresh times are tested without waiting, and
 * flushes the reporting queue before reading a file back. The stream export takes a longer way,
 * from a timer on an event loop to a collection on "cvMainQ" and then to a numbered file, so its
 * tests poll for the result. Tests that start the loop join it before Reports::stop() and free its
 * bases after that. The last test runs a complete server and finds real connections in its status
 * report.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "server/Corvane.h"
#include "server/CorvaneTestAccess.h"
#include "server/DaemonProcess.h"
#include "server/QueueGate.h"
#include "server/RecordingLink.h"
#include "server/StreamsHarness.h"
#include "server/reports/HttpCollector.h"
#include "server/reports/Reports.h"
#include "server/reports/StatusReportPoster.h"
#include "shared/FreePorts.h"
#include "shared/RecordingLogger.h"
#include "shared/Utils.h"

namespace
{

// Uses the same leaf and client token each time, so that registrations in a test differ by their
// stream and link.
RegisterStreamRequest request(const std::string& streamId)
{
    RegisterStreamRequest r;
    r.leafId = "leaf-1";
    r.streamId = streamId;
    r.clientToken = 0x0102;
    return r;
}

// Reports over a harness whose caller plays "cvMainQ"; "cmdAndReporting"
// runs, and so does "cvMainQ" for the exports' collection.
class ReportsFixture : public testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/cv-reports-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        // The same object that _reports was built with, so settings made here and later in the
        // tests reach it.
        ConfigurationObjects::CorvaneServer& configuration = _server.configuration;
        configuration.id = "CV1";
        configuration.name = "relay";
        configuration.routeMap.enabled = true;
        configuration.routeMap.fileName = _dir + "/routes.json";
        configuration.routeMap.minRefreshSecs = 1;
        configuration.linkGraph.enabled = true;
        configuration.linkGraph.fileName = _dir + "/links.gv";
        configuration.linkGraph.minRefreshSecs = 1;
        // Without the enclosure and the styling the file holds just its edge lines, and a test can
        // compare the whole text.
        configuration.linkGraph.includeDigraphEnclosure = false;
        configuration.linkGraph.includeClients = true;
        configuration.linkGraph.coreCvStyling.clear();
        configuration.statusReport.enabled = true;
        configuration.statusReport.fileName = _dir + "/status.json";
        configuration.statusReport.intervalSecs = 60;
        configuration.streamStatsExport.enabled = true;
        configuration.streamStatsExport.fileName = _dir + "/s-${file_num}.csv";
        configuration.streamStatsExport.format = ConfigurationObjects::streamStatsCsv;
        ASSERT_TRUE(_server.streams.prepare());
        // As the server does: the export timer is armed from the test's thread.
        evthread_use_pthreads();
        _server.reports.reset();
        _reporting.setName("cmdAndReporting");
        _reporting.setAcceptingTasks(true);
        _reporting.start(0);
        // A fixed instance id lets the status test compare the value. The start time is the real
        // clock, unlike the times passed to the producers.
        _reports.setProcessIdentity("ABCDEF", Utils::systemNowMs());
    }
    void TearDown() override
    {
        // Both queues stop before the folder goes, so that work still queued does not write into
        // it.
        _reporting.stop();
        _server.mainQueue.stop();
        const std::string command = "rm -rf '" + _dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }

    // The producers leave the writing to the reporting queue. An empty task waits its turn behind
    // those writes, so their files are complete when this returns.
    void flush()
    {
        _reporting.submitAndWait("flush", []() {});
    }
    std::string read(const std::string& name) { return Utils::readTextFile((_dir + "/" + name).c_str()); }
    bool exists(const std::string& name) { return access((_dir + "/" + name).c_str(), F_OK) == 0; }
    RefPtr<RecordingLink> link(uint64_t id)
    {
        // adopt() takes over the reference that comes with new instead of adding one. The caller
        // keeps the returned pointer and the link with it.
        RefPtr<RecordingLink> l = RefPtr<RecordingLink>::adopt(new RecordingLink(id, &_server.owner, ctClient));
        _server.add(l.get());
        return l;
    }
    // Called just by tests that need the collection to run. From then on registrations go through
    // this queue, as the test's thread must no longer play its part.
    void startMainQueue()
    {
        _server.mainQueue.setName("cvMainQ");
        _server.mainQueue.allocateCountSlots(5);
        _server.mainQueue.setAcceptingTasks(true);
        _server.mainQueue.start(0);
    }

    std::string _dir;
    StreamsHarness _server;
    TaskExecutor _reporting;
    // Declared after the harness and the reporting queue, so it is destroyed before the objects it
    // was given. The last argument supplies a default-built peer snapshot.
    Reports _reports{_server.configuration,      "9.9",
                     _server.statistics,         _server.links,
                     _server.streams.registry(), _server.reports,
                     _server.mainQueue,          _reporting,
                     _server.bufferPool,         _server.processMonitor,
                     _server.eventBases,         []() { return PeerSnapshot(); }};
};

TEST_F(ReportsFixture, RegistrationUnregistrationAndClosingMarkBothReportsChanged)
{
    RefPtr<RecordingLink> client = link(_server.links.nextId());
    // The order matters: unregistering needs the first registration, and closing needs the second,
    // as a client without a stream would not put the route map to the test.
    const struct
    {
        const char* step;
        std::function<void()> change;
    } steps[] = {
        {"register", [&]() { _server.streams.registerStream(client->getId(), 1, request("GROUP")); }},
        {"unregister", [&]() { _server.streams.unregisterStream(client->getId(), 2, client->getFirstClientToken()); }},
        {"register again", [&]() { _server.streams.registerStream(client->getId(), 3, request("GROUP")); }},
        {"close", [&]() { _server.clientLinks.dropClosedLink(client->getId()); }},
    };
    for (const auto& s : steps)
    {
        // Recording both reports as produced clears their marks. Otherwise a mark left by the step
        // before would let the next one pass.
        _server.reports.routeMapProduced(1);
        _server.reports.linkGraphProduced(1);
        s.change();
        EXPECT_TRUE(_server.reports.routeMapDirty()) << s.step;
        EXPECT_TRUE(_server.reports.linkGraphDirty()) << s.step;
    }
}

TEST_F(ReportsFixture, FileOnlyRouteMapFollowsRegistrationsAfterItsRefreshTime)
{
    // This first call sets the time from which the refresh is counted. No stream is registered
    // yet, so no "routeMap" member is expected.
    _reports.produceRouteMapIfNeeded(100000);
    flush();
    EXPECT_EQ(std::string::npos, read("routes.json").find("routeMap"));

    RefPtr<RecordingLink> client = link(_server.links.nextId());
    _server.streams.registerStream(client->getId(), 1, request("GROUP-A"));
    // Sooner than one second: the change waits.
    _reports.produceRouteMapIfNeeded(100500);
    flush();
    EXPECT_EQ(std::string::npos, read("routes.json").find("routeMap"));
    // 101000 - 100000 is 1000 ms, exactly the refresh time, which is enough. The earlier call came
    // after 500 ms, and its change was kept and not lost.
    _reports.produceRouteMapIfNeeded(101000);
    flush();
    const nlohmann::json map = nlohmann::json::parse(read("routes.json"));
    ASSERT_EQ(1u, map["routeMap"].size());
    EXPECT_EQ("GROUP-A", map["routeMap"][0]["id"]);
    EXPECT_EQ(1, map["routeMap"][0]["clients"]);
    EXPECT_EQ("9.9", map["version"]);
}

TEST_F(ReportsFixture, LinkGraphShowsOnlyClientsThatAreUp)
{
    RefPtr<RecordingLink> up = link(_server.links.nextId());
    RefPtr<RecordingLink> handshaking = link(_server.links.nextId());
    // The second link is left as it was created, so it stands for a client that has not come up.
    up->setLinkUp(true);
    _reports.produceLinkGraphIfNeeded(100000);
    flush();
    // One line for the client that is up. Comparing the whole text also proves that the other one
    // added nothing.
    EXPECT_EQ("\"\"->\"CV1\"\n", read("links.gv"));
}

TEST_F(ReportsFixture, StatusReportComesFirstThenOncePerInterval)
{
    _server.statistics.countHealthCheck();
    // The first call writes at once, without waiting for an interval to pass.
    _reports.produceStatusReportIfNeeded(100000);
    flush();
    nlohmann::json report = nlohmann::json::parse(read("status.json"));
    EXPECT_EQ(1, report["healthChecks"]["count"]);
    EXPECT_EQ("ABCDEF", report["instanceId"]);
    EXPECT_EQ("9.9", report["version"]);
    // The report's times are in seconds, so the 60 is intervalSecs unchanged.
    EXPECT_EQ(report["ts"].get<uint64_t>() + 60, report["tsNext"].get<uint64_t>());

    _server.statistics.countHealthCheck();
    // 159999 - 100000 is 59999 ms, one short of the interval. The file still shows 1, although a
    // second check has been counted by now.
    _reports.produceStatusReportIfNeeded(159999);
    flush();
    EXPECT_EQ(1, nlohmann::json::parse(read("status.json"))["healthChecks"]["count"]);
    _reports.produceStatusReportIfNeeded(160000);
    flush();
    report = nlohmann::json::parse(read("status.json"));
    EXPECT_EQ(2, report["healthChecks"]["count"]);
    // From the start (0) to 100 s one check, alpha 2/101; then one more in
    // 60 s, alpha 2/61. Rounded up to three decimals.
    const double first = 2.0 / 101.0;
    // Worked out, 2/61 is about 0.03279 and the older share is 0.01980 * 59/61, about 0.01915.
    // Together that is 0.05194, which is rounded up to 0.052.
    const double second = 2.0 / 61.0 + first * (1.0 - 2.0 / 61.0);
    EXPECT_DOUBLE_EQ(std::ceil(second * 1000) / 1000, report["healthChecks"]["rateEma"].get<double>());
}

TEST_F(ReportsFixture, StreamStatsFilesAreNumberedAndWrittenOnlyWithRoutes)
{
    startMainQueue();
    _server.eventBases.start(1);
    _reports.start();
    // True does not mean that a file was written: there are no routes yet, and the collection
    // still counts as accepted.
    ASSERT_TRUE(_reports.exportStreamStats());

    RefPtr<RecordingLink> client = link(_server.links.nextId());
    // "cvMainQ" is running now, so the registration is made on it and waited for, to have the
    // route in place before the next export.
    _server.mainQueue.submitAndWait("register",
                                    [&]() { _server.streams.registerStream(client->getId(), 1, request("A\"B")); });
    ASSERT_TRUE(_reports.exportStreamStats());
    ASSERT_TRUE(_reports.exportStreamStats());
    // The export without routes wrote no file: the first with one is 1.
    ASSERT_TRUE(eventually([&]() { return exists("s-000002.csv"); }));
    // A quote inside a CSV field is doubled and the field is put in quotes, so the id A"B appears
    // as "A""B".
    EXPECT_NE(std::string::npos, read("s-000001.csv").find(",\"A\"\"B\",0,0,0,0\n"));
    EXPECT_FALSE(exists("s-000003.csv"));

    // Stopping: nothing is written any more.
    _reports.beginStop();
    EXPECT_FALSE(_reports.exportStreamStats());
    // Lets a collection that is still queued on "cvMainQ" finish before the loop that takes its
    // answer is joined.
    _server.mainQueue.submitAndWait("barrier", []() {});
    _server.eventBases.exitAndJoin();
    _reports.stop();
    // The bases are freed last, after the loop's thread has ended and Reports has stopped using
    // them.
    _server.eventBases.freeBases();
    EXPECT_FALSE(exists("s-000003.csv"));
}

// The export never holds up its loop: while "cvMainQ" is busy the loop goes
// on serving everything else on it, and the export is made once the
// counters come back.
TEST_F(ReportsFixture, StreamStatsExportLeavesItsLoopServingWhileTheMainQueueIsHeld)
{
    // Set before start(), which arms the timer with it.
    _server.configuration.streamStatsExport.intervalSecs = 1;
    startMainQueue();
    RefPtr<RecordingLink> client = link(_server.links.nextId());
    // Has to come before the gate is closed, because this call would otherwise wait behind it and
    // block the test.
    _server.mainQueue.submitAndWait("register",
                                    [&]() { _server.streams.registerStream(client->getId(), 1, request("GROUP")); });
    _server.eventBases.start(1);

    QueueGate gate;
    ASSERT_TRUE(gate.hold(_server.mainQueue));

    _reports.start();
    // The timer fired and its collection waits behind the gate.
    ASSERT_TRUE(eventually([&]() { return _server.mainQueue.queuedTaskCount() >= 1; }));
    std::promise<void> served;
    // There is one loop, so this is the one that the export timer runs on.
    event_base* loop = _server.eventBases.baseAt(0);
    const timeval now = {0, 0};
    // The C callback cannot capture, so the promise is passed as a plain pointer. With a zero
    // timeout the loop runs it on its next round.
    ASSERT_EQ(0, event_base_once(
                     loop, -1, EV_TIMEOUT,
                     [](evutil_socket_t, short, void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &served,
                     &now));
    // The gate is still closed here. A loop that waited for the counters would not reach this
    // event, and the wait would run out after 20 s.
    EXPECT_EQ(std::future_status::ready, served.get_future().wait_for(std::chrono::seconds(20)))
        << "the loop serves other events";
    // The collection is still held, so there are no counters to write.
    EXPECT_FALSE(exists("s-000001.csv"));

    gate.open();
    EXPECT_TRUE(eventually([&]() { return exists("s-000001.csv"); }));
    EXPECT_NE(std::string::npos, read("s-000001.csv").find(",\"GROUP\",0,0,0,0\n"));
    // The timer is armed again once the answer is in.
    EXPECT_TRUE(eventually([&]() { return exists("s-000002.csv"); }));

    // New exports are refused first. Then the queue is drained and the loop joined, so that no
    // answer arrives after stop().
    _reports.beginStop();
    _server.mainQueue.submitAndWait("barrier", []() {});
    _server.eventBases.exitAndJoin();
    _reports.stop();
    _server.eventBases.freeBases();
}

TEST_F(ReportsFixture, RefusedCollectionExportsNothing)
{
    // "cvMainQ" does not run: the collection is refused.
    HttpCollector collector;
    _server.configuration.statusUpload.baseUrl = collector.baseUrl();
    RefPtr<RecordingLink> client = link(_server.links.nextId());
    // Called directly, as "cvMainQ" is not running. With a route in place the missing file can be
    // put down to the refusal and not to an empty export.
    _server.streams.registerStream(client->getId(), 1, request("GROUP"));
    _server.eventBases.start(1);
    _reports.start();
    _reports.exportStreamStats();
    _server.eventBases.exitAndJoin();
    _reports.stop();
    _server.eventBases.freeBases();
    EXPECT_FALSE(exists("s-000001.csv"));
    // A passing run waits the full 300 ms, to give an unwanted upload time to arrive.
    EXPECT_FALSE(collector.waitForRequests(1, 300));
}

TEST_F(ReportsFixture, KeyForAnHttpUrlWarnsOnceAtStart)
{
    const struct
    {
        const char* baseUrl;
        const char* key;
        int warnings;
    } cases[] = {
        {"http://collector.example", "key", 1},
        {"https://collector.example", "key", 0},
        {"http://collector.example", "", 0},
    };
    // One loop serves the three starts below, and it is joined once after the loop over the cases.
    _server.eventBases.start(1);
    for (const auto& c : cases)
    {
        // A new recorder for each case, so that the warning of the first does not count towards
        // the next.
        RecordingLogger log;
        _server.configuration.statusUpload.baseUrl = c.baseUrl;
        _server.configuration.statusUpload.apiKey = c.key;
        _reports.start();
        EXPECT_EQ(c.warnings,
                  log.count('W', "statusUpload.apiKey is sent in clear text to an http:// baseUrl; use https://"))
            << c.baseUrl;
        EXPECT_FALSE(log.mentions("key\""));
    }
    _server.eventBases.exitAndJoin();
    _reports.stop();
    _server.eventBases.freeBases();
}

TEST(ServerReports, ThreeHealthCheckConnectsCountedInTheStatusReport)
{
    char pattern[] = "/tmp/cv-reports-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string path = std::string(pattern) + "/status.json";
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    // Without this a busy machine could have its connections turned away and the count would not
    // reach 3.
    configuration.limits.denyNewConnectionCpuThreshold = DaemonProcess::kNoCpuLimit;
    configuration.statusReport.enabled = true;
    configuration.statusReport.fileName = path;
    configuration.statusReport.intervalSecs = 1;
    const int port = FreePorts::freeTcpPort();
    configuration.externalHealthCheckResponder.listenPort = port;
    configuration.externalHealthCheckResponder.immediateClose = true;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 3; ++i)
    {
        int fd = -1;
        // Tries again until one connection succeeds and then stops, so a round adds one check to
        // the count, even if the listener needs a moment at first.
        ASSERT_TRUE(eventually(
            [&]()
            {
                fd = DaemonProcess::connectLoopback(port);
                return fd >= 0;
            }));
        close(fd);
    }
    EXPECT_TRUE(eventually(
        [&]()
        {
            const std::string text = Utils::readTextFile(path.c_str());
            // The comma after the 3 ends the number, so a count of 30 would not match.
            return text.find("\"healthChecks\":{\"count\":3,") != std::string::npos;
        }));
    // Stopped before the folder is removed, as the server writes its report there each second.
    server.stop();
    const std::string command = "rm -rf '" + std::string(pattern) + "'";
    ASSERT_EQ(0, system(command.c_str()));
}

} // namespace
