#include "shared/Utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "shared/ILogger.h"

extern char** environ;

// The logger and tag are the caller's, not the global logger's.
#define UTILS_LOG_E(logger, tag, ...)                                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        if ((logger) != nullptr && (logger)->isEnabled(LOG_LEVEL_ERROR))                                               \
            (logger)->e((tag) != nullptr ? (tag) : "Utils", __VA_ARGS__);                                              \
    } while (0)

namespace Utils
{

namespace
{

// Longest single wait for output, so the time-out is looked at regularly.
constexpr int kCommandPollMs = 1000;
// The same while a cancel flag is to be watched.
constexpr int kCancellableCommandPollMs = 50;

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

// Reaps the child, killing its process group first when it is still running
// at the deadline (or at once when the deadline has passed). Answers whether
// the child ended by itself.
bool reapCommand(pid_t pid, int64_t deadlineMs, const std::atomic<bool>* cancel = nullptr)
{
    int sleepMs = 1;
    for (;;)
    {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (r == 0 && (steadyNowMs() >= deadlineMs || cancelled(cancel)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        if (sleepMs < 50)
            sleepMs *= 2;
    }
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return false;
}

} // namespace

int hardwareConcurrency()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : -1;
}

int getProcessId()
{
    return static_cast<int>(getpid());
}

bool isRunningAsRoot()
{
    return getuid() == 0;
}

int killProcessGroup()
{
    return kill(0, SIGKILL);
}

std::string runCommand(ILogger* logger, const char* tag, const char* command, int64_t timeoutMs,
                       const char* loggedCommand, const std::atomic<bool>* cancel)
{
    const int64_t start = steadyNowMs();
    const int64_t deadline = start + timeoutMs;
    const char* shown = loggedCommand != nullptr ? loggedCommand : (command != nullptr ? command : "");
    if (command == nullptr)
    {
        UTILS_LOG_E(logger, tag, "popen() failed with error %d for '%s'", EINVAL, shown);
        return std::string();
    }

    // Close-on-exec keeps the write end out of commands other threads start,
    // which would otherwise hold our end of file back.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        UTILS_LOG_E(logger, tag, "popen() failed with error %d for '%s'", errno, shown);
        return std::string();
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // No socket or file of the daemon reaches the command, and it never
    // reads the daemon's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a timed-out command dies with its children.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    char shell[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (spawnError != 0)
    {
        close(fds[0]);
        UTILS_LOG_E(logger, tag, "popen() failed with error %d for '%s'", spawnError, shown);
        return std::string();
    }
    const int fd = fds[0];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string result;
    bool complete = false;
    bool failed = false;
    char buffer[8192];
    while (!complete && !failed)
    {
        const int64_t remaining = deadline - steadyNowMs();
        struct pollfd pfd = {fd, POLLIN, 0};
        const int64_t pollMs = cancel != nullptr ? kCancellableCommandPollMs : kCommandPollMs;
        const int ready = poll(&pfd, 1, remaining <= 0 ? 0 : static_cast<int>(std::min<int64_t>(remaining, pollMs)));
        if (cancelled(cancel))
        {
            UTILS_LOG_E(logger, tag, "command '%s' cut short by stop", shown);
            failed = true;
            break;
        }
        if (steadyNowMs() >= deadline)
        {
            UTILS_LOG_E(logger, tag, "command '%s' timed out", shown);
            failed = true;
            break;
        }
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            UTILS_LOG_E(logger, tag, "select() failed on pipe for command '%s'", shown);
            failed = true;
            break;
        }
        if (ready != 1)
            continue;
        if (pfd.revents & (POLLERR | POLLNVAL))
        {
            UTILS_LOG_E(logger, tag, "pipe exception for command '%s'", shown);
            failed = true;
            break;
        }
        // An empty non-blocking pipe is not the end of the output: only a
        // read of 0 bytes (every writer gone) is.
        for (;;)
        {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n > 0)
            {
                try
                {
                    result.append(buffer, static_cast<size_t>(n));
                }
                catch (...)
                {
                    failed = true;
                    break;
                }
                continue;
            }
            if (n == 0)
                complete = true;
            else if (errno == EINTR)
                continue;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                UTILS_LOG_E(logger, tag, "pipe exception for command '%s'", shown);
                failed = true;
            }
            break;
        }
    }
    close(fd);

    if (failed)
    {
        reapCommand(pid, 0);
        return std::string();
    }
    // A command that closed its output but keeps running is still bound by
    // the time-out.
    if (!reapCommand(pid, deadline, cancel))
    {
        UTILS_LOG_E(logger, tag, "command '%s' timed out", shown);
        return std::string();
    }
    return result;
}

bool isBeingDebugged()
{
    return false;
}

int raiseThreadPriority()
{
    return 0;
}

unsigned openFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT_MAX)
        return UINT_MAX;
    return static_cast<unsigned>(limit.rlim_cur);
}

int lastError()
{
    return errno;
}

bool setBlocking(int fd, bool blocking)
{
    if (fd < 0)
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

Stopwatch::~Stopwatch() = default;

} // namespace Utils
