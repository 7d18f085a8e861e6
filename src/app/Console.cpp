/*
 * Reads operator commands one line at a time and carries them out through a server interface, so
 * the loop itself never touches the global server. run() takes the initial commands first, then
 * lines from readLine(), and hands each non-empty one to dispatch(), whose false answer ends the
 * loop. Commands that show server state go through runOnServer(), which refuses a stopped server
 * and otherwise waits a bounded time for the output. Prompts and replies go through write(), which
 * flushes at once because a prompt has no newline to push it out.
 */
#include "app/Console.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "app/ProcessGlobals.h"
#include "server/Corvane.h"
#include "shared/ILogger.h"
#include "shared/OstrelSemaphore.h"

namespace
{

constexpr const char* kTag = "main";
constexpr const char* kPrompt = "corvane> ";

constexpr const char* kHelpText = "?.....................help\n"
                                  "q.....................quit\n"
                                  "cfg...................show configuration\n"
                                  "lm....................log mute\n"
                                  "lu....................log unmute\n"
                                  "start.................start corvane\n"
                                  "stop..................stop corvane\n"
                                  "s.....................show stats\n"
                                  "r.....................show routing\n"
                                  "-.....................draw a line\n"
                                  "o.....................show connections\n"
                                  "fc....................show queue function counts\n"
                                  "c.....................clear the screen\n"
                                  "!<command>............run a shell command\n"
                                  "`<n>..................developer test n\n";

// The daemon's server as the console sees it. Start and stop run on "main".
class GlobalServer : public IConsoleServer
{
  public:
    // A null server answers false, so the start command reports a failure instead of crashing.
    bool start() override { return globalServer != nullptr && globalServer->start(); }
    void stop() override
    {
        if (globalServer != nullptr)
            globalServer->stop();
    }
    bool isRunning() override { return globalServer != nullptr && globalServer->isRunning(); }
    // This and the calls below do not test for null: the caller must first have seen isRunning()
    // answer true, as runOnServer() does.
    void showStats(const Written& written) override { globalServer->showStats(written); }
    void showConnections(const Written& written) override { globalServer->showConnections(written); }
    void showRouting(const Written& written) override { globalServer->showRouting(written); }
    void showConfiguration(const Written& written) override { globalServer->showConfiguration(written); }
    void showQueueFunctionCounts(const Written& written) override { globalServer->showQueueFunctionCounts(written); }
    void devTest(int number, const Written& written) override { globalServer->devTest(number, written); }
};

} // namespace

Console::Console(IConsoleServer& server, std::istream& in, std::ostream& out, const std::atomic<bool>& stopRequested,
                 int initialCommandsDelayMs)
    : _server(server), _in(in), _out(out), _stopRequested(stopRequested),
      _initialCommandsDelayMs(initialCommandsDelayMs)
{
}

