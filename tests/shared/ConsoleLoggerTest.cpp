/*
 * Exercises ConsoleLogger from outside, by the bytes it emits: on a pipe, where each line sits
 * between 0x02 and 0x03, or on standard output, where lines carry colour codes or emoji. A test
 * sends its calls through a logger, lets the logger be destroyed so that its worker writes out
 * what is queued, and only then asks PipeReader or StdoutCapture for the text. Pipe output goes
 * through splitFrames() and then messageOf(), which drops the time, process and thread head. Where
 * more is logged than a pipe holds, the reader has to be started before the logger is destroyed,
 * or the destructor would wait on a full pipe.
 */
#include <gtest/gtest.h>

#include "shared/ConsoleLogger.h"
#include "shared/Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// Generous bound for anything the tests wait on (sanitizers, 2 busy cores).
constexpr int kWaitLimitMs = 20000;

// Sets or unsets environment variables for the scope of a test.
class EnvGuard
{
  public:
    // The old value is recorded only on the first call for a name, so several calls in one scope
    // still restore what was there before the first. A null value unsets the variable.
    void set(const char* name, const char* value)
    {
        if (_saved.find(name) == _saved.end())
        {
            const char* old = getenv(name);
            // Copied into a string because a later setenv may invalidate the pointer getenv
            // returned. nullopt keeps "was unset" apart from "was empty", which need different
            // calls on restore.
            _saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        for (const auto& [name, value] : _saved)
        {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> _saved;
};

// A pipe whose read end is drained into a string by a thread once started.
class PipeReader
{
  public:
    // A pipeSize of 0 keeps the system default. The kernel may round a requested size up, so code
    // that depends on the exact capacity reads it back with F_GETPIPE_SZ.
    explicit PipeReader(int pipeSize = 0)
    {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        _readFd = fds[0];
        _writeFd = fds[1];
        if (pipeSize > 0)
            fcntl(_writeFd, F_SETPIPE_SZ, pipeSize);
    }
    ~PipeReader()
    {
        // The write end goes first: a running reader sees end of file and leaves its loop, so the
        // join does not have to sit out the poll timeout.
        closeWriteEnd();
        if (_thread.joinable())
            _thread.join();
        close(_readFd);
    }

    int writeFd() const { return _writeFd; }
    int readFd() const { return _readFd; }

    // Reads chunkSize bytes at a time, pausing between reads, until EOF.
    void start(size_t chunkSize = 65536, std::chrono::microseconds pause = std::chrono::microseconds(0))
    {
        _thread = std::thread(
            [this, chunkSize, pause]
            {
                std::vector<char> buffer(chunkSize);
                for (;;)
                {
                    // Polling before each read puts a bound on silence: after kWaitLimitMs without
                    // data the thread gives up, and a stuck logger shows as missing lines instead
                    // of a hanging test.
                    pollfd pfd = {_readFd, POLLIN, 0};
                    const int ready = poll(&pfd, 1, kWaitLimitMs);
                    if (ready < 0 && errno == EINTR)
                        continue;
                    if (ready <= 0)
                        return;
                    const ssize_t n = read(_readFd, buffer.data(), buffer.size());
                    if (n < 0 && errno == EINTR)
                        continue;
                    // Zero means end of file, reached once no descriptor for the write end is open
                    // and the buffered bytes are consumed.
                    if (n <= 0)
                        return;
                    _data.append(buffer.data(), static_cast<size_t>(n));
                    if (pause.count() > 0)
                        std::this_thread::sleep_for(pause);
                }
            });
    }

    // Closes the write end and returns everything read.
    std::string finish()
    {
        // Bytes already in the pipe survive the close, so a test with little output may skip
        // start() and have it all read here. _data belongs to the thread until the join and is
        // safe to return after it.
        closeWriteEnd();
        if (!_thread.joinable())
            start();
        _thread.join();
        return _data;
    }

  private:
    void closeWriteEnd()
    {
        if (_writeFd >= 0)
            close(_writeFd);
        // Marks the end as closed, so the destructor after finish() does not close a descriptor
        // number that may have been reused.
        _writeFd = -1;
    }

    int _readFd = -1;
    int _writeFd = -1;
    std::thread _thread;
    std::string _data;
};

struct Frames
{
    std::vector<std::string> lines;
    bool wellFormed = true; // every byte inside exactly one 0x02 ... 0x03
};

// Walks the data frame by frame: for 02 'a' 'b' 03 02 'c' 03, the first frame ends at index 3 and
// gives "ab", then pos becomes 4 and the second gives "c". Empty input is well formed with no
// lines, which is why tests check the line count too.
Frames splitFrames(const std::string& data)
{
    Frames frames;
    size_t pos = 0;
    while (pos < data.size())
    {
        if (data[pos] != '\x02')
        {
            // A stray byte between frames, or a frame without its end, stops the parse; the lines
            // found so far are kept.
            frames.wellFormed = false;
            return frames;
        }
        const size_t end = data.find('\x03', pos + 1);
        if (end == std::string::npos)
        {
            frames.wellFormed = false;
            return frames;
        }
        std::string line = data.substr(pos + 1, end - pos - 1);
        // A second start byte inside a frame means two lines were mixed. Parsing goes on, but the
        // flag stays false.
        if (line.find('\x02') != std::string::npos)
            frames.wellFormed = false;
        frames.lines.push_back(std::move(line));
        pos = end + 1;
    }
    return frames;
}

// The message part of a line: what follows the first ": " after the head.
std::string messageOf(const std::string& line)
{
    // Skips past the bracketed part first, so that a ": " in a thread name is not taken for the
    // separator: "...] I/Tag: x 5" gives "x 5". A line with no separator gives an empty string.
    const size_t at = line.find("] ");
    const size_t colon = line.find(": ", at == std::string::npos ? 0 : at);
    return colon == std::string::npos ? std::string() : line.substr(colon + 2);
}

// Sets the level explicitly, so OSTREL_LOG_LEVEL in the caller's environment cannot change which
// lines a test sees. Tests pass -1 as fd to get standard output.
std::unique_ptr<ConsoleLogger> makeLogger(int fd, int level = LOG_LEVEL_DEBUG)
{
    auto logger = std::make_unique<ConsoleLogger>("corvaned-tests");
    logger->setLevel(level);
    logger->setOutputFd(fd);
    return logger;
}

// Captures what is written to file descriptor 1 while it lives.
class StdoutCapture
{
  public:
    StdoutCapture()
    {
        // Flushed before the switch so that text already buffered, such as the test runner's own,
        // goes to the real output and not into the capture.
        fflush(stdout);
        char tmpl[] = "/tmp/cvLoggerStdoutXXXXXX";
        _fd = mkstemp(tmpl);
        // The file has no name from here on but lives as long as a descriptor refers to it, so
        // nothing is left in /tmp.
        unlink(tmpl);
        _saved = dup(1);
        dup2(_fd, 1);
    }
    std::string finish()
    {
        // Flushed while descriptor 1 still points at the file; after the dup2 the buffered bytes
        // would go to the real output.
        fflush(stdout);
        dup2(_saved, 1);
        close(_saved);
        std::string data;
        char buffer[4096];
        // Descriptor 1 was a duplicate of _fd and shared its file offset, so the offset stands at
        // the end of what was written.
        lseek(_fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(_fd, buffer, sizeof(buffer))) > 0)
            data.append(buffer, static_cast<size_t>(n));
        close(_fd);
        return data;
    }

  private:
    int _fd = -1;
    int _saved = -1;
};

// Goes through the process's threads in /proc and returns the kernel thread id, or 0 if no name
// matches. With several matches the last one listed wins.
pid_t findThreadNamed(const char* name)
{
    DIR* dir = opendir("/proc/self/task");
    pid_t found = 0;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        FILE* f = fopen(path.c_str(), "r");
        // A thread can end between the directory listing and this open, so a failure here is
        // skipped.
        if (f == nullptr)
            continue;
        char comm[64] = {};
        // The kernel ends the name with a newline; requiring it right after the match makes this
        // an exact comparison, so "logger" does not match "logger2".
        if (fgets(comm, sizeof(comm), f) != nullptr && strncmp(comm, name, strlen(name)) == 0 &&
            comm[strlen(name)] == '\n')
            found = static_cast<pid_t>(atoi(entry->d_name));
        fclose(f);
    }
    closedir(dir);
    return found;
}

} // namespace

