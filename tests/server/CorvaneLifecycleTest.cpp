/*
 * Starts and stops real Corvane servers inside the test process and checks what a run sets up,
 * what it writes back into its configuration, what it logs, and that nothing of it remains after a
 * stop or a refused start. Most tests follow one path: take a fresh configuration, change a few
 * fields, build a server from it, start and stop it, then compare the applied configuration and
 * the recorded log lines with a table of cases. State inside the server is reached through
 * CorvaneTestAccess. Tests that need an environment variable or a logger create it ahead of the
 * server, so it is in place during start and outlives the server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/listener.h>

#include "server/CorvaneTestAccess.h"
#include "server/ShowCommands.h"
#include "shared/RecordingLogger.h"

namespace
{

using ConfigurationObjects::CorvaneServer;

constexpr int kWaitStepMs = 10;
constexpr int kWaitSteps = 3000; // 30 s: tests run under sanitizers, in parallel, on busy machines

// Far above any load figure, so admission never refuses for CPU.
constexpr uint32_t kNoCpuLimit = 1000000;

// Polls because the awaited changes happen on other threads. The condition runs on the calling
// thread and may be evaluated thousands of times, so it must be repeatable without side effects.
bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < kWaitSteps; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
    // One last look after the final sleep, so a condition that became true during that sleep still
    // counts.
    return condition();
}

// Asks the bound socket for its port and not the configuration, so it yields the real port even
// when the system picked it. Returns -1 when there is no listener, as after a stop, or when the
// socket cannot be queried.
int listenerPort(Corvane& server)
{
    evconnlistener* listener = CorvaneTestAccess::tcpListener(server);
    if (listener == nullptr)
        return -1;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// Everything a start may have begun is gone again.
void expectFullyStopped(Corvane& server)
{
    // Non-fatal checks throughout, so one leftover does not hide the others from the failure
    // output.
    EXPECT_FALSE(server.isRunning());
    EXPECT_FALSE(server.getMainQueue().isRunning());
    EXPECT_FALSE(server.getReportingQueue().isRunning());
    EXPECT_EQ(nullptr, CorvaneTestAccess::tcpListener(server));
    EXPECT_EQ(0u, CorvaneTestAccess::ioLoops(server).size());
    EXPECT_EQ(0u, server.getTls().contextCount());
    EXPECT_TRUE(server.getTls().caCertificates().empty());
    // The count takes no server argument, so call this helper only while no other server is
    // running in the process.
    EXPECT_EQ(0, serverThreadCount());
}

// Reads the kernel's list of this process's threads, one directory entry per thread id. The set is
// empty when the directory cannot be opened.
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent* entry = readdir(dir))
    {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] != '.')
            ids.insert(entry->d_name);
    }
    closedir(dir);
    return ids;
}

// Sets an environment variable for one scope and puts the former state back at its end, including
// the state of not being set at all. A null value unsets the variable, which differs from setting
// it to an empty string. Only the name's pointer is kept, so the name must outlive the object;
// string literals do.
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, const char* value) : _name(name)
    {
        const char* old = getenv(name);
        // Whether the variable existed is kept apart from its text, because an empty old value
        // must be restored as empty and not as unset.
        _had = old != nullptr;
        if (_had)
            _old = old;
        // The old value has been copied into a string by now; the pointer from getenv may no
        // longer be valid once the variable is changed.
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (_had)
            setenv(_name, _old.c_str(), 1);
        else
            unsetenv(_name);
    }

  private:
    const char* _name;
    bool _had = false;
    std::string _old;
};

} // namespace

// The server identity every start needs; made once per process.
class ServerLifecycle : public ::testing::Test
{
  protected:
    // Returned by value, so a test may alter its configuration freely without affecting the next
    // one.
    CorvaneServer configuration() { return testServerConfiguration(); }
};

TEST_F(ServerLifecycle, StartsAndStopsTwiceInOneProcessLeavingNothingBehind)
{
    // Two servers one after the other, then one server started twice: every
    // thread, socket and TLS context of a run is gone after its stop (the
    // sanitizer's leak check covers what the counts cannot see).
    for (int round = 0; round < 2; ++round)
    {
        Corvane server(configuration());
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(server.isRunning());
        EXPECT_GT(listenerPort(server), 0);
        EXPECT_GT(serverThreadCount(), 0);
        server.stop();
        expectFullyStopped(server);
    }

    Corvane server(configuration());
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_TRUE(server.start());
        // Running an empty task to completion shows that the queue really works again after a
        // restart, which a running flag alone would not prove.
        EXPECT_TRUE(server.getMainQueue().submitAndWait("probe", []() {}));
        EXPECT_TRUE(server.getReportingQueue().submitAndWait("probe", []() {}));
        server.stop();
        expectFullyStopped(server);
    }
}

TEST_F(ServerLifecycle, SecondStartChangesNothingAndStopIsIdempotent)
{
    Corvane server(configuration());
    server.stop(); // never started: nothing to do
    expectFullyStopped(server);

    ASSERT_TRUE(server.start());
    const int port = listenerPort(server);
    // Threads by id, whatever their names: a new thread names itself once it
    // runs, which on a busy machine may come late.
    const std::set<std::string> threads = threadIds();
    // A start on a running server reports success; the port and thread checks below show that it
    // did so without opening a new listener or adding threads.
    EXPECT_TRUE(server.start());
    EXPECT_EQ(port, listenerPort(server));
    // Looks in one direction only: an id absent from the first snapshot is a failure, while a
    // thread that has ended since is not.
    for (const std::string& id : threadIds())
        EXPECT_EQ(1u, threads.count(id)) << "thread " << id << " started by the second start";

    server.stop();
    server.stop();
    expectFullyStopped(server);
}

TEST_F(ServerLifecycle, EventBasesAreHandedOutToTheLeastLoadedLoopFirstOfEquals)
{
    CorvaneServer config = configuration();
    config.ioPools = 4;
    Corvane server(config);
    ASSERT_TRUE(server.start());
    IoEventLoops& loops = CorvaneTestAccess::ioLoops(server);
    ASSERT_EQ(4u, loops.size());

    // The listener and the DNS base took loops 0 and 1.
    EXPECT_EQ(1, loops.userCountAt(0));
    EXPECT_EQ(1, loops.userCountAt(1));
    EXPECT_EQ(0, loops.userCountAt(2));
    EXPECT_EQ(0, loops.userCountAt(3));

    // Each request adds one user to the loop it returns. From counts 1,1,0,0 the picks are 2 and
    // 3, giving 1,1,1,1; then the lowest index wins each tie, so 0, 1, 2 and 3 follow, giving
    // 2,2,2,2; the seventh pick is 0 again.
    const size_t expected[] = {2, 3, 0, 1, 2, 3, 0};
    for (size_t index : expected)
        EXPECT_EQ(loops.baseAt(index), server.getLeastLoadedEventBase()) << "expected loop " << index;
    // Two users from the start plus seven requests make nine, spread as 3,2,2,2.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(i == 0 ? 3 : 2, loops.userCountAt(i));
    server.stop();

    CorvaneServer single = configuration();
    single.ioPools = 1;
    Corvane oneLoop(single);
    ASSERT_TRUE(oneLoop.start());
    event_base* only = CorvaneTestAccess::ioLoops(oneLoop).baseAt(0);
    // With a single loop there is no choice, so the same base comes back however many users it
    // already has.
    EXPECT_EQ(only, oneLoop.getLeastLoadedEventBase());
    EXPECT_EQ(only, oneLoop.getLeastLoadedEventBase());
    oneLoop.stop();
    // After a stop there are no loops left to choose from, and the caller gets null instead of a
    // stale base.
    EXPECT_EQ(nullptr, oneLoop.getLeastLoadedEventBase());
}

TEST_F(ServerLifecycle, PoolTuningDefaultsAndTheBufferPoolLimits)
{
    // The first seven numbers are configured and the want fields are what must be in force after
    // start. wantDefaultLines counts the log lines that announce a substituted default.
    struct Case
    {
        const char* name;
        uint32_t pooledBufferMb, pooledBufferObjects, activeBuffers;
        uint32_t pooledRtpMb, activeRtp, pooledBlobMb, activeBlob;
        uint64_t wantPoolBytes, wantActive;
        uint32_t wantRtpMb, wantActiveRtp, wantBlobMb, wantActiveBlob;
        int wantDefaultLines;
    };
    // A zero limit gets its default: 64 MB, which is 64 * 1048576 = 67108864 bytes, or 8192 active
    // objects. Three pools with two such limits each give six log lines. The pooled object count
    // of 10 is forced to 0 without adding a line of that kind, and the last row keeps its own
    // limits, so it expects none.
    const Case cases[] = {
        {"all zero", 0, 0, 0, 0, 0, 0, 0, 67108864ull, 8192, 64, 8192, 64, 8192, 6},
        {"pooled count forced to 0", 0, 10, 0, 0, 0, 0, 0, 67108864ull, 8192, 64, 8192, 64, 8192, 6},
        {"configured values kept", 2, 10, 100, 3, 7, 5, 9, 2 * 1048576ull, 100, 3, 7, 5, 9, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CorvaneServer config = configuration();
        config.tuning.maxPooledBufferMb = c.pooledBufferMb;
        config.tuning.maxPooledBufferObjects = c.pooledBufferObjects;
        config.tuning.maxActiveBufferObjects = c.activeBuffers;
        config.tuning.maxPooledRtpMb = c.pooledRtpMb;
        // Non-zero in each case, as is the blob count below, so that the checks for 0 after start
        // prove the value was overridden and not merely left alone.
        config.tuning.maxPooledRtpObjects = 5;
        config.tuning.maxActiveRtpObjects = c.activeRtp;
        config.tuning.maxPooledBlobMb = c.pooledBlobMb;
        config.tuning.maxPooledBlobObjects = 5;
        config.tuning.maxActiveBlobObjects = c.activeBlob;

        RecordingLogger logger;
        // The lines about defaults are logged at debug level, so the level is lowered before the
        // server starts.
        logger.setLevel(LOG_LEVEL_DEBUG);
        Corvane server(config);
        ASSERT_TRUE(server.start());
        server.stop();

        PoolStats stats;
        // Read after the stop: the buffer pool and its limits stay available until the server
        // object itself is destroyed.
        server.getBufferPool()->getStats(stats);
        EXPECT_EQ(c.wantPoolBytes, stats.maxPoolBytes);
        EXPECT_EQ(0u, stats.maxPooled);
        EXPECT_EQ(c.wantActive, stats.maxActive);

        const ConfigurationObjects::TuningSettings& tuning = server.getConfiguration().tuning;
        EXPECT_EQ(0u, tuning.maxPooledBufferObjects);
        EXPECT_EQ(0u, tuning.maxPooledRtpObjects);
        EXPECT_EQ(0u, tuning.maxPooledBlobObjects);
        EXPECT_EQ(c.wantRtpMb, tuning.maxPooledRtpMb);
        EXPECT_EQ(c.wantActiveRtp, tuning.maxActiveRtpObjects);
        EXPECT_EQ(c.wantBlobMb, tuning.maxPooledBlobMb);
        EXPECT_EQ(c.wantActiveBlob, tuning.maxActiveBlobObjects);

        int defaultLines = 0;
        for (const std::string& line : logger.lines())
            defaultLines += line.find("assigning default ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(c.wantDefaultLines, defaultLines);
        if (c.wantDefaultLines > 0)
        {
            EXPECT_EQ(1, logger.count('D', "assigning default 64 to maxPooledBufferMb"));
        }
    }
}

TEST_F(ServerLifecycle, NormalTaskQueueBiasAppliesOnlyWithinItsRange)
{
    struct Case
    {
        uint32_t configured;
        int want;
    };
    // The values sit on both sides of each boundary: 2 and 999 are the outermost ones kept, while
    // 1 and 1000 fall just outside and become 50, as does 0.
    const Case cases[] = {{1, 50}, {2, 2}, {50, 50}, {999, 999}, {1000, 50}, {0, 50}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.configured);
        CorvaneServer config = configuration();
        config.normalTaskQueueBias = c.configured;
        Corvane server(config);
        ASSERT_TRUE(server.start());
        // The result must agree in two places, the queue that uses it and the configuration that
        // reports it.
        EXPECT_EQ(c.want, server.getMainQueue().getNormalTaskBias());
        EXPECT_EQ(static_cast<uint32_t>(c.want), server.getConfiguration().normalTaskQueueBias);
        server.stop();
    }
}

TEST_F(ServerLifecycle, TlsVersionVariablePinsTls12OnlyForExactly12)
{
    struct Case
    {
        const char* value; // null: unset
        bool pinned;
    };
    // The match is on the whole text: "1.2.0" starts with the right characters yet does not pin,
    // and an empty value behaves like an unset variable.
    const Case cases[] = {{"1.2", true}, {"1.2.0", false}, {"1.1", false},
                          {"", false},   {"1.3", false},   {nullptr, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        ScopedEnv env("OSTREL_TLS_VERSION", c.value);
        RecordingLogger logger;
        logger.setLevel(LOG_LEVEL_DEBUG);
        Corvane server(configuration());
        ASSERT_TRUE(server.start());

        SSL_CTX* context = server.getTls().getSslCtxForName(nullptr);
        ASSERT_NE(nullptr, context);
        if (c.pinned)
        {
            // Pinning means that both ends of the range are TLS 1.2, so neither an older nor a
            // newer version can be negotiated.
            EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_max_proto_version(context));
            EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context));
            EXPECT_EQ(1, logger.count('W', "using TLSv1.2"));
        }
        else
        {
            // OpenSSL returns 0 here when no maximum is set, which leaves the upper end to the
            // highest version the library supports.
            EXPECT_EQ(0, SSL_CTX_get_max_proto_version(context));
            EXPECT_EQ(1, logger.count('I', "using TLSv1.3"));
        }
        server.stop();
    }
}

TEST_F(ServerLifecycle, MulticastPermission)
{
    using ConfigurationObjects::NetworkAddressRxTx;
    // Builds one list entry, a receive address and port paired with a transmit address and port.
    auto element = [](const char* rx, int rxPort, const char* tx, int txPort)
    {
        NetworkAddressRxTx e;
        e.rx.address = rx;
        e.rx.port = rxPort;
        e.tx.address = tx;
        e.tx.port = txPort;
        return e;
    };
    const NetworkAddressRxTx listed = element("239.1.1.1", 5000, "239.2.2.2", 6000);

    struct Case
    {
        const char* name;
        bool allowForwarding;
        // Selects how the list is used: 0 applies no restriction, 1 admits only listed pairs, 2
        // admits all but listed pairs.
        int type;
        bool withElement;
        const char* rx;
        int rxPort;
        const char* tx;
        int txPort;
        bool want;
    };
    // The order of the rules shows in the rows. Forwarding switched off refuses even a whitelisted
    // pair, and a missing address or a port of 0 or below is refused without any restriction in
    // force. A list entry matches only when addresses and ports all agree: transmit port 6001
    // against a listed 6000 is no match, so the blacklist lets it through.
    const Case cases[] = {
        {"forwarding off", false, 0, false, "239.1.1.1", 5000, "239.2.2.2", 6000, false},
        {"forwarding off, whitelisted", false, 1, true, "239.1.1.1", 5000, "239.2.2.2", 6000, false},
        {"no restriction", true, 0, false, "239.1.1.1", 5000, "239.2.2.2", 6000, true},
        {"empty rx address", true, 0, false, "", 5000, "239.2.2.2", 6000, false},
        {"null tx address", true, 0, false, "239.1.1.1", 5000, nullptr, 6000, false},
        {"rx port 0", true, 0, false, "239.1.1.1", 0, "239.2.2.2", 6000, false},
        {"negative tx port", true, 0, false, "239.1.1.1", 5000, "239.2.2.2", -1, false},
        {"empty whitelist", true, 1, false, "239.1.1.1", 5000, "239.2.2.2", 6000, false},
        {"empty blacklist", true, 2, false, "239.1.1.1", 5000, "239.2.2.2", 6000, true},
        {"whitelisted", true, 1, true, "239.1.1.1", 5000, "239.2.2.2", 6000, true},
        {"whitelist, other rx port", true, 1, true, "239.1.1.1", 5001, "239.2.2.2", 6000, false},
        {"whitelist, other tx address", true, 1, true, "239.1.1.1", 5000, "239.2.2.3", 6000, false},
        {"blacklisted", true, 2, true, "239.1.1.1", 5000, "239.2.2.2", 6000, false},
        {"blacklist, other tx port", true, 2, true, "239.1.1.1", 5000, "239.2.2.2", 6001, true},
        {"addresses compared case-sensitively", true, 1, true, "239.1.1.1", 5000, "239.2.2.2", 6000, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CorvaneServer config = configuration();
        config.allowMulticastForwarding = c.allowForwarding;
        config.multicastRestrictions.type = c.type;
        if (c.withElement)
            config.multicastRestrictions.elements.push_back(listed);
        Corvane server(config);
        // The server is never started here; the answer depends on the configuration it was
        // constructed with.
        EXPECT_EQ(c.want, server.isMulticastAllowed(c.rx, c.rxPort, c.tx, c.txPort));
    }

    CorvaneServer config = configuration();
    config.allowMulticastForwarding = true;
    config.multicastRestrictions.type = 1;
    // The receive and transmit sides hold the same address in different case, so each of the two
    // refusals below fails on exactly one side.
    config.multicastRestrictions.elements.push_back(element("ff02::abc", 5000, "FF02::ABC", 5000));
    Corvane server(config);
    EXPECT_TRUE(server.isMulticastAllowed("ff02::abc", 5000, "FF02::ABC", 5000));
    EXPECT_FALSE(server.isMulticastAllowed("FF02::ABC", 5000, "FF02::ABC", 5000));
    EXPECT_FALSE(server.isMulticastAllowed("ff02::abc", 5000, "ff02::abc", 5000));
}

TEST_F(ServerLifecycle, EachStartRefusalLeavesEverythingStopped)
{
    struct Case
    {
        const char* name;
        // Spoils an otherwise valid configuration in one respect, so the refusal can be traced to
        // that change alone.
        std::function<void(CorvaneServer&)> change;
        char level;
        // Matched as a part of the logged line, which lets a case leave out text that varies, such
        // as the errno value after the interface message.
        std::string line;
    };
    const Case cases[] = {
        {"unsupported multicast restriction type", [](CorvaneServer& c) { c.multicastRestrictions.type = 3; }, 'F',
         "unsupported multicast restriction type 3 - cannot continue operation"},
        {"negative multicast restriction type", [](CorvaneServer& c) { c.multicastRestrictions.type = -1; }, 'F',
         "unsupported multicast restriction type -1 - cannot continue operation"},
        {"multicast elements without a type", [](CorvaneServer& c) { c.multicastRestrictions.elements.resize(1); }, 'F',
         "a multicast restriction list was provided but with no type - cannot continue operation"},
        {"unreadable default identity", [](CorvaneServer& c) { c.certificate.certificate = "not a certificate"; }, 'F',
         "createSslCtxForName() for '*' failed"},
        {"additional identity without its key",
         [](CorvaneServer& c)
         {
             // Only the name and certificate are filled in; the private key stays unset, which is
             // what makes this identity unusable.
             ConfigurationObjects::NamedIdentity identity;
             identity.name = "relay.example";
             identity.certificate.certificate = c.certificate.certificate;
             c.additionalIdentities.push_back(identity);
         },
         'F', "createSslCtx() for 'relay.example' failed"},
        {"listen interface without an address", [](CorvaneServer& c) { c.interfaceName = "no-such-nic0"; }, 'W',
         "getFirstIpForNicByName('no-such-nic0') failed, errno="},
        {"igmp snooping", [](CorvaneServer& c) { c.igmpSnooping.enabled = true; }, 'F',
         "igmpSnooping has been enabled but is not available on this platform"},
        {"both peering sources",
         [](CorvaneServer& c)
         {
             c.peeringConfigurationFileName = "/nonexistent/peers.json";
             c.peeringConfigurationFileCommand = "cat /nonexistent/peers.json";
         },
         'F', "cannot specify peeringConfigurationFileName AND peeringConfigurationFileCommand"},
        {"static reflectors without multicast forwarding", [](CorvaneServer& c) { c.staticReflectors.resize(1); }, 'F',
         "static multicast reflectors have been defined but 'allowMulticastForwarding' is false"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CorvaneServer config = configuration();
        c.change(config);
        RecordingLogger logger;
        Corvane server(config);
        EXPECT_FALSE(server.start());
        bool logged = false;
        // A recorded line begins with its level letter, so the level and the text must be found in
        // the same line.
        for (const std::string& line : logger.lines())
            logged = logged || (line[0] == c.level && line.find(c.line) != std::string::npos);
        EXPECT_TRUE(logged) << c.line;
        // No stop is called before this check: a refused start has to undo by itself whatever it
        // had already begun.
        expectFullyStopped(server);
    }
}

TEST_F(ServerLifecycle, StartWarnsAboutAndClampsReportAndLimitSettings)
{
    CorvaneServer config = configuration();
    config.statusReport.enabled = true;
    // Enabled but with nowhere to write: start switches the report off with a warning instead of
    // refusing.
    config.statusReport.fileName.clear();
    config.linkGraph.enabled = true;
    config.linkGraph.fileName = "/tmp/graph.dot";
    config.linkGraph.minRefreshSecs = 0;
    config.routeMap.enabled = true;
    config.routeMap.fileName = "/tmp/routes.json";
    // Above the minimum, so it must survive unchanged, in contrast to the link graph's 0, which is
    // raised to 1.
    config.routeMap.minRefreshSecs = 7;
    config.limits.denyNewConnectionCpuThreshold = 0;
    config.limits.maxInboundBacklog = 0;
    // A whitelist without entries is legal and only warned about, unlike entries without a type,
    // which refuse the start.
    config.multicastRestrictions.type = 1;

    RecordingLogger logger;
    Corvane server(config);
    ASSERT_TRUE(server.start());
    server.stop();

    // The server works on its own configuration, so the adjusted values are read back from it and
    // not from the local one, which still holds the input.
    const CorvaneServer& applied = server.getConfiguration();
    EXPECT_FALSE(applied.statusReport.enabled);
    EXPECT_EQ(1, logger.count('W', "status reporting disable due to no file name provided"));
    EXPECT_EQ(1, applied.linkGraph.minRefreshSecs);
    EXPECT_EQ(1, logger.count('W', "link graph reporting minRefreshSecs forced to 1 seconds"));
    EXPECT_EQ(7, applied.routeMap.minRefreshSecs);
    EXPECT_TRUE(applied.routeMap.enabled);
    EXPECT_EQ(75u, applied.limits.denyNewConnectionCpuThreshold);
    EXPECT_EQ(1, logger.count('W', "no denyNewConnectionCpuThreshold provided - defaulting to 75"));
    EXPECT_EQ(64u, applied.limits.maxInboundBacklog);
    EXPECT_EQ(1, logger.count('W', "no maxInboundBacklog provided - defaulting to 64"));
    EXPECT_EQ(1, logger.count('W', "multicastRestrictions is set to whitelist but none specified - no multicasts "
                                   "will be allowed"));
}

// With listenPort 0 the system picks the port: what mDNS advertises and what
// the console's cfg shows must be that port, which clients can reach, not 0.
// An advertised port of its own stays as given.
TEST_F(ServerLifecycle, ASystemPickedListenPortIsTheOneAdvertisedAndShown)
{
    const struct
    {
        const char* name;
        int32_t advertisingPort;
        bool advertisesListenPort;
    } cases[] = {
        {"advertising port unset", 0, true},
        {"advertising port negative", -1, true},
        {"advertising port of its own", 4321, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CorvaneServer config = configuration();
        // The whole test rests on the system picking the port, so this precondition is checked and
        // not assumed.
        ASSERT_EQ(0, config.listenPort);
        config.advertising.enabled = true;
        config.advertising.hostName = "port-test";
        config.advertising.interfaceName = "lo";
        config.advertising.port = c.advertisingPort;

        RecordingLogger logger;
        Corvane server(config);
        ASSERT_TRUE(server.start());
        // Taken while the server runs, because the listener is gone after the stop.
        const int bound = listenerPort(server);
        ASSERT_GT(bound, 0);
        const CorvaneServer& applied = server.getConfiguration();
        EXPECT_EQ(c.advertisesListenPort ? bound : c.advertisingPort, applied.advertising.port);
        const std::string shown = ShowCommands::formatConfiguration(applied, {});
        // The newlines on both sides make the match cover the whole line, so a port that merely
        // begins with the same digits does not pass.
        EXPECT_NE(std::string::npos, shown.find("\nlistenPort................" + std::to_string(bound) + "\n"))
            << shown;
        server.stop();
    }
}

TEST_F(ServerLifecycle, PeeringCheckIntervalIsNormalised)
{
    struct Case
    {
        int configured;
        int want;
        char level; // 0: no line
        const char* line;
    };
    // A negative interval becomes 60. Zero stays as it is, without a log line. A short interval of
    // 10 is kept but draws a warning, and 30 passes silently. For the silent rows the text is just
    // the setting's name, so that any message about it would fail the test.
    const Case cases[] = {
        {-5, 60, 'I', "setting peeringConfigurationFileCheckSecs to 60 seconds"},
        {10, 10, 'W', "peeringConfigurationFileCheckSecs of 10 seconds may cause excessive I/O"},
        {0, 0, 0, "peeringConfigurationFileCheckSecs"},
        {30, 30, 0, "peeringConfigurationFileCheckSecs"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.configured);
        CorvaneServer config = configuration();
        // The file does not exist, yet start still succeeds, so a missing peering file is no
        // reason for refusal.
        config.peeringConfigurationFileName = "/nonexistent/peers.json";
        config.peeringConfigurationFileCheckSecs = c.configured;
        RecordingLogger logger;
        Corvane server(config);
        ASSERT_TRUE(server.start());
        server.stop();
        EXPECT_EQ(c.want, server.getConfiguration().peeringConfigurationFileCheckSecs);
        if (c.level != 0)
            EXPECT_EQ(1, logger.count(c.level, c.line));
        else
            EXPECT_FALSE(logger.mentions(c.line));
    }
}

TEST_F(ServerLifecycle, ConfigurationCheckSemaphoreNameCarriesTheUpperCaseId)
{
    // The process id makes the semaphore name differ between test processes that run at the same
    // time.
    const std::string id = "node-" + std::to_string(getpid());
    CorvaneServer config = configuration();
    config.id = id;
    // Two kinds of placeholder are resolved: the first takes the server's id after it was turned
    // to upper case, the second an environment variable. With process id 42 the name becomes
    // cvtest.NODE-42.x.
    config.configurationCheckSignalName = "cvtest.${id}.$@{CV_TEST_SIGNAL_SUFFIX}";
    ScopedEnv suffix("CV_TEST_SIGNAL_SUFFIX", "x");
    RecordingLogger logger;
    {
        Corvane server(config);
        ASSERT_TRUE(server.start());
        EXPECT_EQ("NODE-" + std::to_string(getpid()), server.getConfiguration().id);
        server.stop();
    }
    EXPECT_EQ(
        1, logger.count('I', "configuration check semaphore name is 'cvtest.NODE-" + std::to_string(getpid()) + ".x'"));
    EXPECT_FALSE(logger.mentions("failed to start the configuration signal listener"));

    // Without a name the server still starts; it only warns that signalled changes are
    // unavailable.
    config.configurationCheckSignalName.clear();
    Corvane unnamed(config);
    ASSERT_TRUE(unnamed.start());
    unnamed.stop();
    EXPECT_EQ(1,
              logger.count('W', "no configurationCheckSignalName provided - signalled change will not be supported"));
}

TEST_F(ServerLifecycle, SighupIsLoggedAndTheListenerKeepsAccepting)
{
    RecordingLogger logger;
    // The line written by the signal callback is a debug line and would otherwise not be recorded.
    logger.setLevel(LOG_LEVEL_DEBUG);
    CorvaneServer config = configuration();
    // The links are counted: a busy machine must not refuse them for its CPU load.
    config.limits.denyNewConnectionCpuThreshold = kNoCpuLimit;
    Corvane server(config);
    ASSERT_TRUE(server.start());
    const int port = listenerPort(server);
    ASSERT_GT(port, 0);

    // Raised on this thread, which does not block it; the server's own
    // threads must not be the ones to take it.
    ASSERT_EQ(0, raise(SIGHUP));
    // The signal is handled on another thread some time after raise returns, so the log line has
    // to be awaited.
    ASSERT_TRUE(waitFor([&]() { return logger.count('D', "signal_cb") == 1; }));

    // Three links in a row are accepted and admitted: the listener's loop is
    // still serving.
    std::vector<int> links;
    for (int i = 0; i < 3; ++i)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        links.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        // A successful connect proves only that the kernel completed the handshake; the rising
        // link count shows that the server accepted the link. Waiting on each one keeps the
        // expected count exact.
        ASSERT_TRUE(waitFor([&]() { return server.getLinkCount() == static_cast<uint64_t>(i + 1); }))
            << "link " << i << " was not admitted";
    }
    for (int fd : links)
        close(fd);
    // Checked ahead of the stop, since loops ending as part of a normal stop would be no fault.
    EXPECT_FALSE(logger.mentions("ended i/o event loop"));
    server.stop();
}

TEST_F(ServerLifecycle, ServerThreadsBlockTheProcessSignals)
{
    sigset_t before;
    // With a null new set the call changes nothing and only reads the current mask.
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &before));

    CorvaneServer config = configuration();
    config.ioPools = 2;
    config.peeringConfigurationFileName = "/nonexistent/peers.json";
    Corvane server(config);
    ASSERT_TRUE(server.start());

    // Two loops, both executors, the watchdog, the process monitor, the
    // timer. Each thread names itself once it runs, which start does not
    // wait for: the count is awaited.
    ASSERT_TRUE(waitFor([]() { return serverThreadCount() >= 7; })) << serverThreadCount() << " of 7";
    // Bit n-1 stands for signal n. SIGHUP is 1, SIGINT 2 and SIGTERM 15 on Linux, so bits 0, 1 and
    // 14 are set, giving 0x4003.
    const unsigned long long wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    for (const ThreadInfo& thread : processThreads())
    {
        // Threads that do not belong to the server, such as the one running this test, may leave
        // these signals open.
        if (!isServerThreadName(thread.name))
            continue;
        const unsigned long long mask = std::strtoull(thread.blockedMask.c_str(), nullptr, 16);
        // Masking first allows a thread to block further signals; only these three are required.
        EXPECT_EQ(wanted, mask & wanted) << thread.name;
    }

    // The starting thread gets its own mask back.
    sigset_t after;
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &after));
    for (int signal : {SIGHUP, SIGINT, SIGTERM})
        EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal));
    server.stop();
}

TEST_F(ServerLifecycle, DescriptorZeroIsNeverTakenForNoSocket)
{
    // Descriptor 0 belongs to someone else (here a pipe); starting, failing
    // and stopping servers must leave it open and unchanged.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // Keeps the real standard input reachable so that it can be put back at the end.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(0, dup2(pipeFds[0], 0));
    struct stat mine;
    // The inode identifies the pipe now behind descriptor 0 and is compared again after the
    // servers are gone.
    ASSERT_EQ(0, fstat(0, &mine));

    {
        Corvane server(configuration());
        ASSERT_TRUE(server.start());
        server.stop();
    }
    {
        // This half goes through the cleanup of a refused start, which is a different path from
        // the regular stop above.
        CorvaneServer config = configuration();
        config.igmpSnooping.enabled = true;
        Corvane refused(config);
        EXPECT_FALSE(refused.start());
    }

    struct stat now;
    EXPECT_NE(-1, fcntl(0, F_GETFD));
    ASSERT_EQ(0, fstat(0, &now));
    // An open descriptor is not enough: if 0 had been closed and then reused, it would be open but
    // refer to another file.
    EXPECT_EQ(mine.st_ino, now.st_ino);

    dup2(savedStdin, 0);
    close(savedStdin);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(ServerLifecycle, StateTouchingStopStepsRunOnTheMainQueueAfterQueuedWork)
{
    ScopedEnv track("OSTREL_TRACK_TE_FUNCTION_COUNTS", "y");
    Corvane server(configuration());
    ASSERT_TRUE(server.start());
    TaskExecutor& mainQueue = server.getMainQueue();

    // A step waits for work queued before it and runs on the queue's thread.
    std::atomic<bool> earlierDone{false};
    // The sleep keeps this task unfinished while the step is posted; without it the work might be
    // done already and the order would go untested.
    ASSERT_TRUE(mainQueue.submit("slowWork",
                                 [&]()
                                 {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                     earlierDone = true;
                                 }));
    bool ranOnMainQueue = false;
    bool sawEarlierWork = false;
    // The call must return only after the step has run, since the step writes to plain local
    // variables that are read right after it.
    CorvaneTestAccess::runOnMainQueue(server, "step",
                                      [&]()
                                      {
                                          // Holds the executor whose thread is running the current
                                          // code, so comparing it with the main queue tells where
                                          // the step ran.
                                          ranOnMainQueue = TaskExecutor::_tlsCurrent == &mainQueue;
                                          sawEarlierWork = earlierDone.load();
                                      });
    EXPECT_TRUE(ranOnMainQueue);
    EXPECT_TRUE(sawEarlierWork);

    // Called from the queue itself it runs inline instead of waiting on itself.
    bool inlineRan = false;
    // The outer task occupies the queue's thread. If the inner call posted its step and waited,
    // that step could never begin and the test would hang.
    ASSERT_TRUE(mainQueue.submitAndWait("outer",
                                        [&]()
                                        {
                                            CorvaneTestAccess::runOnMainQueue(
                                                server, "inner",
                                                [&]() { inlineRan = TaskExecutor::_tlsCurrent == &mainQueue; });
                                        }));
    EXPECT_TRUE(inlineRan);

    // Every state-touching stop step was posted to the main queue by name.
    server.stop();
    // Created after the stop, so the names can only come from the dump on the next line and not
    // from messages logged while stopping.
    RecordingLogger logger;
    mainQueue.dumpFunctionCounts();
    for (const char* step :
         {"releaseDiscoveryManagers", "stopPeerOutboundLinks", "cleanupStreams", "cleanupConnections"})
        EXPECT_TRUE(logger.mentions(std::string(step) + ": 1")) << step;
}

TEST(ServerHelpers, RoundUpToDecimalsRoundsTowardsPositiveInfinity)
{
    struct Case
    {
        int decimals;
        double value, want;
    };
    // With 3 decimals, 1.0001 lies between 1.000 and 1.001 and goes up to 1.001. A negative value
    // moves towards zero, so -1.0005 becomes -1.0. Values that already fit, such as 2.5 and 0.0,
    // stay as they are, and 99.991 at 2 decimals carries over to 100.
    const Case cases[] = {
        {3, 1.0001, 1.001}, {3, 2.5, 2.5}, {3, -1.0005, -1.0}, {0, 0.2, 1.0}, {2, 99.991, 100.0}, {3, 0.0, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.want, roundUpToDecimals(c.decimals, c.value)) << c.value << " to " << c.decimals;
}
