/*
 * Runs a ContentWatcher against temporary files, a missing path and a shell command, and checks
 * the notices it delivers. The watcher's callback appends to a Collector under its mutex, and the
 * test body blocks in waitFor until enough notices have arrived or a timeout passes. The callback
 * holds a plain pointer to the Collector, so the tests declare the Collector before the watcher,
 * which is then destroyed first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ContentWatcher.h"

namespace
{

struct Notice
{
    ContentWatcher::NotificationType_t type;
    std::string data;
};

class Collector
{
  public:
    ContentWatcher::Callback callback()
    {
        return [this](ContentWatcher*, ContentWatcher::NotificationType_t type, void* user, const uint8_t* data,
                      uint64_t length)
        {
            EXPECT_EQ(this, user);
            std::lock_guard<std::mutex> guard(_lock);
            _notices.push_back({type, std::string(reinterpret_cast<const char*>(data), length)});
            _changed.notify_all();
        };
    }

    // Returns a copy of the whole list, whether the count was reached or the time ran out, so
    // callers must check the size themselves. A count of 0 is met at once and gives a snapshot. A
    // count one above the expected number, with a short timeout, shows that nothing more arrives.
    std::vector<Notice> waitFor(size_t count, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(_lock);
        _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _notices.size() >= count; });
        return _notices;
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Notice> _notices;
};

class TempFile
{
  public:
    TempFile()
    {
        char pattern[] = "/tmp/cvwatchXXXXXX";
        int fd = mkstemp(pattern);
        close(fd);
        path = pattern;
        // mkstemp has created the file to reserve the name; removing it lets a test begin with a
        // path that does not exist yet.
        unlink(path.c_str());
    }
    ~TempFile() { unlink(path.c_str()); }
    void write(const std::string& text)
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    std::string path;
};

} // namespace

TEST(ContentWatcher, FileSeenFirstThenEveryChangeEvenWithinOneSecond)
{
    TempFile file;
    file.write("one");
    Collector collector;
    ContentWatcher watcher;
    watcher.start(file.path, 0, &collector, collector.callback());

    std::vector<Notice> got = collector.waitFor(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ContentWatcher::ntInitial, got[0].type);
    EXPECT_EQ("", got[0].data);

    // A pass with nothing changed reports nothing.
    watcher.wake();
    EXPECT_EQ(1u, collector.waitFor(2, 300).size());

    // Two rewrites inside the same second are both seen.
    for (const char* text : {"two!", "three!!"})
    {
        file.write(text);
        // Counted after the write and before the wake, so the wait asks for exactly one further
        // notice: 1 then 2 for the first text, 2 then 3 for the second. The contents are 3, 4 and
        // 7 characters long, so the size differs even when the timestamps fall in the same second.
        size_t before = collector.waitFor(0).size();
        watcher.wake();
        got = collector.waitFor(before + 1);
        ASSERT_EQ(before + 1, got.size()) << text;
        EXPECT_EQ(ContentWatcher::ntChanged, got.back().type);
    }
    watcher.stop();
}

TEST(ContentWatcher, MissingFileIsReportedWhenItAppears)
{
    TempFile file;
    Collector collector;
    ContentWatcher watcher;
    // No wake follows, so the file has to be found by the watcher's own repeated passes at
    // interval 1.
    watcher.start(file.path, 1, &collector, collector.callback());
    EXPECT_EQ(0u, collector.waitFor(1, 300).size());
    file.write("now here");
    std::vector<Notice> got = collector.waitFor(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ContentWatcher::ntInitial, got[0].type);
    watcher.stop();
}

TEST(ContentWatcher, CommandOutputIsReportedAtEveryPass)
{
    TempFile file;
    file.write("peers");
    Collector collector;
    ContentWatcher watcher;
    // The leading "@" makes the rest a command. Its notices carry the output, where the file
    // notice above had empty data, and already the first one is ntChanged. Unchanged output is
    // reported again after a wake.
    watcher.start("@cat " + file.path, 0, &collector, collector.callback());
    std::vector<Notice> got = collector.waitFor(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ContentWatcher::ntChanged, got[0].type);
    EXPECT_EQ("peers", got[0].data);
    watcher.wake();
    got = collector.waitFor(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("peers", got[1].data);
    watcher.stop();
}

TEST(ContentWatcher, StopReturnsPromptlyAndTwice)
{
    ContentWatcher never;
    // Stopping a watcher that was never started has to return too.
    never.stop();

    Collector collector;
    ContentWatcher watcher;
    watcher.start("/nonexistent/file", 3600, &collector, collector.callback());
    auto begin = std::chrono::steady_clock::now();
    watcher.stop();
    watcher.stop();
    // An hour-long interval must not hold stop up.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}