TEST(ConsoleLogger, FramesEachLineWithTheHeadOnTheOutputDescriptor)
{
    PipeReader pipe;
    unsigned long threadId = 0;
    {
        auto logger = makeLogger(pipe.writeFd(), LOG_LEVEL_INFO);
        // A separate thread gets the name, leaving the test runner's main thread alone. Joining it
        // at once makes threadId readable below without further synchronisation.
        std::thread(
            [&]
            {
                setCurrentThreadName("hd-test");
                threadId = static_cast<unsigned long>(pthread_self());
                // Debug lies above the INFO level set here, so two lines are expected from three
                // calls.
                logger->d("Tag", "not written %d", 1);
                logger->i("Tag", "x %d", 5);
                logger->e("Corvane", "{%p} %s", static_cast<void*>(nullptr), "gone");
            })
            .join();
    }
    const Frames frames = splitFrames(pipe.finish());
    ASSERT_TRUE(frames.wellFormed);
    ASSERT_EQ(2u, frames.lines.size());

    // Groups 1 to 7 are date and time, 8 the process id, 9 the thread id in hex, 10 the thread
    // name, 11 the level letter, 12 the tag and 13 the message.
    const std::regex head(
        R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) \[(\d+)/0x([0-9a-f]{8,})-(.{16})\] ([A-Z])/(\w+): (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(frames.lines[0], m, head)) << frames.lines[0];
    EXPECT_EQ(std::to_string(getpid()), m[8].str());
    EXPECT_EQ(threadId, std::stoul(m[9].str(), nullptr, 16));
    // The name is right-aligned in 16 columns: "hd-test" has 7 characters, so 9 spaces come first.
    EXPECT_EQ("         hd-test", m[10].str());
    EXPECT_EQ("I", m[11].str());
    EXPECT_EQ("Tag", m[12].str());
    EXPECT_EQ("x 5", m[13].str());

    ASSERT_TRUE(std::regex_match(frames.lines[1], m, head)) << frames.lines[1];
    EXPECT_EQ("E", m[11].str());
    EXPECT_EQ("Corvane", m[12].str());
    // "(nil)" is how glibc prints a null pointer for %p.
    EXPECT_EQ("{(nil)} gone", m[13].str());
}

