/*
 * Drives the health check responder over real loopback connections: on its own, under HealthCheck
 * and inside a whole server. A test picks a free port, starts the responder and then watches two
 * sides, what the client's socket sees and how many accepts were notified. The responder works
 * alongside the test's thread, so counts are awaited with waitUntil instead of being read once.
 * With true as its second argument the responder closes a connection at once; with false it keeps
 * it until the client leaves, newer ones push it out or stop is called.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/CorvaneTestAccess.h"
#include "server/health/ExternalHealthCheckResponder.h"
#include "server/health/HealthCheck.h"
#include "shared/IExternalHealthCheckNotifications.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"

namespace
{

// Generous: CI machines are busy. Every wait below ends on an event.
constexpr int kEventBoundMs = 30000;
constexpr int kPollStepMs = 10;

// The count is atomic because the responder reports accepts while the test's thread polls it.
class CountingNotifications : public IExternalHealthCheckNotifications
{
  public:
    void onHealthCheckAccepted() override { _count.fetch_add(1); }
    int count() const { return _count.load(); }

  private:
    std::atomic<int> _count{0};
};

// Adds up its sleeps, not the time that passed, so a slow condition stretches the bound of 30000 /
// 10 = 3000 steps.
bool waitUntil(const std::function<bool()>& condition)
{
    for (int waited = 0; waited < kEventBoundMs; waited += kPollStepMs)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A port nothing listens on right now: the kernel's pick for a socket that is
// then closed.
int unusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    // bind was given port 0; this overwrites it with the port the kernel chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Connects, retrying while the responder is not listening yet; -1 when it
// never does.
int connectWhenListening(int port)
{
    int fd = -1;
    // The result is not needed: fd is -1 unless a connect succeeded.
    waitUntil(
        [&]()
        {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(port);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
                return true;
            // Each try takes a new socket, since POSIX leaves the state of one whose connect
            // failed unspecified.
            close(fd);
            fd = -1;
            return false;
        });
    return fd;
}

// True when the far end closed the connection without sending anything.
bool seesEofWithoutData(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kEventBoundMs) != 1)
        return false;
    char byte;
    // Only an orderly close gives 0: a byte sent by the responder gives 1 and a reset gives -1,
    // and both count as failure.
    return recv(fd, &byte, 1, 0) == 0;
}

// True when nothing has arrived and the far end has not closed.
bool isStillOpen(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // With a timeout of 0 poll reports the present state. A close by the far end makes the socket
    // readable, so it would return 1 here.
    return poll(&p, 1, 0) == 0;
}

class ExternalHealthCheckResponderTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // Runs after the test body, whose local responder is gone by then, so the responder has to
        // shut down with these clients still connected.
        for (int fd : clients)
            close(fd);
    }

    int connectClient(int port)
    {
        const int fd = connectWhenListening(port);
        // Failed connects are left out, so TearDown closes real descriptors only.
        if (fd >= 0)
            clients.push_back(fd);
        return fd;
    }

    // As a fixture member it outlives the responder in each test body, which is handed a pointer
    // to it.
    CountingNotifications notifications;
    std::vector<int> clients;
};

TEST_F(ExternalHealthCheckResponderTest, ImmediateCloseCountsAndSendsNothing)
{
    const int port = unusedPort();
    ExternalHealthCheckResponder responder(port, true, &notifications);
    ASSERT_TRUE(responder.start());

    for (int expected = 1; expected <= 3; ++expected)
    {
        const int fd = connectClient(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(seesEofWithoutData(fd));
        // Equality catches double counting too: a count that skips the expected value never
        // matches, and the wait runs out.
        EXPECT_TRUE(waitUntil([&]() { return notifications.count() == expected; }));
    }
    responder.stop();
    EXPECT_FALSE(responder.isRunning());
}

TEST_F(ExternalHealthCheckResponderTest, KeptConnectionDrainedAndClosedAfterItsClientLeaves)
{
    const int port = unusedPort();
    ExternalHealthCheckResponder responder(port, false, &notifications);
    ASSERT_TRUE(responder.start());

    const int fd = connectClient(port);
    ASSERT_GE(fd, 0);
    // Until the accept is counted, an open connection proves nothing, as the kernel completes
    // connects on its own.
    ASSERT_TRUE(waitUntil([&]() { return notifications.count() == 1; }));
    EXPECT_TRUE(isStillOpen(fd));

    // More than one read's worth, dropped unanswered.
    const std::string bytes(1000, 'x');
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    // Ends only the client's sending side; the socket can still receive the responder's close.
    shutdown(fd, SHUT_WR);
    // Also shows that the bytes were read: on Linux, closing a socket with unread input sends a
    // reset, which would make recv fail instead of returning 0.
    EXPECT_TRUE(seesEofWithoutData(fd));
}

TEST_F(ExternalHealthCheckResponderTest, CapClosesTheOldestKeptConnection)
{
    RecordingLogger log;
    const int port = unusedPort();
    ExternalHealthCheckResponder responder(port, false, &notifications);
    ASSERT_TRUE(responder.start());

    // One more than the cap, so exactly one connection, the first, has to give way.
    const int total = static_cast<int>(ExternalHealthCheckResponder::kMaxKeptSockets) + 1;
    for (int i = 0; i < total; ++i)
    {
        ASSERT_GE(connectClient(port), 0);
        // One at a time: the accept order is then the connect order.
        ASSERT_TRUE(waitUntil([&]() { return notifications.count() == i + 1; }));
    }
    EXPECT_TRUE(seesEofWithoutData(clients[0]));
    for (int i = 1; i < total; ++i)
        EXPECT_TRUE(isStillOpen(clients[i])) << "client " << i;

    // Every tenth connection is noted.
    int noted = 0;
    for (const std::string& line : log.lines())
        if (line.find(" health checks on port " + std::to_string(port) + " so far") != std::string::npos)
            ++noted;
    // Integer division matches one line per full ten: 25 connections would leave 2 lines.
    EXPECT_EQ(total / 10, noted);

    // Stop closes what is still kept.
    responder.stop();
    for (int i = 1; i < total; ++i)
        EXPECT_TRUE(seesEofWithoutData(clients[i])) << "client " << i;
}

// A port held by another socket is retried for as long as it stays held:
// its lines name the reason, they stop at the budget however long the port
// stays busy, and the port is bound once it is freed.
TEST_F(ExternalHealthCheckResponderTest, BusyPortIsRetriedWithItsReasonWithinABudgetAndBoundOnceFreed)
{
    RecordingLogger log;
    const int port = unusedPort();
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback(port);
    // Holding the port on every address makes the responder's bind fail whichever local address it
    // uses.
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
    ASSERT_EQ(0, listen(blocker, 1));

    ExternalHealthCheckResponder responder(port, true, &notifications);
    ASSERT_TRUE(responder.start());
    // Kept for later instead of asserted here, so that the blocker is closed and the freed port
    // tried even if the budget line never came.
    const bool budgetSpent = waitUntil([&]() { return log.mentions("suppressing the rest"); });
    EXPECT_EQ(0, notifications.count());
    close(blocker);
    // Keeps trying until one of the responder's repeated binds has succeeded.
    const int fd = connectClient(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(seesEofWithoutData(fd));
    EXPECT_TRUE(waitUntil([&]() { return notifications.count() == 1; }));
    ASSERT_TRUE(budgetSpent) << "no end to the lines about the busy port";

    const std::string failure = "bind() on port " + std::to_string(port) + " failed";
    const std::string withReason = failure + ": " + strerror(EADDRINUSE);
    uint32_t failures = 0;
    for (const std::string& line : log.lines())
    {
        if (line.find(failure) == std::string::npos)
            continue;
        ++failures;
        EXPECT_NE(std::string::npos, line.find(withReason)) << line;
    }
    // Equality, so a budget that ends too early fails as well as one that is overrun.
    EXPECT_EQ(LogBudget::kLinesPerWindow, failures);
}

TEST_F(ExternalHealthCheckResponderTest, StartStopLoopNeverHangs)
{
    const int port = unusedPort();
    // One responder serves all rounds, so start has to work again after each stop.
    ExternalHealthCheckResponder responder(port, false, &notifications);
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round)
    {
        ASSERT_TRUE(responder.start());
        // Every other round a client is kept open over the stop.
        if (round % 2 == 0)
        {
            const int fd = connectClient(port);
            ASSERT_GE(fd, 0);
            // Only even rounds connect and the count is never reset: rounds 0, 2 and 4 expect 1, 2
            // and 3.
            ASSERT_TRUE(waitUntil([&]() { return notifications.count() == round / 2 + 1; }));
            responder.stop();
            EXPECT_TRUE(seesEofWithoutData(fd));
        }
        else
        {
            // Stops straight after start, possibly before the port is listening.
            responder.stop();
        }
        EXPECT_FALSE(responder.isRunning());
    }
}

TEST_F(ExternalHealthCheckResponderTest, SecondStartReturnsTrueAndStartsNothing)
{
    RecordingLogger log;
    const int port = unusedPort();
    ExternalHealthCheckResponder responder(port, true, &notifications);
    ASSERT_TRUE(responder.start());
    // The port is already in use by the first start, so true here means "running", not "started
    // anew"; the single log line below confirms it.
    EXPECT_TRUE(responder.start());
    EXPECT_TRUE(responder.isRunning());
    int starting = 0;
    for (const std::string& line : log.lines())
        if (line.find("starting on port") != std::string::npos)
            ++starting;
    EXPECT_EQ(1, starting);

    const int fd = connectClient(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(seesEofWithoutData(fd));
    EXPECT_TRUE(waitUntil([&]() { return notifications.count() == 1; }));
}

TEST_F(ExternalHealthCheckResponderTest, PortsOutsideTheTcpRangeAreRefused)
{
    // Both edges and beyond. Narrowed to 16 bits, 70000 would become the valid port 4464, so the
    // range has to be checked on the full int.
    for (int port : {-1, 0, 65536, 70000})
    {
        RecordingLogger log;
        ExternalHealthCheckResponder responder(port, true, &notifications);
        EXPECT_FALSE(responder.start()) << port;
        EXPECT_FALSE(responder.isRunning()) << port;
        EXPECT_TRUE(log.mentions("port " + std::to_string(port) + " is outside 1-65535")) << port;
        // Must return even though nothing was started.
        responder.stop();
    }
}

// The server's side: a responder exists only for a port that can be used.
TEST(HealthCheck, RespondsOnlyOnAConfiguredValidPort)
{
    const struct
    {
        const char* name;
        int port; // -1: a free port
        bool responds;
    } cases[] = {
        {"NoPortNoResponder", 0, false},
        {"OutOfRangeRefused", 70000, false},
        {"FreePortCounted", -1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // New for each case, so the count starts at 0, and declared before health so that it
        // outlives it.
        CountingNotifications notifications;
        ConfigurationObjects::CorvaneServer configuration;
        configuration.externalHealthCheckResponder.listenPort = c.port < 0 ? unusedPort() : c.port;
        const int port = configuration.externalHealthCheckResponder.listenPort;
        HealthCheck health(configuration, notifications);
        health.start();
        EXPECT_EQ(c.responds, health.responder() != nullptr);
        const std::string failure =
            "failed to start the external health check responder on port " + std::to_string(port);
        // Port 0 means not configured and stays silent; 70000 is configured but unusable and must
        // be logged. The free port case uses -1, which is not 0 but responds, so no failure line
        // is expected.
        EXPECT_EQ(c.port != 0 && !c.responds, log.mentions(failure));
        if (c.responds)
        {
            const int fd = connectWhenListening(port);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(seesEofWithoutData(fd));
            close(fd);
            EXPECT_TRUE(waitUntil([&]() { return notifications.count() == 1; }));
        }
        health.stop();
        // stop drops the responder itself, so the pointer is null again in every case.
        EXPECT_EQ(nullptr, health.responder());
    }
}

// The whole server: every accepted health check reaches its statistics, and
// after stop nothing listens on the port.
TEST(HealthCheck, ServerCountsEveryAcceptedCheck)
{
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    const int port = unusedPort();
    configuration.externalHealthCheckResponder.listenPort = port;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());
    constexpr uint64_t kChecks = 3;
    for (uint64_t i = 0; i < kChecks; ++i)
    {
        const int fd = connectWhenListening(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(seesEofWithoutData(fd));
        close(fd);
    }
    // The client can see its connection close before the server has counted it, so the total is
    // awaited.
    EXPECT_TRUE(waitUntil([&]() { return server.getStatistics().healthChecks() == kChecks; }));
    server.stop();

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    // A single try is enough: loopback refuses a port without a listener at once, whereas
    // connectWhenListening would keep retrying up to its bound.
    EXPECT_NE(0, connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    close(fd);
}

} // namespace
