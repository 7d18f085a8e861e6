/*
 * Runs ReportWriter on real files in a new temporary folder, with a live task queue and a lambda
 * that records uploads instead of sending them. Tests either call deliver() and look at the
 * results as soon as it returns, or call submit() and then wait for the queue to work through its
 * tasks. Shell commands leave marker files, so whether a command ran is read from the disk. Two
 * tests go below the writer: one uses writeReportFile() against a locked reader, the other
 * Utils::runCommand().
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/reports/ReportFile.h"
#include "server/reports/ReportWriter.h"
#include "shared/OstrelSemaphore.h"
#include "shared/RecordingLogger.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"

namespace
{

struct Upload
{
    std::string url;
    std::string body;
    std::string contentType;
    int32_t nextUpdateSecs;
};

class ReportWriterFixture : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/cv-reports-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        _configuration.statusReport.fileName = _dir + "/status.json";
        // The three times differ (7, 5 and 6), so a report that was handed another kind's time
        // shows up in nextUpdateSecs.
        _configuration.statusReport.intervalSecs = 7;
        _configuration.routeMap.fileName = _dir + "/routes.json";
        _configuration.routeMap.minRefreshSecs = 5;
        _configuration.linkGraph.fileName = _dir + "/links.gv";
        _configuration.linkGraph.minRefreshSecs = 6;
        _queue.setName("cmdAndReporting");
        _queue.setAcceptingTasks(true);
        _queue.start(0);
    }
    void TearDown() override
    {
        // The queue stops before the folder is removed, so that report writes do not meet a folder
        // that is being deleted.
        _queue.stop();
        std::string command = "rm -rf '" + _dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }

    std::string read(const std::string& path) { return Utils::readTextFile(path.c_str()); }
    bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string _dir;
    ConfigurationObjects::CorvaneServer _configuration;
    TaskExecutor _queue;
    std::mutex _uploadsLock;
    std::vector<Upload> _uploads;
    // Declared last, so it is destroyed first, while the configuration, the queue and the upload
    // list that it works with still exist. Tests change _configuration after this point and expect
    // the writer to follow.
    ReportWriter _writer{_configuration, _queue,
                         [this](const std::string& url, const std::string& body, const char* type, int32_t next)
                         {
                             // An upload may be reported from the queue's thread as well as from a
                             // test's own thread, hence the lock.
                             std::lock_guard<std::mutex> guard(_uploadsLock);
                             _uploads.push_back({url, body, type, next});
                         }};
};

TEST_F(ReportWriterFixture, EachReportGoesToItsFileUploadAndCommand)
{
    // Both trailing slashes must go before the report's path is added: "/base//" becomes
    // "/base/cv", not "/base///cv".
    _configuration.statusUpload.baseUrl = "http://127.0.0.1:9/base//";
    _configuration.statusUpload.apiKey = "s3cr3t-key";
    setenv("CV_REPORT_TEST_SECRET", "from-env", 1);
    const struct
    {
        ReportKind kind;
        // Pointers into the fixture's configuration, so that setting a command through the table
        // changes what the writer reads.
        std::string* fileName;
        std::string* runCmd;
        const char* url;
        const char* contentType;
        int32_t nextUpdateSecs;
    } cases[] = {
        {ReportKind::statusReport, &_configuration.statusReport.fileName, &_configuration.statusReport.runCmd,
         "http://127.0.0.1:9/base/cv", "application/json", 7},
        {ReportKind::routeMap, &_configuration.routeMap.fileName, &_configuration.routeMap.runCmd,
         "http://127.0.0.1:9/base/cv-routes", "application/json", 5},
        {ReportKind::linkGraph, &_configuration.linkGraph.fileName, &_configuration.linkGraph.runCmd,
         "http://127.0.0.1:9/base/cv-links", "text/vnd.graphviz", 6},
    };
    for (const auto& c : cases)
    {
        // A new recorder for each kind, so that the count of 1 below cannot come from an earlier
        // pass.
        RecordingLogger log;
        _uploads.clear();
        const std::string marker = *c.fileName + ".ran";
        *c.runCmd = "printf '%s %s' ${fn} $@{CV_REPORT_TEST_SECRET} > " + marker;
        ASSERT_TRUE(_writer.deliver(c.kind, "body\n"));
        EXPECT_EQ("body\n", read(*c.fileName));
        ASSERT_EQ(1u, _uploads.size());
        EXPECT_EQ(c.url, _uploads[0].url);
        EXPECT_EQ("body\n", _uploads[0].body);
        EXPECT_EQ(c.contentType, _uploads[0].contentType);
        EXPECT_EQ(c.nextUpdateSecs, _uploads[0].nextUpdateSecs);
        // Read without waiting, so deliver() must not return before the command has ended. For the
        // status report the marker holds the path of status.json, a space and "from-env": both the
        // ${fn} and the $@{...} reference were filled in.
        EXPECT_EQ(*c.fileName + " from-env", read(marker));
        // The log shows the command with the file name, its environment
        // references unexpanded, and never the key.
        EXPECT_EQ(1, log.count('D', "launching 'printf '%s %s' " + *c.fileName + " $@{CV_REPORT_TEST_SECRET} > " +
                                        marker + "'"));
        EXPECT_FALSE(log.mentions("from-env"));
        EXPECT_FALSE(log.mentions("s3cr3t"));
    }
    unsetenv("CV_REPORT_TEST_SECRET");
}

TEST_F(ReportWriterFixture, UnwritableFileLogsAndNeitherUploadsNorRuns)
{
    // With an upload address set, an empty upload list can be put down to the failed write and not
    // to missing configuration.
    _configuration.statusUpload.baseUrl = "http://127.0.0.1:9";
    const struct
    {
        ReportKind kind;
        std::string* fileName;
        std::string* runCmd;
        const char* line;
    } cases[] = {
        {ReportKind::statusReport, &_configuration.statusReport.fileName, &_configuration.statusReport.runCmd,
         "failed to write status report to '%s'"},
        {ReportKind::routeMap, &_configuration.routeMap.fileName, &_configuration.routeMap.runCmd,
         "failed to write route map to '%s'"},
        {ReportKind::linkGraph, &_configuration.linkGraph.fileName, &_configuration.linkGraph.runCmd,
         "failed to write link graph report to '%s'"},
    };
    for (const auto& c : cases)
    {
        RecordingLogger log;
        *c.fileName = _dir + "/missing/report";
        *c.runCmd = "touch " + _dir + "/ran";
        // The folder "missing" does not exist, so the file cannot be created. The failure must end
        // the delivery before its upload and command.
        EXPECT_FALSE(_writer.deliver(c.kind, "body"));
        char line[256];
        snprintf(line, sizeof(line), c.line, c.fileName->c_str());
        EXPECT_EQ(1, log.count('E', line));
        EXPECT_TRUE(_uploads.empty());
        EXPECT_FALSE(exists(_dir + "/ran"));
    }
}

TEST_F(ReportWriterFixture, ReaderHoldingASharedLockSeesTheOldTextWhole)
{
    const std::string path = _configuration.statusReport.fileName;
    ASSERT_TRUE(writeReportFile(path, "old text"));
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // flock() locks belong to the open file and not to the process, so this one also holds back a
    // writer thread that opens the same path itself.
    ASSERT_EQ(0, flock(reader, LOCK_SH));

    std::atomic<bool> done{false};
    std::thread writer(
        [&]()
        {
            writeReportFile(path, "new text, longer");
            done.store(true);
        });
    // While the reader holds its lock the writer may open the file but must
    // neither truncate nor write it.
    for (int i = 0; i < 20 && !done.load(); ++i)
    {
        char buffer[64] = {};
        // Eight bytes is the length of "old text". A truncated file would give 0 and the new text
        // 16, so either kind of early change fails here.
        ASSERT_EQ(8, pread(reader, buffer, sizeof(buffer), 0));
        EXPECT_EQ("old text", std::string(buffer));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(done.load());
    // The lock has to go before the join, because the writer waits for it and the join would
    // otherwise not return.
    flock(reader, LOCK_UN);
    close(reader);
    writer.join();
    EXPECT_EQ("new text, longer", read(path));
    // Shorter text leaves nothing of the longer one behind.
    ASSERT_TRUE(writeReportFile(path, "short"));
    EXPECT_EQ("short", read(path));
}

TEST_F(ReportWriterFixture, AtMostOneWritePendingPerReport)
{
    OstrelSemaphore release;
    // Keeps the queue busy, so that the submits below pile up instead of being written one by one.
    _queue.submit("block", [&release]() { release.wait(); });
    std::atomic<int> statusBuilds{0};
    std::atomic<int> routeBuilds{0};
    for (int i = 1; i <= 3; ++i)
    {
        // Submits a function and not a text. While a write is pending, a later submit replaces the
        // function, so 1 and 2 are not built and the file gets "status 3".
        _writer.submit(ReportKind::statusReport,
                       [&statusBuilds, i]()
                       {
                           ++statusBuilds;
                           return "status " + std::to_string(i);
                       });
    }
    _writer.submit(ReportKind::routeMap,
                   [&routeBuilds]()
                   {
                       ++routeBuilds;
                       return std::string("routes");
                   });
    // The blocking task is running or queued; beside it one task per report.
    EXPECT_LE(_queue.queuedTaskCount(), 3u);
    // The flush task is queued behind the report writes, so once it has run, their files and
    // counters can be checked.
    release.notify();
    _queue.submitAndWait("flush", []() {});
    EXPECT_EQ(1, statusBuilds.load());
    EXPECT_EQ(1, routeBuilds.load());
    EXPECT_EQ("status 3", read(_configuration.statusReport.fileName));
    EXPECT_EQ("routes", read(_configuration.routeMap.fileName));

    // Once written, the next submit queues again.
    _writer.submit(ReportKind::statusReport, []() { return std::string("status 4"); });
    _queue.submitAndWait("flush", []() {});
    EXPECT_EQ("status 4", read(_configuration.statusReport.fileName));
}

TEST_F(ReportWriterFixture, StopCutsARunningCommandShort)
{
    const std::string started = _dir + "/started";
    // The marker is made before the sleep, so its presence proves that the command is running when
    // stop() is called.
    _configuration.statusReport.runCmd = "touch " + started + "; sleep 30";
    std::atomic<bool> done{false};
    std::thread delivery(
        [&]()
        {
            _writer.deliver(ReportKind::statusReport, "x");
            done.store(true);
        });
    // Waits up to 1000 times 10 ms, about 10 s, for the shell to start.
    for (int i = 0; i < 1000 && !exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(started));
    const auto stopAt = std::chrono::steady_clock::now();
    _writer.stop();
    delivery.join();
    // Well inside the command's own 15 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));

    // After stop no command starts; a restart runs them again.
    _configuration.statusReport.runCmd = "touch " + _dir + "/again";
    // Runs on the test's thread and returns after the delivery, so the missing marker needs no
    // waiting time.
    _writer.deliver(ReportKind::statusReport, "x");
    EXPECT_FALSE(exists(_dir + "/again"));
    _writer.reset();
    _writer.deliver(ReportKind::statusReport, "x");
    EXPECT_TRUE(exists(_dir + "/again"));
}

TEST(ReportCommand, InheritsNoDescriptorAndReadsNothing)
{
    // A descriptor without close-on-exec, as a careless open would leave it.
    const int leaked = open("/dev/null", O_RDONLY);
    // Above 2, so the number cannot be mistaken for one of the standard streams in the listing.
    ASSERT_GT(leaked, 2);
    // cat ends at once when standard input is empty. With an inherited terminal or pipe it could
    // block, and "end" would be missing when the 5000 ms run out.
    const std::string output =
        Utils::runCommand(globalLogger, "test", "ls /proc/self/fd | sort -n | tr '\\n' ' '; cat; echo end", 5000);
    close(leaked);
    // 0, 1, 2 and the descriptor ls reads its directory with.
    EXPECT_EQ("0 1 2 3 end\n", output);
}

} // namespace