TEST(ConsoleLogger, StandardOutputStyleFollowsColourAndEmojiSwitches)
{
    struct Case
    {
        const char* colors;
        const char* emoji;
        int level;
        const char* before;
        const char* after;
    };
    // The rows fix the accepted spellings: words starting with y or Y switch a feature on, while
    // "1", "no", "false" and the empty string do not. Colour wins over emoji: with both set to
    // "yes" only the colour codes are expected.
    const Case cases[] = {
        // Unset, colours follow the output, here a capture and no terminal.
        {nullptr, nullptr, LOG_LEVEL_INFO, "", "\n"},
        {"", "", LOG_LEVEL_DEBUG, "", "\n"},
        {"yes", nullptr, LOG_LEVEL_INFO, "\033[32;1m", "\033[0m\n"},
        {"yes", "", LOG_LEVEL_DEBUG, "\033[37m", "\033[0m\n"},
        {"yes", "yes", LOG_LEVEL_WARNING, "\033[33;1m", "\033[0m\n"},
        {"Y", nullptr, LOG_LEVEL_ERROR, "\033[31;1m", "\033[0m\n"},
        {"y", nullptr, LOG_LEVEL_FATAL, "\033[37;1;41m", "\033[0m\n"},
        {"no", "yes", LOG_LEVEL_INFO, " \xF0\x9F\x92\x9A ", "\n"},
        {"1", "y", LOG_LEVEL_ERROR, " \xE2\x9D\xA4\xEF\xB8\x8F ", "\n"},
        {"no", "Yes", LOG_LEVEL_DEBUG, " \xF0\x9F\x92\x99 ", "\n"},
        {"no", "Y", LOG_LEVEL_WARNING, " \xF0\x9F\x92\x9B ", "\n"},
        {"no", "Y", LOG_LEVEL_FATAL, " \xF0\x9F\x92\x94 ", "\n"},
        {"n", "1", LOG_LEVEL_INFO, "", "\n"},
        {"false", nullptr, LOG_LEVEL_INFO, "", "\n"},
    };
    // Indexed by level, from FATAL at 0 to DEBUG at 4.
    const char letters[] = "FEWID";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.colors ? c.colors : "(unset)") + "/" + (c.emoji ? c.emoji : "(unset)") + " level " +
                     std::to_string(c.level));
        EnvGuard env;
        env.set("OSTREL_LOG_USE_COLORS", c.colors);
        env.set("OSTREL_LOG_USE_EMOJI", c.emoji);
        // Environment and capture are in place before the logger exists, and the inner scope
        // destroys the logger before finish() reads, so the queued line has been written by then.
        StdoutCapture capture;
        {
            auto logger = makeLogger(-1);
            switch (c.level)
            {
            case LOG_LEVEL_FATAL:
                logger->f("Style", "message");
                break;
            case LOG_LEVEL_ERROR:
                logger->e("Style", "message");
                break;
            case LOG_LEVEL_WARNING:
                logger->w("Style", "message");
                break;
            case LOG_LEVEL_INFO:
                logger->i("Style", "message");
                break;
            default:
                logger->d("Style", "message");
                break;
            }
        }
        const std::string out = capture.finish();
        // Only the start and end of the output are compared, since the time and thread between
        // them vary. For an INFO line without colours the tail is "I/Style: message" and a
        // newline.
        const std::string tail = std::string(1, letters[c.level]) + "/Style: message" + c.after;
        // Has to stop the test on failure: the unsigned subtraction below would wrap around if the
        // output were shorter than the tail.
        ASSERT_GE(out.size(), strlen(c.before) + tail.size()) << out;
        EXPECT_EQ(c.before, out.substr(0, strlen(c.before)));
        EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
        EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
    }
}

