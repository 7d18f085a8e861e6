/*
 * Runs AcceptPause against a real libevent listener on loopback, whose loop has its own thread.
 * The tests connect over TCP and call the error callback themselves with a chosen errno, so the
 * process need not run out of descriptors. Accepted sockets are counted on the loop thread and the
 * count is polled from the test thread, which is why it is atomic.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include "server/links/AcceptPause.h"
#include "shared/RecordingLogger.h"

namespace
{

constexpr int kWaitMs = 20000;

// Polls about once a millisecond, for at least 20 s before giving up. The condition is evaluated
// again after the loop, so it must still hold then and must be harmless to repeat.
bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < kWaitMs && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

// A listener on loopback, its loop on its own thread.
class AcceptPauseTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Libevent needs its locking switched on before the base is created, as the base is used
        // from two threads. The static makes this happen once per process.
        static const int threadsReady = evthread_use_pthreads();
        (void)threadsReady;
        _base = event_base_new();
        _pause.setAcceptHandler(
            [this](int socket)
            {
                ::close(socket);
                ++_accepted;
            });
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which is read back below for connectOnce.
        _listener = evconnlistener_new_bind(_base, AcceptPause::cb_accept, &_pause,
                                            LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE, 16,
                                            reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ASSERT_NE(nullptr, _listener);
        ASSERT_TRUE(_pause.attach(_listener));
        sockaddr_in bound = {};
        socklen_t length = sizeof(bound);
        getsockname(evconnlistener_get_fd(_listener), reinterpret_cast<sockaddr*>(&bound), &length);
        _port = ntohs(bound.sin_port);
        _thread = std::thread(
            [this]
            {
                // Without this flag the loop would end as soon as no event is pending, which could
                // happen while the listener is disabled.
                event_base_loop(_base, EVLOOP_NO_EXIT_ON_EMPTY);
                _done = true;
            });
    }
    void TearDown() override
    {
        // Detached first, so that the pause is not left holding a freed listener. The null and
        // joinable checks matter because TearDown also runs after SetUp failed an assertion.
        _pause.detach();
        if (_listener != nullptr)
            evconnlistener_free(_listener);
        // A break that comes before the loop has started is forgotten.
        for (int i = 0; i < kWaitMs && _thread.joinable() && !_done; ++i)
        {
            event_base_loopbreak(_base);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (_thread.joinable())
            _thread.join();
        // Freed only after the join, since the loop uses the base until its thread ends.
        event_base_free(_base);
    }
    bool connectOnce()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(_port);
        // The kernel completes the handshake from the listen backlog, so this succeeds even while
        // accepting is paused.
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

    event_base* _base = nullptr;
    evconnlistener* _listener = nullptr;
    AcceptPause _pause;
    std::atomic<int> _accepted{0};
    std::atomic<bool> _done{false};
    uint16_t _port = 0;
    std::thread _thread;
};

TEST_F(AcceptPauseTest, DescriptorLimitPausesAcceptingOnceThenResumes)
{
    RecordingLogger log;
    ASSERT_TRUE(connectOnce());
    ASSERT_TRUE(eventually([this] { return _accepted == 1; }));

    // Failing accepts repeat at once while the limit holds: one pause, one line.
    for (int i = 0; i < 3; ++i)
    {
        // Set again in each round, as the calls made by the callback may change errno.
        errno = EMFILE;
        AcceptPause::cb_listenerError(_listener, &_pause);
    }
    EXPECT_TRUE(_pause.isPaused());
    int pauseLines = 0;
    for (const std::string& line : log.lines())
        pauseLines += line.find("accepting pauses for") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, pauseLines);

    // Accepting comes back by itself and takes the connects that waited.
    ASSERT_TRUE(connectOnce());
    EXPECT_TRUE(eventually([this] { return !_pause.isPaused(); }));
    EXPECT_TRUE(eventually([this] { return _accepted == 2; }));
}

TEST_F(AcceptPauseTest, OtherAcceptErrorsAreLoggedWithoutPausing)
{
    RecordingLogger log;
    // This error concerns a single connection that went away, not a shortage of descriptors, so
    // the next connect must be accepted as usual.
    errno = ECONNABORTED;
    AcceptPause::cb_listenerError(_listener, &_pause);
    EXPECT_FALSE(_pause.isPaused());
    EXPECT_TRUE(log.mentions("accept failed"));
    ASSERT_TRUE(connectOnce());
    EXPECT_TRUE(eventually([this] { return _accepted == 1; }));
}

} // namespace
