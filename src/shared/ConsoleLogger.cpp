#include "shared/ConsoleLogger.h"

#include "shared/Platform.h"
#include "shared/Utils.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Size of the buffers the environment switches are read into.
constexpr size_t kEnvValueSize = 1024;
// Size of the zeroed buffer the thread name is read into.
constexpr size_t kThreadNameSize = 1024;
// Poll interval while destruction waits for queued lines to be written.
constexpr auto kDrainPollInterval = std::chrono::milliseconds(100);
// How long a frame write waits for a non-blocking descriptor to take more
// bytes before the rest of the frame is abandoned.
constexpr int kOutputStallTimeoutMs = 1000;

constexpr char kColourReset[] = "\033[0m";
constexpr char kDroppedLinesFormat[] = "Logger failed to submit the i/o task: %llu lines dropped";
constexpr char kAbandonedLinesFormat[] = "Logger output stalled at exit: %llu lines dropped";
// Interrupts a write the worker is blocked in; ignored by default, so a
// stray one harms nothing.
constexpr int kInterruptSignal = SIGURG;
constexpr int kInterruptAttempts = 200;
constexpr auto kInterruptInterval = std::chrono::milliseconds(10);
// Room for kDroppedLinesFormat or kAbandonedLinesFormat with a 64-bit count.
constexpr size_t kDroppedLinesTextSize = 96;

const char* const kThreadName = "logger";

struct LevelStyle
{
    int level;
    const char* letter;
    const char* taskName;
    const char* colour;
    const char* emoji;
    int priority;
};

} // namespace

namespace
{

const LevelStyle kStyles[] = {
    {LOG_LEVEL_FATAL, "F", "f", "\033[37;1;41m", " \xF0\x9F\x92\x94 ", LOG_EMERG},
    {LOG_LEVEL_ERROR, "E", "e", "\033[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F ", LOG_ERR},
    {LOG_LEVEL_WARNING, "W", "w", "\033[33;1m", " \xF0\x9F\x92\x9B ", LOG_WARNING},
    {LOG_LEVEL_INFO, "I", "i", "\033[32;1m", " \xF0\x9F\x92\x9A ", LOG_INFO},
    {LOG_LEVEL_DEBUG, "D", "d", "\033[37m", " \xF0\x9F\x92\x99 ", LOG_DEBUG},
};

const LevelStyle* styleFor(int level)
{
    return &kStyles[level];
}

// Reads a yes/no switch: set and not empty means "starts with Y or y".
void readSwitch(const char* name, bool& value)
{
    char text[kEnvValueSize];
    if (Utils::getEnvVar(name, text, sizeof(text)) && text[0] != '\0')
        value = (text[0] == 'Y' || text[0] == 'y');
}

} // namespace

