#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

// What the console asks of the server. The daemon hands it the running
// server; tests hand it a fake.
class IConsoleServer
{
  public:
    // Called, on whatever thread wrote it, once a dump's block is out.
    using Written = std::function<void()>;

    virtual ~IConsoleServer() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    // Each dump and the developer test run on the server's own thread and
    // print there; written follows, unless the server drops the task.
    virtual void showStats(const Written& written) = 0;
    virtual void showConnections(const Written& written) = 0;
    virtual void showRouting(const Written& written) = 0;
    virtual void showConfiguration(const Written& written) = 0;
    virtual void showQueueFunctionCounts(const Written& written) = 0;
    virtual void devTest(int number, const Written& written) = 0;
};

// The operator's console: one command per line from an input stream, after
// the initial commands of the command line. Runs on "main" only.
class Console
{
  public:
    // A line holds at most this many characters; a longer one is dropped
    // whole, so that its tail never runs as a command of its own.
    static constexpr size_t kMaxLineLength = 1023;
    static constexpr int kInitialCommandsDelayMs = 2000;
    static constexpr int kEmptyLinePauseMs = 10;
    static constexpr int kSeparatorWidth = 81;
    // How long the next prompt waits for the block a dump writes: long
    // enough for a busy server, short enough that a stuck one never holds
    // the console.
    static constexpr int kDumpWaitMs = 1000;

    enum class Ending
    {
        Quit,          // the operator typed q
        EndOfInput,    // nothing more can be read
        StopRequested, // stopRequested was set
    };

    Console(IConsoleServer& server, std::istream& in, std::ostream& out, const std::atomic<bool>& stopRequested,
            int initialCommandsDelayMs = kInitialCommandsDelayMs);

    // Runs initialCommands (taking each out as it runs), then the lines of
    // the input, until one of the endings.
    Ending run(std::vector<std::string>& initialCommands);

    // The number a backtick command hands to the developer test: the text
    // read as a whole signed decimal number, 0 when it is not one.
    static int developerTestNumber(const std::string& text);

  private:
    enum class Read
    {
        Line,
        TooLong,
        End,
    };

    Read readLine(std::string& line);
    // False after q.
    bool dispatch(const std::string& line);
    void runShellCommand(const std::string& command);
    // Runs a dump or the developer test and waits, bounded, for its block,
    // so that the block stands under the command that asked for it.
    void runOnServer(const std::function<void(const IConsoleServer::Written&)>& show);
    // The text reaches the output with one write, so that log lines written
    // to the same standard output cannot land inside it.
    void write(const std::string& text);

    IConsoleServer& _server;
    std::istream& _in;
    std::ostream& _out;
    const std::atomic<bool>& _stopRequested;
    const int _initialCommandsDelayMs;
    int32_t _separatorCount = 0;
};

// The console on standard input and output against globalServer, with the
// process's initial commands.
Console::Ending runConsole();