TEST(ConsoleLogger, LevelComesFromEnvironmentAndFiltersLines)
{
    struct Case
    {
        const char* value;
        int level;
    };
    // Text that is not a number is expected to act as 0, FATAL, while a number outside 0 to 4
    // falls back to INFO, like an unset or empty variable.
    const Case cases[] = {
        {nullptr, LOG_LEVEL_INFO}, {"", LOG_LEVEL_INFO},       {"4", LOG_LEVEL_DEBUG}, {"0", LOG_LEVEL_FATAL},
        {"2", LOG_LEVEL_WARNING},  {"debug", LOG_LEVEL_FATAL}, {"7", LOG_LEVEL_INFO},  {"-1", LOG_LEVEL_INFO},
    };
    for (const Case& c : cases)
    {
        EnvGuard env;
        env.set("OSTREL_LOG_LEVEL", c.value);
        PipeReader pipe;
        {
            // Built directly because makeLogger() would overwrite the level taken from the
            // environment.
            ConsoleLogger logger("corvaned-tests");
            EXPECT_EQ(c.level, logger.getLevel()) << (c.value ? c.value : "(unset)");
            logger.setOutputFd(pipe.writeFd());
            logger.f("L", "0");
            logger.e("L", "1");
            logger.w("L", "2");
            logger.i("L", "3");
            logger.d("L", "4");
        }
        const Frames frames = splitFrames(pipe.finish());
        ASSERT_TRUE(frames.wellFormed);
        // Levels count up from 0, so level 2 lets through "0", "1" and "2", three lines.
        ASSERT_EQ(static_cast<size_t>(c.level + 1), frames.lines.size()) << (c.value ? c.value : "(unset)");
        for (int l = 0; l <= c.level; ++l)
            EXPECT_EQ(std::to_string(l), messageOf(frames.lines[l]));
    }
}

