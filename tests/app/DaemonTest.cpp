/*
 * Starts the built corvaned executable as a child process and judges it from outside: by exit
 * status, by log text and by how it takes signals. Daemon owns one process: its constructor spawns
 * it with the output redirected to a file, waitForOutput() and waitForExit() poll that file and
 * the process, and the destructor kills what is left. DaemonFixture supplies a temporary directory
 * with a self-signed identity, configuration text and, on request, a certificate store. A typical
 * test writes a configuration, starts a Daemon, waits for a log line or the exit, then checks
 * status and output. Log lines are matched literally, so a message changed in the daemon has to be
 * changed here too.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/CertStore.h"
#include "shared/FreePorts.h"
#include "shared/RecordingLogger.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace
{

// CV_BINARY_DIR has to be a string literal supplied by the build, because it is joined to
// "/corvaned" at compile time.
const char kDaemonPath[] = CV_BINARY_DIR "/corvaned";
// The --version test compares the whole output with this text, so it has to change together with
// the daemon's version.
const char kVersionText[] = "1.263.9117";
const char kUsageLine[] = "usage: corvaned [-id:<id>] [-cfg:<config_file>] [-cs:<cert_store>] "
                          "[-csp:<cert_store_pwd_hex>] [-interactive] [-loglevel:<level>] "
                          "[-mrs:<max_run_secs>] [-nosyslog]";
// Goes unchanged to CertStore::create() and behind -csp:. Its 10 characters also fix how many
// asterisks the command-line check expects.
const char kStorePassword[] = "c0ffee0123";
// A password that does not open the store. Long enough that no pointer or
// id in the output holds it by chance.
const char kWrongStorePassword[] = "0bad5eed0bad5eed";

// Generous bounds: the daemon runs under the sanitizers, next to other tests.
constexpr int64_t kStartBoundMs = 30000;
constexpr int64_t kExitBoundMs = 30000;
// A signal-wait stop is due within about a second; this only bounds the test.
constexpr int64_t kSignalStopBoundMs = 20000;

// One corvaned process, leading its own process group (the hung-shutdown
// guard kills the whole group), with standard output and error in a file.
class Daemon
{
  public:
    // A launcher, when given, is a command line that ends by exec'ing its
    // last argument, the daemon, with the daemon's arguments.
    Daemon(const std::vector<std::string>& arguments, const std::string& outputPath,
           const std::vector<std::string>& extraEnvironment = {}, const std::vector<std::string>& launcher = {})
        : _outputPath(outputPath)
    {
        // Owns the characters that argv points into, so it must be complete before the first
        // pointer is taken: a later push_back could move the strings. With a launcher, storage[0]
        // is the launcher's program and the daemon's path becomes one of its arguments; without
        // one, storage[0] is the daemon.
        std::vector<std::string> storage = launcher;
        storage.push_back(kDaemonPath);
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : storage)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);

        // The child gets the test's own environment without its OSTREL_ settings, so that logging
        // variables set on a developer's or build machine cannot change the output the tests
        // match.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
        {
            // 7 is the length of "OSTREL_": "OSTREL_LOG_LEVEL=1" is left out, "PATH=/bin" is kept.
            if (strncmp(*e, "OSTREL_", 7) != 0)
                environment.emplace_back(*e);
        }
        environment.emplace_back("OSTREL_LOG_SYSLOG=no");
        environment.emplace_back("OSTREL_LOG_USE_COLORS=no");
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child in the order they are added. With /dev/null as input, a
        // console started by -interactive meets the end of input at once.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // O_TRUNC lets a test start one daemon after another on the same path without finding the
        // output of the one before.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Duplicating the descriptor makes both streams share one file offset. Opening the file a
        // second time would give standard error an offset of its own, and the two would overwrite
        // each other.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's pid, which is what lets the
        // destructor address it as -_pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        // Takes a path without searching PATH, and returns the error number instead of setting
        // errno. A program that cannot be executed may also show up as a child that exits with
        // 127, so started() alone does not prove that the daemon runs.
        if (posix_spawn(&_pid, storage[0].c_str(), &actions, &attributes, argv.data(), envp.data()) != 0)
            _pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Cleans up when a test leaves early through an ASSERT. The check on _ended matters because
    // the pid of a reaped child may be reused, and the check on _pid because -1 would be negated
    // to 1, a process that is not ours. waitpid() then removes the zombie.
    ~Daemon()
    {
        if (_pid > 0 && !_ended)
        {
            kill(-_pid, SIGKILL);
            waitpid(_pid, &_status, 0);
        }
    }

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }

    // Reads the whole file afresh on each call through its own descriptor, so the daemon's write
    // offset is untouched. While the daemon runs, the text may end in the middle of a line. A file
    // that cannot be opened gives an empty string.
    std::string output() const
    {
        std::ifstream in(_outputPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool hasLine(const std::string& fragment) const { return output().find(fragment) != std::string::npos; }

    // Polls every 20 ms or so until the text appears, the process ends or the time is up. Giving
    // up early when the daemon has died keeps a failed start from costing the full bound.
    bool waitForOutput(const std::string& fragment, int64_t boundMs = kStartBoundMs)
    {
        const int64_t start = Utils::steadyNowMs();
        while (Utils::steadyNowMs() - start < boundMs)
        {
            if (hasLine(fragment))
                return true;
            // The process may have written the text after the search above and then ended, so the
            // output is searched once more.
            if (!running())
                return hasLine(fragment);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Not a mere query: the first call after the process has ended reaps it and keeps its status
    // in _status. A second waitpid() could not return it again, hence the early return on _ended.
    bool running()
    {
        if (_ended)
            return false;
        if (waitpid(_pid, &_status, WNOHANG) == _pid)
            _ended = true;
        return !_ended;
    }

    // The exit status, or -1 when the process did not exit by itself in time.
    int waitForExit(int64_t boundMs = kExitBoundMs)
    {
        const int64_t start = Utils::steadyNowMs();
        while (running() && Utils::steadyNowMs() - start < boundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Asked again after the loop, so an exit during the last sleep still counts.
        if (running())
            return -1;
        // A process killed by a signal gives -1, the same as a timeout, so a crash cannot pass for
        // status 0 or 1.
        return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
    }

    // Shows the argument memory as it is at the moment of the call, with NUL bytes between the
    // arguments, so a test can see whether the daemon has overwritten some of it. Once the process
    // has been reaped the file is gone and the result is empty.
    std::string commandLine() const
    {
        std::ifstream in("/proc/" + std::to_string(_pid) + "/cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string _outputPath;
    pid_t _pid = -1;
    int _status = 0;
    bool _ended = false;
};

// A temporary directory with the daemon's output, configuration, identity
// and certificate store. Each daemon gets its own node id.
class DaemonFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/daemon-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        _outputPath = _dir + "/output.log";
        _configPath = _dir + "/corvaned.json";
        // Both PEM files come from this one identity, so they match; cases that need a mismatch
        // write a second key.
        _identity = TestCerts::makeSelfSigned("localhost");
        writeFile(_dir + "/server.pem", _identity.certificatePem);
        writeFile(_dir + "/server.key", _identity.keyPem);
    }

    // Daemon objects are local to the test bodies, so their processes are gone before the
    // directory is removed.
    void TearDown() override { Utils::removeDirectoryRecursively(_dir.c_str()); }

    // Replaces what the file held. The stream is closed on return, so a daemon started next finds
    // the complete text.
    static void writeFile(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // A configuration that starts a light server on a loopback ephemeral port;
    // members (without braces) are appended and win over the defaults here.
    std::string configuration(const std::string& members = "", bool withIdentity = true) const
    {
        // The counter tells apart daemons started by one test process, and the pid those of test
        // processes running side by side, as in "daemon-test-4711-1" and "daemon-test-4711-2".
        static int counter = 0;
        std::string text = "{\"id\": \"daemon-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) +
                           "\", \"listenPort\": 0, \"ipFamily\": 4, \"interfaceName\": \"lo\", \"ioPools\": 1,"
                           " \"configurationCheckSignalName\": \"\", \"udpStreaming\": {\"enabled\": false},"
                           " \"tls\": {\"verifyPeers\": false}";
        // Left out for tests that expect a missing identity, take it from a store, or bring a
        // "certificate" member of their own.
        if (withIdentity)
        {
            text += ", \"certificate\": {\"certificate\": \"@file://" + _dir + "/server.pem\", \"key\": \"@file://" +
                    _dir + "/server.key\"}";
        }
        // A member given here stands behind the default of the same name: "ipFamily": 5 yields a
        // text with 4 first and 5 last. The order must stay this way, since the later one is to
        // win.
        if (!members.empty())
            text += ", " + members;
        return text + "}";
    }

    // There is one _configPath in a fixture object, so a daemon must have read its configuration
    // before this is called again; the test with two servers writes the second file itself. As an
    // argument of the Daemon constructor, the call finishes before the process is spawned.
    std::vector<std::string> withConfiguration(const std::string& text, std::vector<std::string> arguments = {})
    {
        writeFile(_configPath, text);
        arguments.insert(arguments.begin(), "-cfg:" + _configPath);
        return arguments;
    }

    // A store holding the identity tagged tag (with its key) and its
    // certificate again as a CA tagged "-ca".
    std::string makeCertStore(const char* tag)
    {
        RecordingLogger quiet;
        const std::string path = _dir + "/store.cs";
        CertStore store;
        // EXPECT instead of ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_TRUE(store.create(path.c_str(), kStorePassword));
        // tag may carry several tags joined by commas, as in "-cvdefault,-cvwsdefault".
        EXPECT_TRUE(store.putCertificate("server", _identity.certificatePem.c_str(), _identity.keyPem.c_str(), tag));
        EXPECT_TRUE(store.putCertificate("ca", _identity.certificatePem.c_str(), nullptr, "-ca"));
        return path;
    }

    std::string _dir;
    std::string _outputPath;
    std::string _configPath;
    TestCerts::Identity _identity;
};

// A TCP connection to the loopback port, closed at once: the daemon logs
// its coming and going.
void connectAndClose(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(fd);
}

} // namespace

TEST_F(DaemonFixture, VersionPrintsOnlyTheVersionWhereverItStands)
{
    // The second list holds an unknown switch and a configuration path that is not meant to exist.
    // Status 0 and nothing but the version line show that --version is honoured before the other
    // arguments are judged.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"-bogus", "-cfg:/nowhere", "--version"}})
    {
        Daemon daemon(arguments, _outputPath);
        ASSERT_TRUE(daemon.started());
        EXPECT_EQ(0, daemon.waitForExit());
        EXPECT_EQ(std::string(kVersionText) + "\n", daemon.output());
    }
}

TEST_F(DaemonFixture, BadArgumentPrintsTheBannerThenTheRefusalThenTheUsageLine)
{
    // Used as a password typed with the wrong syntax, once behind "-csp=" and once bare. The
    // refusal may quote the switch but not what follows it, and names a bare word by its position.
    const std::string password = "00112233445566778899aabbccddeeff";
    const struct
    {
        std::string argument;
        std::string refusal;
    } cases[] = {
        {"-bogus", "unknown switch '-bogus'"},
        {"-cgf:x", "unknown switch '-cgf:'"},
        {"-fips", "unknown switch '-fips'"},
        {"-logfd:abc", "-logfd: needs a descriptor number, not 'abc'"},
        {"-logfd:", "-logfd: needs a descriptor number, not ''"},
        {"-interactive=1", "unknown switch '-interactive='"},
        {"-csp=" + password, "unknown switch '-csp='"},
        {password, "argument 2 is not a switch"},
    };
    for (const auto& c : cases)
    {
        const std::string& argument = c.argument;
        // -nosyslog comes first, which makes the argument under test number 2, as the refusal of
        // the bare word says.
        Daemon daemon({"-nosyslog", argument}, _outputPath);
        ASSERT_TRUE(daemon.started());
        EXPECT_EQ(1, daemon.waitForExit()) << argument;
        const std::string output = daemon.output();
        const size_t banner = output.find(std::string("Corvane version ") + kVersionText);
        const size_t refusal = output.find(std::string("\n") + c.refusal + "\n");
        const size_t usage = output.find(std::string(kUsageLine) + "\n");
        ASSERT_NE(std::string::npos, banner) << output;
        ASSERT_NE(std::string::npos, refusal) << argument << "\n" << output;
        ASSERT_NE(std::string::npos, usage) << argument << "\n" << output;
        EXPECT_LT(banner, refusal);
        // Skips the line break, the refusal and its own line break. With the break at 100 and the
        // 23 characters of "unknown switch '-bogus'", the usage line must start at 125.
        EXPECT_EQ(refusal + 1 + c.refusal.size() + 1, usage) << "the refusal is the line before the usage line";
        EXPECT_NE(std::string::npos, output.find("Instance: "));
        // A bad switch has to be refused before the configuration is touched.
        EXPECT_EQ(std::string::npos, output.find("loading configuration")) << argument;
        EXPECT_EQ(std::string::npos, output.find(password)) << output;
    }
}

TEST_F(DaemonFixture, StartupFailuresEndWithStatusOneAndTheirLine)
{
    const std::string absentStore = _dir + "/absent.cs";
    const std::string store = makeCertStore("-cvdefault");
    int busyPort = 0;
    // Binds port 0 on loopback and asks getsockname() which port the system gave. The socket stays
    // open until the loop is over, so the daemon of the last case finds the port taken.
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(busy, 1));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length));
    busyPort = ntohs(address.sin_port);

    struct Case
    {
        std::string name;
        std::string configuration; // empty: no file written
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    const std::string cfg = "-cfg:" + _configPath;
    // Each case must end with status 1 and show all its lines. The port numbers above the range
    // would look valid if cut to 16 bits: 70000 would become 4464 and 71900 would become 6364.
    // Expecting a refusal keeps such a server from listening on a port nobody asked for.
    const Case cases[] = {
        {"bad JSON",
         "{\"id\": \"x\",}",
         {cfg},
         {"E/main: exception while loading configuration from '" + _configPath + "'",
          "F/main: failed to load configuration '" + _configPath + "'"}},
        {"comment in JSON",
         "// x\n" + configuration(),
         {cfg},
         {"E/main: exception while loading configuration from '" + _configPath + "'"}},
        {"unknown interface",
         configuration("\"interfaceName\": \"no-such-nic9\""),
         {cfg},
         {"F/main: interface 'no-such-nic9' not found found - the following nics are present:",
          "F/main: failed to load configuration '" + _configPath + "'"}},
        {"FIPS module missing",
         configuration("\"fipsCrypto\": {\"enabled\": true, \"path\": \"" + _dir + "\"}"),
         {cfg},
         {"F/main: failed to set FIPS crypto"}},
        {"store missing",
         configuration(),
         {cfg, "-cs:" + absentStore, "-csp:00"},
         {"F/main: failed to open certificate store '" + absentStore + "'"}},
        {"store password wrong",
         configuration(),
         {cfg, "-cs:" + store, std::string("-csp:") + kWrongStorePassword},
         {"F/main: failed to open certificate store '" + store + "'"}},
        {"no identity",
         configuration("", false),
         {cfg},
         {"F/main: no security certificate and/or key provided - aborting"}},
        {"only a certificate",
         configuration("\"certificate\": {\"certificate\": \"x\"}", false),
         {cfg},
         {"F/main: no security certificate and/or key provided - aborting"}},
        {"no websocket identity",
         configuration("\"websocket\": {\"enabled\": true, \"listenPort\": 0}"),
         {cfg},
         {"F/main: no security certificate and/or key provided for websocket - aborting"}},
        {"invalid ipFamily", configuration("\"ipFamily\": 5"), {cfg}, {"F/main: invalid 'ipFamily'"}},
        {"listen port above the range",
         configuration("\"listenPort\": 70000"),
         {cfg},
         {"F/main: listenPort 70000 is not a port number (0 to 65535)",
          "F/main: failed to load configuration '" + _configPath + "'"}},
        {"negative listen port",
         configuration("\"listenPort\": -1"),
         {cfg},
         {"F/main: listenPort -1 is not a port number (0 to 65535)"}},
        {"media port above the range",
         configuration("\"udpStreaming\": {\"enabled\": true, \"listenPort\": 100135}"),
         {cfg},
         {"F/main: udpStreaming.listenPort 100135 is not a port number (0 to 65535)",
          "F/main: failed to load configuration '" + _configPath + "'"}},
        {"QUIC port above the range",
         configuration("\"quic\": {\"enabled\": true, \"listenPort\": 95960}"),
         {cfg},
         {"F/main: quic.listenPort 95960 is not a port number (0 to 65535)"}},
        {"negative QUIC port",
         configuration("\"quic\": {\"enabled\": true, \"listenPort\": -1}"),
         {cfg},
         {"F/main: quic.listenPort -1 is not a port number (0 to 65535)"}},
        {"websocket port above the range",
         configuration("\"websocket\": {\"enabled\": true, \"listenPort\": 98188, \"requireTls\": false}"),
         {cfg},
         {"F/main: websocket.listenPort 98188 is not a port number (0 to 65535)"}},
        {"SSDP port above the range",
         configuration("\"discovery\": {\"ssdp\": {\"enabled\": true, \"address\": {\"address\": "
                       "\"239.255.255.250\", \"port\": 71900}}}"),
         {cfg},
         {"F/main: discovery.ssdp.address.port 71900 is not a port number (0 to 65535)",
          "F/main: failed to load configuration '" + _configPath + "'"}},
        {"reflector port above the range",
         configuration("\"staticReflectors\": [{\"id\": \"r\", \"rx\": {\"address\": \"239.7.7.7\", \"port\": 70000},"
                       " \"tx\": {\"address\": \"239.7.7.7\", \"port\": 7000}}]"),
         {cfg},
         {"F/main: staticReflectors[0].rx.port 70000 is not a port number (0 to 65535)",
          "F/main: failed to load configuration '" + _configPath + "'"}},
        {"listen port taken",
         configuration(),
         {cfg, "-port:" + std::to_string(busyPort)},
         {"evconnlistener_new_bind() for port " + std::to_string(busyPort) + " failed"}},
    };
    for (const Case& c : cases)
    {
        // The file stays in place between cases, so a case with an empty text that still named it
        // would read the text of the case before.
        if (!c.configuration.empty())
            writeFile(_configPath, c.configuration);
        Daemon daemon(c.arguments, _outputPath);
        ASSERT_TRUE(daemon.started());
        EXPECT_EQ(1, daemon.waitForExit()) << c.name << "\n" << daemon.output();
        for (const std::string& line : c.lines)
            EXPECT_TRUE(daemon.hasLine(line)) << c.name << ": " << line << "\n" << daemon.output();
        EXPECT_FALSE(daemon.hasLine("running in non-interactive mode")) << c.name;
        EXPECT_FALSE(daemon.hasLine(kWrongStorePassword)) << c.name << ": the store password is never logged";
    }
    close(busy);
}

// A socket holding a loopback port of the kind given, until destroyed.
class BusyPort
{
  public:
    // A step that fails leaves _port at 0, so the user has to check port() before relying on it.
    // Datagram sockets skip listen(), which they do not support.
    explicit BusyPort(int type)
    {
        _fd = socket(AF_INET, type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (_fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            (type != SOCK_STREAM || listen(_fd, 1) == 0) &&
            getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            _port = ntohs(address.sin_port);
    }
    ~BusyPort()
    {
        if (_fd >= 0)
            close(_fd);
    }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    int port() const { return _port; }
    std::string text() const { return std::to_string(_port); }

  private:
    int _fd = -1;
    int _port = 0;
};

// What an operator reads when a start-up goes wrong: the cause, on the line
// after the one that says what failed. Starts that went on before still do
// (status 0; -mrs:1 ends them), with one warning naming what was not taken;
// a transport that ends up off is never said to listen.
TEST_F(DaemonFixture, StartupProblemsNameTheirCause)
{
    // Held until the test ends, so that the daemon cannot bind them in the three cases about a
    // port in use. TCP and UDP ports are separate, hence the socket type has to match the
    // transport.
    const BusyPort webSocketPort(SOCK_STREAM);
    const BusyPort quicPort(SOCK_DGRAM);
    const BusyPort mediaPort(SOCK_DGRAM);
    ASSERT_TRUE(webSocketPort.port() > 0 && quicPort.port() > 0 && mediaPort.port() > 0);
    const std::string store = makeCertStore("-cvdefault");
    const std::string absent = _dir + "/absent";
    writeFile(_dir + "/not-a-certificate.pem", "hello\n");
    // A key that parses but belongs to another certificate.
    writeFile(_dir + "/other.key", TestCerts::makeSelfSigned("other").keyPem);
    const std::string identity =
        "{\"certificate\": \"@file://" + _dir + "/server.pem\", \"key\": \"@file://" + _dir + "/server.key\"}";
    const std::string mismatched =
        "{\"certificate\": \"@file://" + _dir + "/server.pem\", \"key\": \"@file://" + _dir + "/other.key\"}";
    const std::string noCertificate =
        "{\"certificate\": \"@file://" + absent + "\", \"key\": \"@file://" + _dir + "/server.key\"}";
    const std::string mismatchLine =
        "certificate file '" + _dir + "/server.pem' and private key file '" + _dir + "/other.key' do not match";
    // A real number instead of 0, because the expected lines quote it. The cases that share it run
    // one after another and each daemon has ended before the next starts, so they do not compete
    // for it.
    const std::string webSocketPort2 = std::to_string(FreePorts::freePort(SOCK_STREAM));
    const std::string cfg = "-cfg:" + _configPath;
    // Opening a FIFO for reading waits for a writer: every path of a file the
    // start reads is refused at once when it names one.
    const std::string fifo = _dir + "/fifo";
    // Nobody opens this FIFO for writing. A daemon that opened it in the usual blocking way would
    // hang, and waitForExit() would give -1 in place of the expected status.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string notRegular = "' cannot be read: it is not a regular file";

    struct Case
    {
        std::string name;
        std::string configuration; // empty: no file written
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> lines;
        // Text that must occur nowhere, such as a claim to listen by a transport that is off.
        std::vector<std::string> absentLines;
    };
    // Column 12 in the first case is the closing brace: {"id": "x" takes columns 1 to 10 and the
    // comma 11. The case with wrong value types adds -port:0, because its broken listenPort would
    // otherwise fall back to the fixed port 7443. Cases with status 0 pass -mrs:1 to end by
    // themselves, apart from --help, which needs no running server.
    const Case cases[] = {
        {"InvalidJsonGivesLineAndColumn",
         "{\"id\": \"x\",}",
         {cfg},
         1,
         {"E/main: exception while loading configuration from '" + _configPath + "'",
          "E/main: configuration '" + _configPath + "': parse error at line 1, column 12: syntax error"},
         {}},
        {"ConfigurationIsADirectory",
         "",
         {"-cfg:" + _dir},
         1,
         {"E/main: exception while loading configuration from '" + _dir + "'",
          "E/main: cannot read configuration '" + _dir + "': it is a directory"},
         {}},
        {"ConfigurationIsAFifo",
         "",
         {"-cfg:" + fifo},
         1,
         {"E/main: exception while loading configuration from '" + fifo + "'",
          "E/main: cannot read configuration '" + fifo + "': it is not a regular file"},
         {}},
        {"StoreIsAFifo",
         configuration(),
         {cfg, "-cs:" + fifo, "-csp:00"},
         1,
         {"F/main: failed to open certificate store '" + fifo + "'", "F/main: certificate store '" + fifo + notRegular},
         {}},
        {"KeyFileIsAFifo",
         configuration("\"certificate\": {\"certificate\": \"@file://" + _dir + "/server.pem\", \"key\": \"@file://" +
                           fifo + "\"}",
                       false),
         {cfg},
         1,
         {"F/main: private key file '" + fifo + notRegular},
         {"listening on"}},
        {"CaFileIsAFifo",
         configuration("\"tls\": {\"verifyPeers\": true, \"caCertificates\": [\"@file://" + fifo + "\"]}"),
         {cfg, "-mrs:1"},
         0,
         {"E/Corvane: ca certificate file '" + fifo + notRegular + " - not trusted"},
         {}},
        {"ConfigurationMissing",
         "",
         {"-cfg:" + absent},
         1,
         {"E/main: cannot read configuration '" + absent + "': No such file or directory"},
         {}},
        {"StoreMissing",
         configuration(),
         {cfg, "-cs:" + absent, "-csp:00"},
         1,
         {"F/main: failed to open certificate store '" + absent + "'",
          "F/main: certificate store '" + absent + "' cannot be read: No such file or directory"},
         {}},
        {"StorePasswordWrong",
         configuration(),
         {cfg, "-cs:" + store, std::string("-csp:") + kWrongStorePassword},
         1,
         {"F/main: certificate store '" + store + "' is damaged or the password does not open it"},
         {}},
        {"KeyFileMissingBeforeAnythingListens",
         configuration("\"certificate\": {\"certificate\": \"@file://" + _dir + "/server.pem\", \"key\": \"@file://" +
                           absent + "\"}",
                       false),
         {cfg},
         1,
         {"F/main: PEM_read_bio_PrivateKey() failed",
          "F/main: private key file '" + absent + "' cannot be read: No such file or directory"},
         {"listening on"}},
        {"KeyFileIsADirectory",
         configuration("\"certificate\": {\"certificate\": \"@file://" + _dir + "/server.pem\", \"key\": \"@file://" +
                           _dir + "\"}",
                       false),
         {cfg},
         1,
         {"F/main: PEM_read_bio_PrivateKey() failed",
          "F/main: private key file '" + _dir + "' cannot be read: it is a directory"},
         {"listening on"}},
        {"CertificateFileNotPem",
         configuration("\"certificate\": {\"certificate\": \"@" + _dir + "/not-a-certificate.pem\", \"key\": \"@" +
                           _dir + "/server.key\"}",
                       false),
         {cfg},
         1,
         {"F/main: PEM_read_bio_X509() failed",
          "F/main: certificate file '" + _dir + "/not-a-certificate.pem' holds no usable PEM certificate"},
         {"listening on"}},
        {"KeyOfAnotherCertificateBeforeAnythingListens",
         configuration("\"certificate\": " + mismatched, false),
         {cfg},
         1,
         {"F/main: server identity: " + mismatchLine},
         {"listening on", "SSL_CTX_use_PrivateKey() failed"}},
        {"AdditionalIdentityKeyOfAnotherCertificate",
         configuration("\"additionalIdentities\": [{\"name\": \"relay.example\", \"certificate\": " + mismatched +
                       "}]"),
         {cfg},
         1,
         {"F/main: identity 'relay.example': " + mismatchLine},
         {"listening on"}},
        {"WebSocketCertificateMissingTurnsWebSocketsOff",
         configuration("\"websocket\": {\"enabled\": true, \"listenPort\": " + webSocketPort2 +
                       ", \"certificate\": " + noCertificate + "}"),
         {cfg, "-mrs:1"},
         0,
         {"E/Corvane: websocket.certificate: certificate file '" + absent +
          "' cannot be read: No such file or directory - websockets are off"},
         {"initializeWebsockets aborted", "couldn't read cert file", "WebSockets listening",
          "websocket port " + webSocketPort2, "using websocket certificate"}},
        {"WebSocketKeyOfAnotherCertificateTurnsWebSocketsOff",
         configuration("\"websocket\": {\"enabled\": true, \"listenPort\": " + webSocketPort2 +
                       ", \"certificate\": " + mismatched + "}"),
         {cfg, "-mrs:1"},
         0,
         {"E/Corvane: websocket.certificate: " + mismatchLine + " - websockets are off"},
         {"initializeWebsockets aborted", "WebSockets listening", "websocket port " + webSocketPort2,
          "using websocket certificate"}},
        {"WebSocketsThatListenSaySo",
         configuration("\"websocket\": {\"enabled\": true, \"listenPort\": " + webSocketPort2 +
                       ", \"certificate\": " + identity + "}"),
         {cfg, "-mrs:1"},
         0,
         {"I/Corvane: using websocket certificate:", "listening on ipv4 127.0.0.1 websocket port " + webSocketPort2,
          "I/Corvane: WebSockets listening with TLS on port " + webSocketPort2},
         {"websockets are off"}},
        {"CaFileMissingIsNamedWithItsReason",
         configuration("\"tls\": {\"verifyPeers\": true, \"caCertificates\": [\"@file://" + absent + "\"]}"),
         {cfg, "-mrs:1"},
         0,
         {"E/Corvane: failed to load ca certificate(s) '@file://" + absent + "'",
          "E/Corvane: ca certificate file '" + absent + "' cannot be read: No such file or directory - not trusted"},
         {}},
        {"ValuesOfTheWrongTypeAndUnknownKeysAreWarnedAbout",
         configuration("\"listenPort\": \"31461\", \"websocket\": {\"enabled\": \"true\"}, \"bogusKey\": 1,"
                       " \"limits\": 5, \"quic\": {\"enable\": true}"),
         {cfg, "-port:0", "-mrs:1"},
         0,
         {"W/main: configuration key 'listenPort' has a value of the wrong type (\"31461\") - using 7443 instead",
          "W/main: configuration key 'websocket.enabled' has a value of the wrong type (\"true\") - using false "
          "instead",
          "W/main: configuration key 'bogusKey' is not known - ignored",
          "W/main: configuration key 'quic.enable' is not known - ignored",
          "W/main: configuration key 'limits' has a value of the wrong type (5) - using the defaults instead"},
         {}},
        {"PortSwitchThatIsNoNumber",
         configuration(),
         {cfg, "-port:abc", "-mrs:1"},
         0,
         {"W/main: -port:abc is not a port number (0 to 65535) - using 0, a port the system picks"},
         {}},
        {"UploadAddressThatIsNoAddress",
         configuration("\"statusUpload\": {\"baseUrl\": \"not a url\"}"),
         {cfg, "-mrs:1"},
         0,
         {"W/main: statusUpload.baseUrl 'not a url' is no http or https address with a host - reports will not be "
          "uploaded"},
         {"getaddrinfo"}},
        {"UploadAddressThatIsNoAddressKeepsItsPasswordOutOfTheLog",
         configuration("\"statusUpload\": {\"baseUrl\": \"http://reporter:s3cr3t@\"}"),
         {cfg, "-mrs:1"},
         0,
         {"W/main: statusUpload.baseUrl 'http://reporter:***@' is no http or https address with a host - reports "
          "will not be uploaded"},
         {"s3cr3t"}},
        {"WebSocketPortInUse",
         configuration("\"websocket\": {\"enabled\": true, \"listenPort\": " + webSocketPort.text() +
                       ", \"certificate\": " + identity + "}"),
         {cfg, "-mrs:1"},
         0,
         {"E/Corvane: TCP port " + webSocketPort.text() + " is in use - websockets are off"},
         {"initializeWebsockets aborted", "ERROR on binding", "websocket port " + webSocketPort.text(),
          "using websocket certificate"}},
        {"QuicPortInUse",
         configuration("\"quic\": {\"enabled\": true, \"listenPort\": " + quicPort.text() + "}"),
         {cfg, "-mrs:1"},
         0,
         {"E/Corvane: UDP port " + quicPort.text() + " is in use - QUIC is off"},
         {"bind() failed"}},
        {"MediaPortInUse",
         configuration("\"udpStreaming\": {\"enabled\": true, \"listenPort\": " + mediaPort.text() +
                       ", \"ipv4\": {\"enabled\": true, \"external\": {\"address\": \"127.0.0.1\"}},"
                       " \"ipv6\": {\"enabled\": false}}"),
         {cfg, "-mrs:1"},
         0,
         {"E/Corvane: UDP port " + mediaPort.text() + " is in use - UDP media streaming is off"},
         {"bind() failed"}},
        {"HelpListsEverySwitch",
         "",
         {"--help"},
         0,
         {"  -cfg:<path>", "  -ic:<command>", "  -cs:<path>", "  -csp:<hex>", "  -id:<id>", "  -port:<n>",
          "  -interactive", "  -mrs:<secs>", "  -loglevel:<n>", "  -ll:<n>", "  -logfd:<fd>", "  -nosyslog",
          "  --version", "  --help"},
         {"-fips", "Corvane version"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cases without text name another path or ask for help, so what an earlier case left in
        // _configPath does not matter.
        if (!c.configuration.empty())
            writeFile(_configPath, c.configuration);
        Daemon daemon(c.arguments, _outputPath);
        ASSERT_TRUE(daemon.started());
        EXPECT_EQ(c.status, daemon.waitForExit()) << daemon.output();
        const std::string output = daemon.output();
        for (const std::string& line : c.lines)
            EXPECT_NE(std::string::npos, output.find(line)) << line << "\n" << output;
        for (const std::string& line : c.absentLines)
            EXPECT_EQ(std::string::npos, output.find(line)) << line << "\n" << output;
        EXPECT_EQ(std::string::npos, output.find(kWrongStorePassword)) << "the store password is never logged";
    }
}

// When the system picks the TCP port (listenPort 0, also what a -port: that
// is no port number gives), the start line names the port it picked, and
// that port takes connections.
TEST_F(DaemonFixture, StartLineNamesTheTcpPortClientsReach)
{
    const std::string marker = "listening on ipv4 TCP port ";
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"FileSaysZero", {}},
        {"SwitchSaysZero", {"-port:0"}},
        {"SwitchOutOfRange", {"-port:70000"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("-ll:3");
        Daemon daemon(withConfiguration(configuration(), arguments), _outputPath);
        ASSERT_TRUE(daemon.started());
        // Waiting for the marker itself could catch the file before the digits of the port are
        // written. This waits for a different text and then requires the marker in the output read
        // afterwards.
        ASSERT_TRUE(daemon.waitForOutput(" i/o pools")) << daemon.output();
        const std::string output = daemon.output();
        const size_t at = output.find(marker);
        ASSERT_NE(std::string::npos, at) << output;
        // Reads the digits behind the marker and stops at the first other character; without
        // digits it gives 0, which the next check refuses.
        const int port = atoi(output.c_str() + at + marker.size());
        EXPECT_GT(port, 0) << output;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << port;
        close(fd);
        // The signal is held back until the daemon says that it is in the state that waits for
        // one.
        ASSERT_TRUE(daemon.waitForOutput("I/main: reached non-interactive running state")) << daemon.output();
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(0, daemon.waitForExit()) << daemon.output();
    }
}

// Advances by one character after a match, so overlapping matches count. Being static keeps the
// name local to this translation unit.
static size_t occurrences(const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

// A second server given the UDP ports of a running one does not share them:
// clients would split between two servers that never hear each other. It
// says so once per port, runs on without those transports, and the first
// keeps them.
TEST_F(DaemonFixture, SecondServerOnTheSameUdpPortsGetsNeither)
{
    // Fixed numbers, since 0 would let the system give the two servers different ports and no
    // conflict.
    const int quicPort = FreePorts::freeUdpPort();
    const int mediaPort = FreePorts::freeUdpPort();
    ASSERT_TRUE(quicPort > 0 && mediaPort > 0);
    const std::string ports = "\"quic\": {\"enabled\": true, \"listenPort\": " + std::to_string(quicPort) +
                              "}, \"udpStreaming\": {\"enabled\": true, \"listenPort\": " + std::to_string(mediaPort) +
                              ", \"ipv4\": {\"enabled\": true, \"external\": {\"address\": \"127.0.0.1\"}},"
                              " \"ipv6\": {\"enabled\": false}}";
    const std::string quicStarted = "QUIC listener started on UDP port " + std::to_string(quicPort);
    const std::string mediaStarted = "UDP streaming listening locally on " + std::to_string(mediaPort);

    // The first server must have reported both transports before the second starts; otherwise the
    // second could get a port first and the roles would be swapped.
    Daemon first(withConfiguration(configuration(ports), {"-ll:3"}), _outputPath);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.waitForOutput(quicStarted)) << first.output();
    ASSERT_TRUE(first.waitForOutput(mediaStarted)) << first.output();

    // The second server needs files of its own: starting it on _outputPath would truncate the log
    // the first is still writing, and checks on one would see lines of the other.
    const std::string secondOutput = _dir + "/second.log";
    const std::string secondConfiguration = _dir + "/second.json";
    writeFile(secondConfiguration, configuration(ports));
    Daemon second({"-cfg:" + secondConfiguration, "-ll:3", "-mrs:1"}, secondOutput);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(0, second.waitForExit());
    const std::string output = second.output();
    EXPECT_EQ(1u, occurrences(output, "E/Corvane: UDP port " + std::to_string(quicPort) + " is in use - QUIC is off"))
        << output;
    EXPECT_EQ(1u, occurrences(output, "E/Corvane: UDP port " + std::to_string(mediaPort) +
                                          " is in use - UDP media streaming is off"))
        << output;
    EXPECT_EQ(0u, occurrences(output, quicStarted)) << output;
    EXPECT_EQ(0u, occurrences(output, mediaStarted)) << output;
    EXPECT_EQ(0u, occurrences(output, "bind() failed")) << output;

    // The first server must have come through unharmed: still running, without a complaint about
    // its ports, and able to stop with status 0.
    EXPECT_TRUE(first.running());
    EXPECT_EQ(0u, occurrences(first.output(), "is in use"));
    ASSERT_TRUE(first.waitForOutput("I/main: reached non-interactive running state")) << first.output();
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(0, first.waitForExit());
}

TEST_F(DaemonFixture, WithoutConfigurationFileStartupFails)
{
    struct stat info;
    // On a host with this file the daemon could start without -cfg:, and the expected failure
    // would not occur.
    if (stat("/etc/corvaned/corvaned_conf.json", &info) == 0)
        GTEST_SKIP() << "this host has a default configuration file";
    // A bare -cfg: must count as no file at all, so both runs expect the same two lines.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-cfg:"}})
    {
        Daemon daemon(arguments, _outputPath);
        ASSERT_TRUE(daemon.started());
        EXPECT_EQ(1, daemon.waitForExit());
        EXPECT_TRUE(daemon.hasLine("F/main: no configuration file - aborting")) << daemon.output();
        EXPECT_TRUE(daemon.hasLine("F/main: failed to load configuration ''")) << daemon.output();
    }
}

TEST_F(DaemonFixture, TimedRunStopsAndEndsWithStatusZero)
{
    // With -interactive the console meets the end of /dev/null at once, and the time limit must
    // still end the run.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"-mrs:1"}, std::vector<std::string>{"-interactive", "-mrs:1"}})
    {
        Daemon daemon(withConfiguration(configuration(), extra), _outputPath);
        ASSERT_TRUE(daemon.started());
        EXPECT_EQ(0, daemon.waitForExit()) << daemon.output();
        const std::string output = daemon.output();
        const size_t running = output.find("I/main: running in non-interactive mode");
        const size_t stopping = output.find("D/main: stopping...");
        const size_t stopped = output.find("D/main: stopped");
        ASSERT_NE(std::string::npos, running) << output;
        ASSERT_NE(std::string::npos, stopping) << output;
        ASSERT_NE(std::string::npos, stopped) << output;
        // Finding the lines is not enough; their positions must show running, stopping and stopped
        // in that order.
        EXPECT_LT(running, stopping);
        EXPECT_LT(stopping, stopped);
        EXPECT_FALSE(daemon.hasLine("reached non-interactive running state")) << "no signal wait in the timed mode";
        EXPECT_FALSE(daemon.hasLine("ERROR: killing process"));
    }
}

TEST_F(DaemonFixture, LongTimedRunIsNotCutShort)
{
    // 2147484 s does not fit a 32-bit millisecond count.
    Daemon daemon(withConfiguration(configuration(), {"-mrs:2147484"}), _outputPath);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.waitForOutput("I/main: running in non-interactive mode")) << daemon.output();
    // In a signed 32-bit count, 2147484000 ms would wrap to -2147483296 and be over at once, so
    // two seconds are enough to notice. The test then leaves the daemon running and its destructor
    // kills it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(daemon.running()) << daemon.output();
    EXPECT_FALSE(daemon.hasLine("stopping..."));
}

TEST_F(DaemonFixture, StopSignalEndsTheWaitAndTheDaemonExitsWithStatusZero)
{
    struct Case
    {
        int signalNumber;
        std::vector<std::string> extra;
        const char* modeLine;
    };
    // -interactive gives another mode line because standard input is /dev/null: the console ends
    // first and the daemon then waits for a signal as in the plain mode.
    const Case cases[] = {
        {SIGTERM, {}, "I/main: running in non-interactive mode"},
        {SIGINT, {}, "I/main: running in non-interactive mode"},
        {SIGTERM, {"-interactive"}, "I/main: end of console input - running in non-interactive mode"},
        {SIGINT, {"-interactive"}, "I/main: end of console input - running in non-interactive mode"},
    };
    for (const Case& c : cases)
    {
        Daemon daemon(withConfiguration(configuration(), c.extra), _outputPath);
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(daemon.waitForOutput("I/main: reached non-interactive running state")) << daemon.output();
        EXPECT_TRUE(daemon.hasLine(c.modeLine)) << daemon.output();
        ASSERT_EQ(0, kill(daemon.pid(), c.signalNumber));
        EXPECT_EQ(0, daemon.waitForExit(kSignalStopBoundMs)) << strsignal(c.signalNumber) << "\n" << daemon.output();
        EXPECT_TRUE(daemon.hasLine("D/main: stopped")) << daemon.output();
    }
}

// A stop signal ends the daemon even when nobody reads its standard output:
// log lines that cannot be written by then are dropped, and it exits with 0.
TEST_F(DaemonFixture, StopSignalEndsTheDaemonWhoseOutputNobodyReads)
{
    const int port = FreePorts::freeTcpPort();
    ASSERT_GT(port, 0);
    writeFile(_configPath, configuration());
    int fds[2];
    // O_CLOEXEC closes both original descriptors when the child calls execl(); the copy that
    // dup2() puts on standard output does not carry the flag and stays open.
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    // The smallest pipe the kernel allows: a few log lines fill it.
    fcntl(fds[0], F_SETPIPE_SZ, 4096);
    const std::string daemonPath = kDaemonPath;
    const std::string cfg = "-cfg:" + _configPath;
    const std::string portSwitch = "-port:" + std::to_string(port);
    // Forks by hand because Daemon sends the output to a file, which would not stall the writer.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Done here and again in the parent, so that the group exists whichever of the two runs
        // first and the Reaper can address it as -pid.
        setpgid(0, 0);
        dup2(fds[1], STDOUT_FILENO);
        const int errors = open(_outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errors, STDERR_FILENO);
        setenv("OSTREL_LOG_SYSLOG", "no", 1);
        execl(daemonPath.c_str(), daemonPath.c_str(), cfg.c_str(), portSwitch.c_str(), "-nosyslog", "-ll:4",
              static_cast<char*>(nullptr));
        // Reached only if execl() fails. _exit() leaves without flushing the buffers copied from
        // the test process or running its exit handlers.
        _exit(127);
    }
    setpgid(pid, pid);
    // With the parent's write end closed, read() returns 0 once the daemon is gone, and the loop
    // below can end early.
    close(fds[1]);
    // Kills and reaps the child when an ASSERT leaves the test early. ended must be set once
    // waitpid() has returned the pid, so that a number no longer ours is not signalled.
    struct Reaper
    {
        pid_t pid;
        bool ended = false;
        ~Reaper()
        {
            if (!ended)
            {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};

    // Read until the daemon waits for its signal, then never again.
    std::string seen;
    const int64_t start = Utils::steadyNowMs();
    // Searches the collected text and not the latest piece, because the line may be split between
    // two reads.
    while (seen.find("reached non-interactive running state") == std::string::npos &&
           Utils::steadyNowMs() - start < kStartBoundMs)
    {
        pollfd readable = {fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop condition, so the start bound is
        // checked about ten times a second even while the daemon is silent.
        if (poll(&readable, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(got));
    }
    ASSERT_NE(std::string::npos, seen.find("reached non-interactive running state")) << seen;

    // Links that come and go log more than the pipe holds: once it is
    // nearly full (a line that does not fit waits), fifty more.
    constexpr int kNearlyFull = 3000;
    int queued = 0;
    for (int i = 0; i < 2000 && queued < kNearlyFull; ++i)
    {
        connectAndClose(port);
        // FIONREAD tells how many bytes wait in the pipe without taking them out, so measuring
        // does not make room for the daemon.
        ioctl(fds[0], FIONREAD, &queued);
    }
    ASSERT_GE(queued, kNearlyFull) << "the daemon's output did not fill its pipe";
    for (int i = 0; i < 50; ++i)
        connectAndClose(port);

    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    const int64_t stopStart = Utils::steadyNowMs();
    // The read end stays open during the whole wait. Closing it first would make the daemon's
    // writes fail with a broken pipe instead of stalling, and the case under test would be gone.
    while (!reaper.ended && Utils::steadyNowMs() - stopStart < kExitBoundMs)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            reaper.ended = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fds[0]);
    ASSERT_TRUE(reaper.ended) << "still running with its output stalled";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(DaemonFixture, IdentitiesComeFromCertificateStoreTags)
{
    // One certificate carries both tags, so it serves the main listener as well as websockets, and
    // the configuration is written without an identity of its own.
    const std::string store = makeCertStore("-cvdefault,-cvwsdefault");
    Daemon daemon(withConfiguration(configuration("\"tls\": {\"verifyPeers\": true},"
                                                  " \"websocket\": {\"enabled\": true, \"listenPort\": 0}",
                                                  false),
                                    {"-cs:" + store, std::string("-csp:") + kStorePassword}),
                  _outputPath);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.waitForOutput("I/main: reached non-interactive running state")) << daemon.output();
    EXPECT_TRUE(daemon.hasLine("I/main: using certstore identity with tag '-cvwsdefault' : 'server'"));
    EXPECT_TRUE(daemon.hasLine("I/main: using certstore identity with tag '-cvdefault' : 'server'"));
    EXPECT_TRUE(daemon.hasLine("I/main: added CA certificate from certstore 'ca'"));
    EXPECT_FALSE(daemon.hasLine("not CA certificates available"));

    // The password given on the command line is gone from the process's
    // argument memory, and from its output.
    const std::string commandLine = daemon.commandLine();
    EXPECT_EQ(std::string::npos, commandLine.find(kStorePassword));
    // An empty command line would also pass the check above, so this asks for the masked form: ten
    // asterisks for the ten characters of the password. The daemon must still be running for /proc
    // to show it.
    EXPECT_NE(std::string::npos, commandLine.find("-csp:" + std::string(strlen(kStorePassword), '*')));
    EXPECT_FALSE(daemon.hasLine(kStorePassword));

    ASSERT_EQ(0, kill(daemon.pid(), SIGTERM));
    EXPECT_EQ(0, daemon.waitForExit(kSignalStopBoundMs)) << daemon.output();
}

TEST_F(DaemonFixture, NoticesDoNotStopTheStart)
{
    // Gathers three settings that draw a remark in the log but must not prevent a normal timed
    // run.
    Daemon daemon(withConfiguration(configuration("\"tls\": {\"verifyPeers\": true}, \"ipFamily\": 0,"
                                                  " \"disableLoopDetection\": true"),
                                    {"-mrs:1"}),
                  _outputPath);
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(0, daemon.waitForExit()) << daemon.output();
    EXPECT_TRUE(daemon.hasLine("E/main: tls peer verification is enabled but not CA certificates available"));
    EXPECT_TRUE(daemon.hasLine("I/main: ipFamily not specified - auto-selected ipv4"));
    EXPECT_TRUE(daemon.hasLine("I/main: unicast nic: name='lo', family=2, addresses='127.0.0.1'"));
    EXPECT_TRUE(daemon.hasLine(
        "W/main: loop detection has been disabled - this is not advised except for troubleshooting purposes"));
}

TEST_F(DaemonFixture, LoggingSwitchesAndEnvironment)
{
    // The environment level applies first; the command line's comes after it.
    Daemon quiet(withConfiguration(configuration(), {"-mrs:1"}), _outputPath, {"OSTREL_LOG_LEVEL=1"});
    ASSERT_TRUE(quiet.started());
    EXPECT_EQ(0, quiet.waitForExit()) << quiet.output();
    EXPECT_FALSE(quiet.hasLine("I/main: "));

    // quiet is still in scope but has exited, so truncating the shared output file loses nothing
    // it would still write. Here -ll:3 must beat the environment: I/ lines appear, D/ lines do
    // not.
    Daemon loud(withConfiguration(configuration(), {"-mrs:1", "-ll:3"}), _outputPath, {"OSTREL_LOG_LEVEL=1"});
    ASSERT_TRUE(loud.started());
    EXPECT_EQ(0, loud.waitForExit()) << loud.output();
    EXPECT_TRUE(loud.hasLine("I/main: running in non-interactive mode"));
    EXPECT_FALSE(loud.hasLine("D/main: "));

    // -logfd: moves the lines at once, each framed by 0x02 and 0x03.
    Daemon framed({"-logfd:1", "-cfg:" + _dir + "/absent.json"}, _outputPath);
    ASSERT_TRUE(framed.started());
    EXPECT_EQ(1, framed.waitForExit());
    const std::string output = framed.output();
    const size_t line = output.find("F/main: failed to load configuration '" + _dir + "/absent.json'");
    ASSERT_NE(std::string::npos, line) << output;
    const size_t start = output.rfind('\x02', line);
    const size_t end = output.find('\x03', line);
    ASSERT_NE(std::string::npos, start) << output;
    ASSERT_NE(std::string::npos, end) << output;
    // The first end mark behind that start must be the one behind the line. If a frame had closed
    // before the line, with a start at 10, an end at 30 and the line at 50, this would find 30.
    EXPECT_EQ(end, output.find('\x03', start)) << "one frame holds the line";
}

TEST_F(DaemonFixture, IpFamilyZeroPicksIpv6WhenIpv4CannotBeBound)
{
    // Creating a network namespace needs rights the test may lack, so it is tried with a harmless
    // command first.
    if (system("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a network namespace here";
    // In a network namespace of its own with IPv6 loopback only.
    const std::vector<std::string> launcher = {
        "/usr/bin/unshare", "-n", "/bin/sh", "-c",
        "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && ip addr del 127.0.0.1/8 dev lo && exec \"$0\" \"$@\""};
    // sh -c takes the first argument after the script as $0, here the daemon's path, and the rest
    // as "$@". exec replaces the shell, so pid and exit status are the daemon's. The commands are
    // joined by &&, so a failing ip command ends the launcher with a nonzero status and the daemon
    // does not start.
    Daemon daemon(withConfiguration(configuration("\"ipFamily\": 0, \"interfaceName\": \"\""), {"-mrs:1"}), _outputPath,
                  {}, launcher);
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(0, daemon.waitForExit()) << daemon.output();
    EXPECT_TRUE(daemon.hasLine("I/main: ipFamily not specified - auto-selected ipv6")) << daemon.output();
}