Console::Ending Console::run(std::vector<std::string>& initialCommands)
{
    // The pause comes once, before the first initial command, not between commands.
    if (!initialCommands.empty())
    {
        write(std::string(kSeparatorWidth, '-') + "\nInitial commands will be executed in 2 seconds\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(_initialCommandsDelayMs));
    }

    for (;;)
    {
        // Looked at before every command, initial ones included. A request that comes while
        // readLine() blocks takes effect after that read has returned and its line has been
        // handled.
        if (_stopRequested.load())
            return Ending::StopRequested;

        std::string line;
        if (!initialCommands.empty())
        {
            // An overlong initial command is cut to the limit, whereas an overlong typed line is
            // dropped. The command leaves the vector before it runs, so after a q the caller still
            // holds the ones not reached.
            line = initialCommands.front().substr(0, kMaxLineLength);
            initialCommands.erase(initialCommands.begin());
            // Shown after the prompt as if typed.
            write(std::string(kPrompt) + line + "\n");
        }
        else
        {
            write(kPrompt);
            const Read read = readLine(line);
            if (read == Read::TooLong)
            {
                CV_LOGW(kTag, "console line longer than %zu characters ignored", kMaxLineLength);
                continue;
            }
            // Both conditions are needed: input ending in "stop" without a newline gives End with
            // text, and that text must still be dispatched.
            if (read == Read::End && line.empty())
            {
                write("\n");
                return Ending::EndOfInput;
            }
            // A last line without its newline still runs; the next read ends.
        }

        if (line.empty())
        {
            // Slows down an input that delivers nothing but newlines, which would otherwise print
            // prompts at full speed.
            std::this_thread::sleep_for(std::chrono::milliseconds(kEmptyLinePauseMs));
            continue;
        }
        if (!dispatch(line))
            return Ending::Quit;
    }
}

// Takes characters straight from the stream buffer so that the stored length stays bounded however
// long the line is. The newline is consumed but not stored.
Console::Read Console::readLine(std::string& line)
{
    line.clear();
    bool tooLong = false;
    std::streambuf* buffer = _in.rdbuf();
    // After an unterminated last line the stream is no longer good, so the following call ends
    // here with an empty line.
    if (buffer == nullptr || !_in.good())
        return Read::End;
    for (;;)
    {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof())
        {
            // sbumpc() works below the stream and leaves its state alone, so the end has to be
            // recorded by hand for the test at the top of the next call.
            _in.setstate(std::ios::eofbit);
            if (tooLong)
            {
                line.clear();
                return Read::TooLong;
            }
            return Read::End;
        }
        if (c == '\n')
            break;
        // Exactly 1023 characters fit. The 1024th sets the flag, and reading goes on to the
        // newline so that the rest is used up with the line.
        if (line.size() < kMaxLineLength)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    if (tooLong)
    {
        line.clear();
        return Read::TooLong;
    }
    return Read::Line;
}

bool Console::dispatch(const std::string& line)
{
    // Commands match exactly, so "s " with a trailing blank is not "s". A line that matches
    // nothing is ignored without a message and the console goes on.
    if (line == "?")
        write(kHelpText);
    else if (line == "q")
        return false;
    else if (line[0] == '!')
        runShellCommand(line.substr(1));
    else if (line == "c")
        runShellCommand("clear");
    else if (line == "-")
    {
        // The running number tells separators apart: the first prints "-0" followed by 81 dashes,
        // the second "-1" and the same rule.
        write("\n\n-" + std::to_string(_separatorCount) + std::string(kSeparatorWidth, '-') + "\n\n\n");
        ++_separatorCount;
    }
    else if (line == "lm")
    {
        if (globalLogger != nullptr)
        {
            globalLogger->setLevel(LOG_LEVEL_ERROR);
            globalLogger->setSyslog(false);
        }
    }
    else if (line == "lu")
    {
        if (globalLogger != nullptr)
        {
            // Sets fixed values rather than restoring those in force before lm, so a level chosen
            // through the environment at start-up does not come back.
            globalLogger->setLevel(LOG_LEVEL_DEBUG);
            globalLogger->setSyslog(true);
        }
    }
    else if (line == "start")
    {
        // Called directly: runOnServer() would refuse it, because the server is not running yet.
        if (_server.start())
            CV_LOGI(kTag, "corvane started");
        else
            CV_LOGE(kTag, "corvane did not start");
    }
    else if (line == "stop")
    {
        _server.stop();
        CV_LOGI(kTag, "corvane stopped");
    }
    else if (line == "s")
        runOnServer([this](const IConsoleServer::Written& written) { _server.showStats(written); });
    else if (line == "o")
        runOnServer([this](const IConsoleServer::Written& written) { _server.showConnections(written); });
    else if (line == "r")
        runOnServer([this](const IConsoleServer::Written& written) { _server.showRouting(written); });
    else if (line == "cfg")
        runOnServer([this](const IConsoleServer::Written& written) { _server.showConfiguration(written); });
    else if (line == "fc")
        runOnServer([this](const IConsoleServer::Written& written) { _server.showQueueFunctionCounts(written); });
    else if (line[0] == '`')
    {
        // Parsed here and captured by value, so the number is fixed before the server's thread
        // sees it: "`7" gives 7, while "`" and "`7x" give 0.
        const int number = developerTestNumber(line.substr(1));
        runOnServer([this, number](const IConsoleServer::Written& written) { _server.devTest(number, written); });
    }
    return true;
}

void Console::runOnServer(const std::function<void(const IConsoleServer::Written&)>& show)
{
    // A stopped server runs no tasks: say so rather than post one.
    if (!_server.isRunning())
    {
        write("the server is stopped\n");
        return;
    }
    // Shared: a block written after the wait gave up still finds it.
    std::shared_ptr<OstrelSemaphore> written = std::make_shared<OstrelSemaphore>();
    // The callback owns its own reference to the semaphore, because show() may return before the
    // block has been written.
    show([written]() { written->notify(); });
    // The outcome is not examined: after a timeout the prompt simply returns, and the block may
    // still appear later.
    written->waitFor(kDumpWaitMs);
}

void Console::runShellCommand(const std::string& command)
{
    // What the console wrote must precede whatever the command writes.
    _out.flush();
    fflush(stdout);
    // A negative result means that the child could not be created or waited for. A command that
    // runs and exits with an error is not logged.
    if (system(command.c_str()) < 0)
        CV_LOGE(kTag, "the command '%s' failed", command.c_str());
}

void Console::write(const std::string& text)
{
    _out.write(text.data(), static_cast<std::streamsize>(text.size()));
    _out.flush();
}

int Console::developerTestNumber(const std::string& text)
{
    // strtol would also take leading blanks.
    if (text.empty() || isspace(static_cast<unsigned char>(text[0])))
        return 0;
    // strtol() does not reset errno on success, so an old ERANGE would make a good number look out
    // of range.
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    // In order, this refuses text without digits, trailing characters as in "12x", values beyond
    // long, and values such as 3000000000 that fit a 64-bit long but not an int.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

Console::Ending runConsole()
{
    // Holds no pointer of its own; each call reads globalServer afresh.
    GlobalServer server;
    Console console(server, std::cin, std::cout, stopRequested);
    return console.run(initialCommands);
}