TEST(ConsoleLogger, ManyThreadsProduceWholeLinesNoneLostInCallOrder)
{
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 500; // all fit in the queue: none may be refused
    PipeReader pipe;
    // Read from the start, since 4000 lines are more than a default pipe holds.
    pipe.start();
    {
        auto logger = makeLogger(pipe.writeFd());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&logger, t]
                {
                    char name[16];
                    snprintf(name, sizeof(name), "mt-%d", t);
                    setCurrentThreadName(name);
                    for (int n = 0; n < kLinesPerThread; ++n)
                        logger->i("Many", "thread=%d seq=%d %s", t, n,
                                  std::string(static_cast<size_t>(n % 97), 'p').c_str());
                });
        }
        for (std::thread& t : threads)
            t.join();
    }
    const Frames frames = splitFrames(pipe.finish());
    ASSERT_TRUE(frames.wellFormed);
    ASSERT_EQ(static_cast<size_t>(kThreads * kLinesPerThread), frames.lines.size());

    // Holds the sequence number expected next from each thread. Lines of different threads may
    // interleave freely; within one thread a lost, repeated or swapped line breaks the count.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : frames.lines)
    {
        int t = -1, n = -1;
        ASSERT_EQ(2, sscanf(messageOf(line).c_str(), "thread=%d seq=%d", &t, &n)) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(next[t], n) << "thread " << t;
        next[t] = n + 1;
        // The padding length follows from the sequence number, so a truncated or mixed line shows.
        // At n = 97 it is empty: the message ends in a space and the substring after it is empty
        // too.
        EXPECT_EQ(std::string(static_cast<size_t>(n % 97), 'p'),
                  messageOf(line).substr(messageOf(line).rfind(' ') + 1));
        EXPECT_NE(std::string::npos, line.find(std::string("mt-") + std::to_string(t) + "] I/Many: "));
    }
}

TEST(ConsoleLogger, LongLineIsCutTo32767Characters)
{
    PipeReader pipe;
    pipe.start();
    {
        auto logger = makeLogger(pipe.writeFd());
        const std::string big(40000, 'x');
        logger->i("Long", "%s", big.c_str());
        logger->i("Long", "after");
    }
    const Frames frames = splitFrames(pipe.finish());
    ASSERT_TRUE(frames.wellFormed);
    ASSERT_EQ(2u, frames.lines.size());
    // The limit covers the head as well as the message, but not the two frame bytes, which
    // splitFrames() has removed.
    EXPECT_EQ(32767u, frames.lines[0].size());
    EXPECT_EQ('x', frames.lines[0].back());
    EXPECT_EQ("after", messageOf(frames.lines[1]));
}

TEST(ConsoleLogger, StalledOutputNeverBlocksCallersAndTheDropCountIsReported)
{
    const size_t kQueued = ConsoleLogger::kMaxQueuedLines;
    constexpr int kThreads = 4;
    constexpr int kOverflowPerThread = 100;
    PipeReader pipe(4096);
    const int pipeSize = fcntl(pipe.writeFd(), F_GETPIPE_SZ);
    auto logger = makeLogger(pipe.writeFd());

    // The worker takes this line and blocks part-way through it on the full
    // pipe, which nobody reads yet.
    const std::string big(30000, 'b');
    logger->i("Full", "%s", big.c_str());
    int available = 0;
    // A full pipe shows that the worker has taken the big line off the queue and is stuck writing
    // it. Only then do the next kQueued lines fill the queue exactly, which makes the drop count
    // predictable.
    for (int waited = 0; waited < kWaitLimitMs && available < pipeSize; waited += 5)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ioctl(pipe.readFd(), FIONREAD, &available);
    }
    ASSERT_EQ(pipeSize, available);

    for (size_t n = 0; n < kQueued; ++n)
        logger->i("Full", "n=%zu", n);
    // The queue is at its bound and output stalls: every one of these calls
    // returns while the pipe is still unread.
    std::atomic<int> returned{0};
    // The calls run on their own threads so that a blocking one shows up as a low count after a
    // bounded wait instead of hanging the test.
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back(
            [&]
            {
                for (int i = 0; i < kOverflowPerThread; ++i)
                {
                    logger->w("Full", "overflow");
                    ++returned;
                }
            });
    for (int waited = 0; waited < kWaitLimitMs && returned < kThreads * kOverflowPerThread; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Not an ASSERT, because leaving the test here would destroy threads that are still joinable,
    // which terminates the process. Going on starts the reader, which frees any blocked caller.
    EXPECT_EQ(kThreads * kOverflowPerThread, returned.load()) << "a log call waited for the stalled output";

    pipe.start();
    for (std::thread& caller : callers)
        caller.join();
    logger.reset();

    const Frames frames = splitFrames(pipe.finish());
    ASSERT_TRUE(frames.wellFormed);
    // The big line, the drop notice and the kQueued lines. The 4 * 100 overflow calls appear only
    // as the number 400 in the notice.
    ASSERT_EQ(kQueued + 2, frames.lines.size());
    EXPECT_EQ(big, messageOf(frames.lines[0]));
    // Reported once, as soon as the stalled write completed.
    EXPECT_EQ("Logger failed to submit the i/o task: " + std::to_string(kThreads * kOverflowPerThread) +
                  " lines dropped",
              frames.lines[1]);
    for (size_t n = 0; n < kQueued; ++n)
        EXPECT_EQ("n=" + std::to_string(n), messageOf(frames.lines[n + 2]));
}