ConsoleLogger::ConsoleLogger(const char* ident)
    : _lineBuffer(new char[kLineBufferSize + 1]), _ident(ident != nullptr ? ident : "")
{
    _lineBuffer[0] = '\0';
    setLevel(LOG_LEVEL_INFO);
    setSyslog(false);

    // Colour codes are for a terminal; in a file or a pipe they are noise.
    // The environment switch still decides either way.
    _useColors = isatty(STDOUT_FILENO) == 1;
    readSwitch("OSTREL_LOG_USE_COLORS", _useColors);
    readSwitch("OSTREL_LOG_USE_EMOJI", _useEmoji);

    char text[kEnvValueSize];
    if (Utils::getEnvVar("OSTREL_LOG_LEVEL", text, sizeof(text)) && text[0] != '\0')
    {
        const int value = Utils::parseIntOrDefault(text, 0);
        if (static_cast<unsigned>(value) <= LOG_LEVEL_DEBUG)
            setLevel(value);
    }

    openlog(_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    _syslogOpened = true;
}

ConsoleLogger::~ConsoleLogger()
{
    _output.setAcceptingTasks(false);
    const int64_t drainStart = Utils::steadyNowMs();
    while (_output.isRunning() && (_output.queuedTaskCount() != 0 || _output.isBusy()) &&
           Utils::steadyNowMs() - drainStart < kExitDrainMs)
        std::this_thread::sleep_for(kDrainPollInterval);
    if (_output.isRunning() && (_output.queuedTaskCount() != 0 || _output.isBusy()))
        abandonOutput();

    // The line being written finishes; nothing is left queued. Stopping before
    // closelog keeps a last syslog copy from reopening the log behind us.
    _output.stop();
    {
        std::lock_guard<std::mutex> guard(_formatLock);
        _lineBuffer.reset();
    }
    closeSyslog();
}

void ConsoleLogger::abandonOutput()
{
    _abandonedLines.store(_output.queuedTaskCount() + (_output.isBusy() ? 1 : 0));
    _abandonOutput.store(true);
    // Interrupts the write the worker is blocked in (no SA_RESTART); every
    // later task sees the flag and writes nothing.
    struct sigaction interrupt = {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    sigaction(kInterruptSignal, &interrupt, nullptr);
    for (int i = 0; i < kInterruptAttempts && (_output.queuedTaskCount() != 0 || _output.isBusy()); ++i)
    {
        // Set only while a task of the running worker writes: an id of a
        // worker that has ended (after disable) is never signalled.
        const pthread_t writer = _writerThread.load();
        if (writer != 0)
            pthread_kill(writer, kInterruptSignal);
        std::this_thread::sleep_for(kInterruptInterval);
    }
    // Whatever stdio still holds for standard output would block exit's
    // flush on the same stalled output. Dropped only while no thread is
    // inside stdio on it (the worker, or another thread whose write stalls
    // and holds the worker too): purging under a writer corrupts the stream.
    if (ftrylockfile(stdout) == 0)
    {
        __fpurge(stdout);
        funlockfile(stdout);
    }
    char text[kDroppedLinesTextSize];
    snprintf(text, sizeof(text), kAbandonedLinesFormat, static_cast<unsigned long long>(_abandonedLines.load()));
    if (getSyslog())
        syslog(LOG_ERR, "%s", text);
}

void ConsoleLogger::disable()
{
    ILogger::disable();
    // Under the format lock, so that a call already past its level test
    // cannot start the worker again behind our back.
    std::lock_guard<std::mutex> guard(_formatLock);
    _output.stop();
}

#define CV_CONSOLE_LOGGER_METHOD(name, level)                                                                          \
    void ConsoleLogger::name(const char* tag, const char* format, ...)                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        log(level, tag, format, args);                                                                                 \
        va_end(args);                                                                                                  \
    }

CV_CONSOLE_LOGGER_METHOD(d, LOG_LEVEL_DEBUG)
CV_CONSOLE_LOGGER_METHOD(i, LOG_LEVEL_INFO)
CV_CONSOLE_LOGGER_METHOD(w, LOG_LEVEL_WARNING)
CV_CONSOLE_LOGGER_METHOD(e, LOG_LEVEL_ERROR)
CV_CONSOLE_LOGGER_METHOD(f, LOG_LEVEL_FATAL)

#undef CV_CONSOLE_LOGGER_METHOD

void ConsoleLogger::log(int level, const char* tag, const char* format, va_list args)
{
    if (!isEnabled(level))
        return;
    if (isFiltered(tag, format))
        return;

    const LevelStyle* style = styleFor(level);
    std::lock_guard<std::mutex> guard(_formatLock);
    // A disable that won the lock has stopped the worker; do not restart it.
    if (!getEnabled() || !_lineBuffer)
        return;

    char* line = _lineBuffer.get();
    int head = formatLineHead(style->letter, tag);
    if (head < 0)
        head = 0;
    if (static_cast<size_t>(head) >= kLineBufferSize)
        head = static_cast<int>(kLineBufferSize - 1);
    vsnprintf(line + head, kLineBufferSize - static_cast<size_t>(head), format, args);

    if (_outputHook != nullptr)
    {
        _outputHook(level, tag, line);
        return;
    }

    std::string copy(line);
    if (!_output.isRunning())
    {
        _output.setName(kThreadName);
        _output.setMaxQueueLength(kMaxQueuedLines);
        _output.start(0);
    }
    const bool posted = _output.submit(
        style->taskName,
        [this, style, text = std::move(copy)]
        {
            _writerThread.store(pthread_self());
            writeLine(style->level, style->colour, style->emoji, text.c_str());
            if (getSyslog())
                syslog(style->priority, "%s", text.c_str());
            reportDroppedLines();
            _writerThread.store(0);
        },
        TaskExecutor::kBounded);
    // Writing a notice here would wait for the very output that stalled.
    if (!posted)
        _droppedLines.fetch_add(1, std::memory_order_relaxed);
}

void ConsoleLogger::reportDroppedLines()
{
    const uint64_t dropped = _droppedLines.exchange(0, std::memory_order_relaxed);
    if (dropped == 0)
        return;
    char text[kDroppedLinesTextSize];
    snprintf(text, sizeof(text), kDroppedLinesFormat, static_cast<unsigned long long>(dropped));
    const LevelStyle* error = styleFor(LOG_LEVEL_ERROR);
    writeLine(LOG_LEVEL_ERROR, error->colour, error->emoji, text);
    if (getSyslog())
        syslog(error->priority, "%s", text);
}

void ConsoleLogger::flush()
{
    std::lock_guard<std::mutex> guard(_formatLock);
}

bool ConsoleLogger::isFiltered(const char* tag, const char* format)
{
    if (!_filtering)
        return false;
    std::lock_guard<std::mutex> guard(_filterLock);
    for (const std::string& text : _filterTexts)
    {
        if (tag != nullptr && strstr(tag, text.c_str()) != nullptr)
            return true;
        if (format != nullptr && strstr(format, text.c_str()) != nullptr)
            return true;
    }
    return false;
}

void ConsoleLogger::openSyslog()
{
    if (_syslogOpened)
        return;
    _syslogOpened = true;
    openlog(_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
}

void ConsoleLogger::closeSyslog()
{
    if (!_syslogOpened)
        return;
    _syslogOpened = false;
    closelog();
}

void ConsoleLogger::setOutputHook(OutputHook hook)
{
    std::lock_guard<std::mutex> guard(_formatLock);
    _outputHook = hook;
}

void ConsoleLogger::syslogLine(int level, const char* text)
{
    int priority = LOG_EMERG;
    if (level >= LOG_LEVEL_ERROR && level <= LOG_LEVEL_DEBUG)
        priority = styleFor(level)->priority;
    syslog(priority, "%s", text);
}

int ConsoleLogger::roundMilliseconds(long& seconds, long microseconds)
{
    // nearbyint honours the current rounding mode: ties go to even.
    int ms = static_cast<int>(std::nearbyint(static_cast<double>(microseconds) / 1000.0));
    if (ms >= 1000)
    {
        ++seconds;
        ms = 0;
    }
    return ms;
}

int ConsoleLogger::formatLineHead(const char* letter, const char* tag)
{
    char threadName[kThreadNameSize];
    getCurrentThreadName(threadName, sizeof(threadName));

    timeval now;
    gettimeofday(&now, nullptr);
    long seconds = now.tv_sec;
    const int ms = roundMilliseconds(seconds, now.tv_usec);
    const time_t t = static_cast<time_t>(seconds);
    tm local;
    localtime_r(&t, &local);

    return snprintf(_lineBuffer.get(), kLineBufferSize,
                    "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms,
                    Utils::getProcessId(), static_cast<unsigned long>(pthread_self()), threadName, letter,
                    tag != nullptr ? tag : "", _prefix != nullptr ? _prefix : "");
}

void ConsoleLogger::writeLine(int /*level*/, const char* colour, const char* emoji, const char* line)
{
    if (_abandonOutput.load())
        return;
    std::lock_guard<std::mutex> guard(_outputLock);
    const int fd = getOutputFd();
    if (fd != -1)
    {
        writeFramed(fd, line);
        return;
    }

    std::string text;
    if (_useColors)
        text.append(colour).append(line).append(kColourReset);
    else if (_useEmoji)
        text.append(emoji).append(line);
    else
        text.append(line);
    text.push_back('\n');
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void ConsoleLogger::writeFramed(int fd, const char* line)
{
    // One buffer for the whole frame, written to the end: a signal or a pipe
    // taking part of it must not leave a frame open for the reader.
    std::string frame;
    frame.reserve(strlen(line) + 2);
    frame.push_back('\x02');
    frame.append(line);
    frame.push_back('\x03');

    const char* p = frame.data();
    size_t left = frame.size();
    while (left > 0)
    {
        const ssize_t n = ::write(fd, p, left);
        if (n > 0)
        {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && !_abandonOutput.load())
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd pfd = {fd, POLLOUT, 0};
            int ready;
            do
                ready = poll(&pfd, 1, kOutputStallTimeoutMs);
            while (ready < 0 && errno == EINTR);
            if (ready > 0)
                continue;
        }
        // The logger cannot report its own failure: drop the rest, skip fsync.
        return;
    }
    fsync(fd);
}
