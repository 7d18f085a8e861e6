#pragma once

// Two network namespaces joined by a veth pair, for tests whose datagrams
// must not leave the machine: one end for the code under test, the other
// for whoever talks to it.

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/Utils.h"

extern char** environ;

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace NamespaceLink
{

inline constexpr char kAdvertiserAddress[] = "10.231.0.1";
inline constexpr char kClientAddress[] = "10.231.0.2";
inline constexpr char kProbeDir[] = CV_TEST_SOURCE_DIR "/discovery/probes";
inline constexpr char kPython[] = "/usr/bin/python3";

inline int run(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str());
}

// The last line the command printed.
inline std::string lastLine(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char line[65536];
    while (fgets(line, sizeof(line), pipe) != nullptr)
        out = line;
    pclose(pipe);
    return out;
}

// Two network namespaces joined by a veth pair, each end with an address of
// 10.231.0.0/24 and a route for multicast; removed on destruction.
class TwoNamespaceLink
{
  public:
    TwoNamespaceLink()
    {
        std::string id = std::to_string(getpid());
        advertiserNs = "cvmdns-a-" + id;
        clientNs = "cvmdns-b-" + id;
        advertiserIf = "cvma" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        clientIf = "cvmb" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
    }
    ~TwoNamespaceLink()
    {
        if (_created)
        {
            run("ip netns del " + advertiserNs);
            run("ip netns del " + clientNs);
        }
    }

    bool create()
    {
        if (run("ip netns add " + advertiserNs) != 0)
            return false;
        _created = true;
        const std::string a = "ip -n " + advertiserNs + " ";
        const std::string b = "ip -n " + clientNs + " ";
        return run("ip netns add " + clientNs) == 0 &&
               run(a + "link add " + advertiserIf + " type veth peer name " + clientIf + " netns " + clientNs) == 0 &&
               run(a + "addr add " + kAdvertiserAddress + "/24 dev " + advertiserIf) == 0 &&
               run(b + "addr add " + kClientAddress + "/24 dev " + clientIf) == 0 && run(a + "link set lo up") == 0 &&
               run(b + "link set lo up") == 0 && run(a + "link set " + advertiserIf + " up") == 0 &&
               run(b + "link set " + clientIf + " up") == 0 &&
               run(a + "route add 224.0.0.0/4 dev " + advertiserIf) == 0 &&
               run(b + "route add 224.0.0.0/4 dev " + clientIf) == 0;
    }

    // Runs a probe script in the client's namespace; its JSON line.
    nlohmann::json probe(const std::string& script, const std::string& arguments) const
    {
        std::string line = lastLine("ip netns exec " + clientNs + " " + kPython + " " + kProbeDir + "/" + script + " " +
                                    arguments + " 2>&1");
        nlohmann::json result = nlohmann::json::parse(line, nullptr, false);
        if (result.is_discarded())
            ADD_FAILURE() << "probe " << script << " printed: " << line;
        return result;
    }

    std::string advertiserNs;
    std::string clientNs;
    std::string advertiserIf;
    std::string clientIf;

  private:
    bool _created = false;
};

// Moves the calling thread into a named network namespace and back.
class InNamespace
{
  public:
    explicit InNamespace(const std::string& name)
    {
        _home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = _home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~InNamespace()
    {
        if (entered)
            setns(_home, CLONE_NEWNET);
        if (_home >= 0)
            close(_home);
    }

    bool entered = false;

  private:
    int _home = -1;
};

// Why the link cannot be made here, or empty once it is.
inline std::string createLink(TwoNamespaceLink& link)
{
    if (geteuid() != 0)
        return "network namespaces need root";
    if (!link.create())
        return "network namespaces are not available here";
    return "";
}

// An i/o event loop on a thread of its own, with the calling thread moved
// into a namespace while it runs: sockets the thread makes meanwhile belong
// to that namespace.
class EventLoopInNamespace
{
  public:
    ~EventLoopInNamespace() { stop(); }

    bool start(const std::string& ns)
    {
        evthread_use_pthreads();
        _inside = std::make_unique<InNamespace>(ns);
        if (!_inside->entered)
            return false;
        base = event_base_new();
        if (base == nullptr)
            return false;
        _loop = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
        return true;
    }

    // After whatever uses the loop has stopped.
    void stop()
    {
        if (base != nullptr)
        {
            event_base_loopbreak(base);
            if (_loop.joinable())
                _loop.join();
            event_base_free(base);
            base = nullptr;
        }
        _inside.reset();
    }

    event_base* base = nullptr;

  private:
    std::unique_ptr<InNamespace> _inside;
    std::thread _loop;
};

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// corvaned run in a named namespace with debug logging into a file, in a
// process group of its own; stopped with SIGTERM (killed past the bound).
class DaemonInNamespace
{
  public:
    static constexpr const char* kDaemonPath = CV_BINARY_DIR "/corvaned";
    // The daemon runs under the sanitizers, next to other tests.
    static constexpr int64_t kStartBoundMs = 30000;
    static constexpr int64_t kStopBoundMs = 20000;

    ~DaemonInNamespace() { stop(); }

    bool start(const std::string& ns, const std::string& configurationPath, const std::string& outputPath)
    {
        _output = outputPath;
        std::vector<std::string> storage = {
            "ip", "netns", "exec", ns, kDaemonPath, "-cfg:" + configurationPath, "-nosyslog", "-loglevel:4"};
        std::vector<char*> argv;
        for (std::string& argument : storage)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&_pid, "ip", &actions, &attributes, argv.data(), environ) != 0)
            _pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return _pid > 0;
    }

    // Waits until the output holds the fragment, the bound passes or the
    // daemon ends.
    bool waitForOutput(const std::string& fragment, int64_t boundMs = kStartBoundMs)
    {
        const int64_t start = Utils::steadyNowMs();
        while (Utils::steadyNowMs() - start < boundMs)
        {
            if (output().find(fragment) != std::string::npos)
                return true;
            if (_pid > 0 && waitpid(_pid, nullptr, WNOHANG) == _pid)
            {
                _pid = -1;
                return output().find(fragment) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string output() const { return readFile(_output); }

    // True when the daemon ended by itself within the bound.
    bool stop()
    {
        if (_pid <= 0)
            return true;
        kill(-_pid, SIGTERM);
        const int64_t start = Utils::steadyNowMs();
        int status = 0;
        while (waitpid(_pid, &status, WNOHANG) == 0)
        {
            if (Utils::steadyNowMs() - start > kStopBoundMs)
            {
                kill(-_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                _pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        _pid = -1;
        return true;
    }

  private:
    pid_t _pid = -1;
    std::string _output;
};

} // namespace NamespaceLink