namespace
{
// A real handler is needed even though it does nothing: SIGUSR1 would end the process by default,
// and an ignored signal would not interrupt a write.
void ignoreSignal(int) {}
} // namespace

TEST(ConsoleLogger, InterruptedAndShortWritesStillCompleteEveryFrame)
{
    // No SA_RESTART: a signal makes a blocked write return short or EINTR.
    struct sigaction action = {};
    struct sigaction saved = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &saved);

    PipeReader pipe(4096);
    auto logger = makeLogger(pipe.writeFd());
    logger->i("Intr", "start");
    pid_t worker = 0;
    for (int waited = 0; waited < kWaitLimitMs && worker == 0; waited += 5)
    {
        worker = findThreadNamed("logger");
        if (worker == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked before the signalling thread exists, so leaving the test here leaves no joinable
    // thread behind.
    ASSERT_NE(0, worker);

    constexpr int kLines = 6;
    std::atomic<bool> pestering{true};
    std::thread pester(
        [&]
        {
            while (pestering.load())
            {
                // Aimed at the worker by its kernel thread id; a signal sent to the whole process
                // could be handled by any thread. Once the worker has ended the call just fails,
                // and the result is ignored.
                syscall(SYS_tgkill, getpid(), worker, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (int n = 0; n < kLines; ++n)
        logger->i("Intr", "%d %s", n, std::string(20000, static_cast<char>('a' + n)).c_str());
    // Small reads with pauses keep the pipe full, so the worker spends its time in blocked writes
    // where the signals hit. The six lines hold 120000 letters, at least 235 reads of 512 bytes.
    pipe.start(512, std::chrono::microseconds(300));
    logger.reset();
    // Signals continue through the logger's destruction, which is when queued lines are still
    // being written. The old handler comes back only after the join, since a late SIGUSR1 could
    // otherwise meet the default action.
    pestering = false;
    pester.join();
    sigaction(SIGUSR1, &saved, nullptr);

    const Frames frames = splitFrames(pipe.finish());
    ASSERT_TRUE(frames.wellFormed);
    ASSERT_EQ(static_cast<size_t>(kLines + 1), frames.lines.size());
    for (int n = 0; n < kLines; ++n)
        EXPECT_EQ(std::to_string(n) + " " + std::string(20000, static_cast<char>('a' + n)),
                  messageOf(frames.lines[static_cast<size_t>(n) + 1]));
}

TEST(ConsoleLogger, DisableSilencesEveryLevelAndEnableStartsOutputAgain)
{
    PipeReader pipe;
    pipe.start();
    {
        auto logger = makeLogger(pipe.writeFd());
        logger->i("Dis", "before");
        logger->disable();
        // Covers FATAL too: disabling is stronger than the lowest level, at which fatal lines
        // still pass.
        for (int l = 0; l <= LOG_LEVEL_DEBUG; ++l)
            EXPECT_FALSE(logger->isEnabled(l));
        logger->f("Dis", "while disabled");
        logger->enable();
        logger->i("Dis", "after");
    }
    const Frames frames = splitFrames(pipe.finish());
    ASSERT_TRUE(frames.wellFormed);
    // "before" may have been discarded by disable; nothing logged while
    // disabled appears, and output resumes after enable.
    ASSERT_FALSE(frames.lines.empty());
    EXPECT_EQ("after", messageOf(frames.lines.back()));
    for (const std::string& line : frames.lines)
        EXPECT_EQ(std::string::npos, line.find("while disabled"));
}

TEST(ConsoleLogger, DestructionWritesEveryQueuedLine)
{
    constexpr int kLines = 3000;
    // At 4096 bytes the pipe takes only some dozens of the 3000 lines, so the worker stalls early
    // and the rest stay queued.
    PipeReader pipe(4096);
    {
        auto logger = makeLogger(pipe.writeFd());
        for (int n = 0; n < kLines; ++n)
            logger->d("Drain", "%d", n);
        // The reader starts late so that most lines are still queued when
        // destruction begins.
        pipe.start();
    }
    const Frames frames = splitFrames(pipe.finish());
    ASSERT_TRUE(frames.wellFormed);
    ASSERT_EQ(static_cast<size_t>(kLines), frames.lines.size());
    for (int n = 0; n < kLines; ++n)
        EXPECT_EQ(std::to_string(n), messageOf(frames.lines[static_cast<size_t>(n)]));
}

TEST(ConsoleLogger, MillisecondsRoundToNearestEvenAndCarryIntoTheSecond)
{
    struct Case
    {
        long microseconds;
        int ms;
        long carry;
    };
    // Ties go to the even millisecond: 2500 microseconds gives 2 but 3500 gives 4. For 999500 the
    // even neighbour is 1000, so the result is 0 and the seconds argument, passed by reference,
    // goes from 100 to 101.
    const Case cases[] = {
        {0, 0, 0},        {499, 0, 0},      {501, 1, 0},    {2500, 2, 0},   {3500, 4, 0},
        {998999, 999, 0}, {999499, 999, 0}, {999500, 0, 1}, {999999, 0, 1},
    };
    for (const Case& c : cases)
    {
        long seconds = 100;
        EXPECT_EQ(c.ms, ConsoleLogger::roundMilliseconds(seconds, c.microseconds)) << c.microseconds;
        EXPECT_EQ(100 + c.carry, seconds) << c.microseconds;
    }
}

// Exit drops what stdio holds for standard output only while no thread is
// inside stdio on it: here another thread's write holds the stream (and with
// it the worker's write of a line) past the exit drain and the interrupts.
TEST(ConsoleLogger, ExitLeavesStandardOutputAloneWhileAnotherThreadWritesIt)
{
    StdoutCapture capture;
    auto logger = makeLogger(-1);
    std::atomic<bool> holding{false};
    std::atomic<bool> purgedUnderTheWriter{false};
    std::thread writer(
        [&]
        {
            // Takes the stream's lock and keeps it, so other threads using ordinary stdio calls on
            // stdout wait. The text has no newline and is not flushed, so its four bytes stay in
            // the buffer.
            flockfile(stdout);
            fputs_unlocked("held", stdout);
            // Set only after the lock is held and the bytes are buffered, so the main thread
            // cannot log too early.
            holding = true;
            // Past the drain and the interrupts, with room for a loaded
            // machine; a purge after that would go unseen.
            constexpr int kHoldMs = ConsoleLogger::kExitDrainMs + 5000;
            for (int waited = 0; waited < kHoldMs && !purgedUnderTheWriter; waited += 5)
            {
                // Nothing pending while this thread still holds the lock means that its bytes were
                // taken from the buffer by someone else.
                if (__fpending(stdout) == 0)
                    purgedUnderTheWriter = true;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            funlockfile(stdout);
        });
    for (int waited = 0; waited < kWaitLimitMs && !holding; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holding.load());
    // The worker's write waits for the stream, where no interrupt reaches it.
    logger->i("Exit", "after the held bytes");
    // Destruction begins while the writer still holds the stream, which is the situation under
    // test.
    logger.reset();
    // Joined before finish(), whose fflush needs the stream lock that the writer releases at its
    // end.
    writer.join();
    const std::string output = capture.finish();

    EXPECT_FALSE(purgedUnderTheWriter.load()) << "standard output was purged while another thread wrote it";
    // Only the held bytes must survive; whether the logged line comes out is left open.
    EXPECT_NE(std::string::npos, output.find("held")) << output;
}
