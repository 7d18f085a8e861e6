#pragma once

// corvaned run with its console: -interactive, standard input on a pipe the
// test types into, output in a file, leading its own process group.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/DaemonProcess.h"
#include "shared/Utils.h"

namespace DaemonProcess
{

// Generous: the daemon runs under the sanitizers beside other tests.
constexpr int64_t kConsoleWaitMs = 30000;
constexpr int kConsolePollMs = 20;

// corvaned -interactive with a pipe for its standard input and its output in
// a file, leading its own process group.
class ConsoleDaemon
{
  public:
    ConsoleDaemon(const std::string& configurationPath, int port, const std::string& outputPath,
                  const std::vector<std::string>& extraArguments)
        : _outputPath(outputPath)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        std::vector<std::string> arguments = {binary(), "-cfg:" + configurationPath, "-port:" + std::to_string(port),
                                              "-nosyslog", "-interactive"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        _pid = ::fork();
        if (_pid == 0)
        {
            ::setpgid(0, 0);
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            // Names a locale no machine has: the statistics must still print.
            ::setenv("LC_ALL", "xx_NO.NOSUCH", 1);
            ::setenv("OSTREL_LOG_USE_COLORS", "no", 1);
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(&argument[0]);
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        if (_pid > 0)
            ::setpgid(_pid, _pid);
        _input = fds[1];
    }

    ~ConsoleDaemon()
    {
        if (_input >= 0)
            ::close(_input);
        if (_pid > 0 && !_ended)
        {
            ::kill(-_pid, SIGKILL);
            ::waitpid(_pid, &_status, 0);
        }
    }

    bool started() const { return _pid > 0 && _input >= 0; }
    pid_t pid() const { return _pid; }

    bool type(const std::string& line)
    {
        const std::string text = line + "\n";
        return ::write(_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    std::string output() const
    {
        std::ifstream in(_outputPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // What the console itself printed: the output without the daemon's log
    // lines, which its threads may write between a prompt and its answer
    // (a busy machine brings the CPU warning at any second).
    std::string console() const
    {
        const std::string text = output();
        std::string kept;
        kept.reserve(text.size());
        for (size_t i = 0; i < text.size();)
        {
            if (!startsLogLine(text, i))
            {
                kept += text[i++];
                continue;
            }
            const size_t end = text.find('\n', i);
            i = end == std::string::npos ? text.size() : end + 1;
        }
        return kept;
    }

    // Where the console's text after from holds fragment; npos when it never
    // does.
    size_t waitForOutput(const std::string& fragment, size_t from = 0)
    {
        return waitFor([&]() { return console().find(fragment, from); });
    }

    // Where the whole output after from, log lines included, holds fragment;
    // npos when it never does.
    size_t waitForLog(const std::string& fragment, size_t from = 0)
    {
        return waitFor([&]() { return output().find(fragment, from); });
    }

    // The exit status, or -1 when the process did not exit by itself in time.
    int waitForExit()
    {
        const int64_t start = Utils::steadyNowMs();
        while (!_ended && Utils::steadyNowMs() - start < kConsoleWaitMs)
        {
            if (::waitpid(_pid, &_status, WNOHANG) == _pid)
                _ended = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(kConsolePollMs));
        }
        return _ended && WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
    }

  private:
    // A log line opens with "2026-12-16 20:16:34.079 [".
    static bool startsLogLine(const std::string& text, size_t at)
    {
        static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd [";
        if (text.size() - at < sizeof(kShape) - 1)
            return false;
        for (size_t k = 0; k + 1 < sizeof(kShape); ++k)
        {
            const char c = text[at + k];
            if (kShape[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[k])
                return false;
        }
        return true;
    }

    template <class F> size_t waitFor(F found)
    {
        const int64_t start = Utils::steadyNowMs();
        while (Utils::steadyNowMs() - start < kConsoleWaitMs)
        {
            const size_t at = found();
            if (at != std::string::npos)
                return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(kConsolePollMs));
        }
        return std::string::npos;
    }

    std::string _outputPath;
    pid_t _pid = -1;
    int _input = -1;
    int _status = 0;
    bool _ended = false;
};

// Waits until port takes connections (listening) or refuses them.
inline bool waitForListening(int port, bool listening)
{
    const int64_t start = Utils::steadyNowMs();
    while (Utils::steadyNowMs() - start < kConsoleWaitMs)
    {
        const int fd = connectLoopback(port);
        if (fd >= 0)
            ::close(fd);
        if ((fd >= 0) == listening)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kConsolePollMs));
    }
    return false;
}

} // namespace DaemonProcess
