#pragma once

// The real corvaned as end-to-end tests run it: a child process in its own
// process group, listening on a free loopback port, stopped with SIGTERM and
// killed (with its group) when it will not stop. Waits are generous: the
// daemon runs under sanitizers on a shared machine.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace DaemonProcess
{

constexpr int kStartWaitMs = 30000;
constexpr int kStopWaitMs = 30000;
constexpr int kPollMs = 50;
// Far above any load figure, so admission never refuses for CPU.
constexpr uint32_t kNoCpuLimit = 1000000;

// CV_DAEMON_BINARY in the environment names another build of the daemon, so
// that a benchmark can run two builds in turns.
inline std::string binary()
{
    const char* chosen = ::getenv("CV_DAEMON_BINARY");
    return chosen != nullptr && chosen[0] != 0 ? std::string(chosen) : std::string(CV_BINARY_DIR) + "/corvaned";
}

inline bool built()
{
    struct stat info = {};
    return ::stat(binary().c_str(), &info) == 0;
}

inline int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Output files of the daemons started here, by process: start makes one when
// the caller names none, so that a daemon that fails says why.
struct DaemonOutput
{
    std::string path;
    bool owned = false;
};

inline std::map<pid_t, DaemonOutput>& outputs()
{
    static std::map<pid_t, DaemonOutput> byProcess;
    return byProcess;
}

inline std::string outputTail(const std::string& path)
{
    constexpr std::streamoff kTailBytes = 6000;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size <= 0)
        return "(no output)";
    file.seekg(size > kTailBytes ? size - kTailBytes : 0);
    text << file.rdbuf();
    return text.str();
}

// Forgets pid's output, deleting the file start made for it.
inline std::string takeOutput(pid_t pid, bool wantTail)
{
    auto found = outputs().find(pid);
    if (found == outputs().end())
        return std::string();
    const std::string tail = wantTail ? "\n--- corvaned output ---\n" + outputTail(found->second.path) : std::string();
    if (found->second.owned)
        std::remove(found->second.path.c_str());
    outputs().erase(found);
    return tail;
}

inline std::vector<uint8_t> jsonPayload(const nlohmann::json& body)
{
    const std::string text = body.dump();
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Starts the daemon on the configuration file and port, its output going to
// outputPath (a file of its own when empty, shown if the daemon fails), and
// waits until it listens.
// maxDescriptors, when not 0, is the daemon's limit of open descriptors;
// logLevel its "-ll:" level (1: errors).
inline ::testing::AssertionResult start(const std::string& configurationPath, int port, const std::string& outputPath,
                                        pid_t& pid, rlim_t maxDescriptors = 0, int logLevel = 1)
{
    pid = -1;
    if (port <= 0)
        return ::testing::AssertionFailure() << "no free loopback port";
    const std::string daemon = binary();
    const std::string cfg = "-cfg:" + configurationPath;
    const std::string portSwitch = "-port:" + std::to_string(port);
    DaemonOutput output{outputPath, false};
    if (output.path.empty())
    {
        char made[] = "/tmp/corvaned-output-XXXXXX";
        const int fd = ::mkstemp(made);
        if (fd < 0)
            return ::testing::AssertionFailure() << "no output file";
        ::close(fd);
        output = DaemonOutput{made, true};
    }
    pid = ::fork();
    if (pid < 0)
        return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0)
    {
        ::setpgid(0, 0);
        if (maxDescriptors != 0)
        {
            const rlimit limit = {maxDescriptors, maxDescriptors};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            // UndefinedBehaviorSanitizer probes memory through a pipe when it
            // checks a dynamic type; with no descriptor free it reports every
            // object as having an invalid vptr. Its reports go on, the
            // daemon is not ended by them.
            const char* options = ::getenv("UBSAN_OPTIONS");
            const std::string ubsan = std::string(options != nullptr ? options : "") + ":halt_on_error=0";
            ::setenv("UBSAN_OPTIONS", ubsan.c_str(), 1);
        }
        const int fd = ::open(output.path.c_str(), O_WRONLY | O_TRUNC);
        if (fd >= 0)
        {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        const std::string level = "-ll:" + std::to_string(logLevel);
        ::execl(daemon.c_str(), daemon.c_str(), cfg.c_str(), portSwitch.c_str(), "-nosyslog", level.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    outputs()[pid] = output;

    for (int waited = 0; waited < kStartWaitMs; waited += kPollMs)
    {
        const int fd = connectLoopback(port);
        if (fd >= 0)
        {
            ::close(fd);
            return ::testing::AssertionSuccess();
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0)
        {
            const std::string tail = takeOutput(pid, true);
            pid = -1;
            return ::testing::AssertionFailure() << "corvaned ended during start" << tail;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return ::testing::AssertionFailure() << "corvaned did not listen on port " << port << takeOutput(pid, true);
}

// Stops a daemon start gave; it must end by itself with status 0.
inline ::testing::AssertionResult stop(pid_t pid)
{
    if (pid <= 0)
        return ::testing::AssertionSuccess();
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < kStopWaitMs; waited += kPollMs)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            const std::string tail = takeOutput(pid, !clean);
            if (clean)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "status " << status << tail;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return ::testing::AssertionFailure() << "corvaned did not stop" << takeOutput(pid, true);
}

} // namespace DaemonProcess
