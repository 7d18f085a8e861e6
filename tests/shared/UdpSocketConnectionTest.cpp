/*
 * Drives a UDP connection class over real kernel sockets, mostly on loopback and, where multicast
 * or a slow link is needed, inside a network namespace. A test starts a connection on a libevent
 * base, sends from the test thread while the loop thread does the socket work, and checks the
 * result at a plain far socket or in a recording receiver guarded by a mutex. When the loop is
 * started matters: filling the queue before the loop runs makes overflow and release counts
 * predictable, while starting it early exposes races. Objects handed to a connection as raw
 * pointers are declared before it, so they are destroyed after it. The namespace tests skip
 * themselves where no namespace can be set up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/NetworkNamespace.h"
#include "shared/BlobPacket.h"
#include "shared/BufferPool.h"
#include "shared/IPacketReceiver.h"
#include "shared/UdpSocketConnection.h"
#include "shared/UtilsNet.h"

namespace
{

// The sender stays all zero when no address came with the datagram, and senderPort() then yields
// 0, which matches no port expected here.
struct Datagram
{
    std::string bytes;
    sockaddr_storage sender;
};

class RecordingReceiver : public IPacketReceiver
{
  public:
    bool onPacketReceiverConnected(uint64_t) override { return true; }
    bool onPacketReceiverConnectFailed(uint64_t) override { return true; }
    bool onPacketReceiverDisconnected(uint64_t) override { return true; }

    ReferencedBuffer* allocatePacketBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        return _pool.allocate(data, length);
    }

    // Runs on the loop thread while the test thread waits. Payload and address are copied out
    // first because the buffer must not be touched after release(), and the lock is taken just for
    // the two vectors.
    bool onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer) override
    {
        Datagram d;
        d.bytes.assign(reinterpret_cast<const char*>(buffer->payload().data()), buffer->payload().size());
        memset(&d.sender, 0, sizeof(d.sender));
        // The side buffer is read as an address only if its size is exactly that of
        // sockaddr_storage, so a missing or different one cannot cause a read past its end.
        if (buffer->sideBuffer().size() == sizeof(sockaddr_storage))
            memcpy(&d.sender, buffer->sideBuffer().data(), sizeof(d.sender));
        buffer->release();
        std::lock_guard<std::mutex> guard(_lock);
        // Both vectors grow under one lock, so index i in one belongs to index i in the other.
        _cookies.push_back(cookie);
        _received.push_back(d);
        _changed.notify_all();
        return true;
    }

    // Waits (bounded) until count datagrams arrived; returns what is there.
    std::vector<Datagram> waitFor(size_t count, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(_lock);
        // The predicate is checked before sleeping, so datagrams that came before the call count
        // too. On a timeout the result is simply shorter, which is why callers assert its size
        // before indexing, and why a short wait for one datagram too many can prove that nothing
        // more came.
        _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _received.size() >= count; });
        return _received;
    }

    std::vector<uint64_t> cookies()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _cookies;
    }

  private:
    BufferPool _pool;
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Datagram> _received;
    std::vector<uint64_t> _cookies;
};

// One libevent base whose loop runs on its own thread once run() is called.
class EventLoop
{
  public:
    EventLoop()
    {
        // libevent must be told about threads before a base is created, or that base gets no locks
        // and calls from the test thread would race with the loop. The static makes this happen
        // once per process.
        static bool threadsOn = evthread_use_pthreads() == 0;
        (void)threadsOn;
        _base = event_base_new();
    }
    ~EventLoop()
    {
        // The thread has to be out of the loop before the base it runs on is freed.
        stop();
        event_base_free(_base);
    }
    void run()
    {
        // Without this flag the loop would return at once when no event is registered yet, as
        // happens when run() comes before a connection's start().
        _thread = std::thread([this] { event_base_loop(_base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    void stop()
    {
        // A joined or never started thread is not joinable, so stop() may be called repeatedly, or
        // without run(); the destructor relies on that.
        if (_thread.joinable())
        {
            event_base_loopbreak(_base);
            _thread.join();
        }
    }
    event_base* base() { return _base; }

  private:
    event_base* _base;
    std::thread _thread;
};

// What the kernel counts against a receive buffer for one small datagram is
// the whole buffer it arrived in, not its bytes: about 800 bytes on loopback,
// so that the default buffer (212,992 bytes) holds about 256.
constexpr int kReceiveBufferBytesPerSmallDatagram = 2048;

// A plain datagram socket on the loopback address, the far end of each test.
struct PlainSocket
{
    explicit PlainSocket(const char* address = "127.0.0.1", int port = 0)
    {
        // With port 0 the kernel picks a free port, which port() reads back. SO_REUSEADDR has to
        // be set before bind, because some tests bind a port that the connection under test also
        // uses.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &in.sin_addr);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
    }
    ~PlainSocket() { close(fd); }
    int port()
    {
        Utils::SocketHandle h;
        h.fd = fd;
        // The destructor closes fd, so the temporary handle is marked as merely borrowing it.
        h.borrowed = true;
        return h.localPort();
    }
    // Asks for a receive buffer that holds count small datagrams that nobody
    // reads meanwhile (root may go past net.core.rmem_max); true when the
    // kernel granted it.
    bool holdSmallDatagrams(size_t count)
    {
        const int bytes = static_cast<int>(count) * kReceiveBufferBytesPerSmallDatagram;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        // Linux stores twice the requested size and reports the doubled value. A request for
        // 204,800 bytes reads back as 409,600, and a capped request still passes if twice the cap
        // covers the bytes needed.
        return receiveBufferBytes() >= bytes;
    }
    int receiveBufferBytes()
    {
        int bytes = 0;
        socklen_t length = sizeof(bytes);
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
        return bytes;
    }
    // Datagrams the kernel dropped for want of room in the receive buffer.
    uint32_t drops()
    {
        // The kernel fills this array with counters indexed by the SK_MEMINFO constants. It starts
        // zeroed, so a failed query reads as no drops.
        uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof(memory);
        getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length);
        return memory[SK_MEMINFO_DROPS];
    }
    // One datagram, or "<timeout>".
    std::string receive(int timeoutMs = 20000)
    {
        pollfd p{fd, POLLIN, 0};
        // Anything but one ready descriptor, including a failed poll, is reported as a timeout. A
        // timeout of 0 takes what is already there without blocking.
        if (poll(&p, 1, timeoutMs) != 1)
            return "<timeout>";
        // Larger than the biggest UDP payload over IPv4, 65,507 bytes, so nothing received is cut
        // short.
        char buffer[70000];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
    }
    void sendTo(const std::string& bytes, const char* address, int port)
    {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &in.sin_addr);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    }
    int fd;
    bool bound;
};

// Makes ownership visible: the counter belongs to the test and outlives the packet, so a packet
// given back twice or not at all shows up as a wrong count.
class CountingPacket : public BlobPacket
{
  public:
    CountingPacket(const std::string& text, int* releases) : BlobPacket(text.data(), text.size()), _releases(releases)
    {
    }
    void release() override
    {
        // Has to come before the delete, since _releases is itself a member of the object being
        // destroyed.
        ++*_releases;
        delete this;
    }

  private:
    int* _releases;
};

int senderPort(const sockaddr_storage& s)
{
    return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);
}

// Returns a configured but not yet started connection, so tests can still change settings. Receive
// port 0 lets the system choose; a test that needs the number reads it from the receive socket
// after start(). The receiver and the loop must outlive the result.
std::unique_ptr<UdpSocketConnection> makeUnicast(int mode, IPacketReceiver* receiver, EventLoop& loop, int txPort,
                                                 uint64_t cookie = 7)
{
    auto c = std::make_unique<UdpSocketConnection>("test", mode, receiver, cookie);
    c->setEventBase(loop.base());
    c->setNicName("lo");
    c->setRxAddress("127.0.0.1");
    c->setRxPort(0);
    c->setTxAddress("127.0.0.1");
    c->setTxPort(txPort);
    return c;
}

} // namespace

TEST(UdpSocketConnection, UnicastDatagramsTravelBothWaysWithTheSenderAddress)
{
    RecordingReceiver receiver;
    EventLoop loop;
    PlainSocket far;
    auto conn = makeUnicast(IDatagramSocketConnection::kModePackets, &receiver, loop, far.port(), 42);
    ASSERT_TRUE(conn->start());
    ASSERT_TRUE(conn->start()); // a second start changes nothing
    loop.run();

    conn->send(new BlobPacket("hello", 5));
    EXPECT_EQ("hello", far.receive());

    // The connection was given port 0, so the port to send to is known only from the bound socket.
    Utils::SocketHandle rx;
    rx.fd = conn->getRxSocket();
    rx.borrowed = true;
    far.sendTo("world", "127.0.0.1", rx.localPort());
    std::vector<Datagram> got = receiver.waitFor(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("world", got[0].bytes);
    EXPECT_EQ(far.port(), senderPort(got[0].sender));
    // The braces build a list with the single element 42; parentheses would build 42 zeros.
    // Equality therefore checks both the cookie and that exactly one datagram came.
    EXPECT_EQ(std::vector<uint64_t>{42}, receiver.cookies());

    // Stopping the loop first means no callback is running while the connection is taken down.
    // Other tests stop the connection under a live loop on purpose.
    loop.stop();
    EXPECT_TRUE(conn->stop());
    EXPECT_EQ(-1, conn->getRxSocket());
}

TEST(UdpSocketConnection, BufferModeSkipsTheTransmitOffset)
{
    RecordingReceiver receiver;
    EventLoop loop;
    PlainSocket far;
    BufferPool pool;
    auto conn = makeUnicast(IDatagramSocketConnection::kModeBuffers, &receiver, loop, far.port());
    // Of the 40 bytes A to Z, A to N, the first 12 (A to L) must stay behind, so the far end gets
    // 28 bytes starting with M.
    conn->setTxOffset(12);
    ASSERT_TRUE(conn->start());
    loop.run();

    std::string bytes;
    for (int i = 0; i < 40; ++i)
        bytes.push_back(static_cast<char>('A' + i % 26));
    ReferencedBuffer* buffer = pool.allocate(bytes.data(), bytes.size());
    conn->send(buffer);
    buffer->release(); // the queue holds its own reference
    EXPECT_EQ(bytes.substr(12), far.receive());
    loop.stop();
    conn->stop();
}

TEST(UdpSocketConnection, QueueOverflowDiscardsTheOldestDatagram)
{
    constexpr size_t kQueued = UdpSocketConnection::kMaxQueuedDatagrams;
    RecordingReceiver receiver;
    EventLoop loop;
    PlainSocket far;
    // The loop writes the whole queue at once; a buffer that holds less loses
    // datagrams whenever this thread falls behind on a busy machine.
    const bool held = far.holdSmallDatagrams(kQueued);
    auto conn = makeUnicast(IDatagramSocketConnection::kModePackets, &receiver, loop, far.port());
    ASSERT_TRUE(conn->start());

    // The loop is not running yet, so nothing can be written.
    for (size_t i = 0; i < kQueued + 1; ++i)
    {
        // The numbers 0 to kQueued make one datagram more than the queue holds, so adding the last
        // one must push out "0".
        std::string text = std::to_string(i);
        conn->send(new BlobPacket(text.data(), text.size()));
    }
    EXPECT_FALSE(conn->isTxQueueEmpty());
    loop.run();
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Drops count towards the total, so a datagram lost in the kernel ends the loop early instead
    // of costing the full wait. One deadline covers all receives together.
    while (got.size() + far.drops() < kQueued)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 because poll treats a negative timeout as wait forever.
        const std::string datagram = far.receive(static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (datagram == "<timeout>")
            break;
        got.push_back(datagram);
    }
    loop.stop();
    conn->stop();
    // Loss is excused only when the kernel refused the larger buffer. With enough room granted,
    // any drop fails the next check.
    if (far.drops() != 0 && !held)
        GTEST_SKIP() << "the far socket lost " << far.drops() << " datagrams: its receive buffer of "
                     << far.receiveBufferBytes() << " bytes holds too few, and only root may go past "
                     << "net.core.rmem_max";
    EXPECT_EQ(0u, far.drops()) << "a buffer of " << far.receiveBufferBytes() << " bytes";
    std::vector<std::string> expected;
    for (size_t i = 1; i <= kQueued; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(expected, got) << "all but the oldest, in order";
    // Shows that the discarded datagram does not turn up late, after the expected ones.
    EXPECT_EQ("<timeout>", far.receive(200));
}

TEST(UdpSocketConnection, PermanentSendErrorsDropOnlyThatDestination)
{
    RecordingReceiver receiver;
    EventLoop loop;
    PlainSocket far;
    PlainSocket second;
    auto conn = makeUnicast(IDatagramSocketConnection::kModePackets, &receiver, loop, far.port());
    // Broadcast without SO_BROADCAST fails at once, every time.
    conn->addAdditionalTx("255.255.255.255", far.port());
    conn->addAdditionalTx("127.0.0.1", second.port());
    ASSERT_TRUE(conn->start());
    loop.run();

    // Fails at all three destinations, and must neither block the queue nor take the following
    // datagrams with it.
    conn->send(new BlobPacket(std::string(70000, 'x').data(), 70000)); // larger than a datagram can be
    conn->send(new BlobPacket("one", 3));
    conn->send(new BlobPacket("two", 3));

    EXPECT_EQ("one", far.receive());
    EXPECT_EQ("two", far.receive());
    // Retrying a whole entry after the broadcast failed would send it again to destinations that
    // had already taken it; such a copy would show up here.
    EXPECT_EQ("<timeout>", far.receive(300)) << "the main destination got a datagram twice";
    EXPECT_EQ("one", second.receive());
    EXPECT_EQ("two", second.receive());
    EXPECT_EQ(3u + 2u, conn->getTxDropCount()); // three oversized sends, two broadcasts
    loop.stop();
    conn->stop();
}

TEST(UdpSocketConnection, PacketsItDoesNotQueueAreGivenBackOnce)
{
    RecordingReceiver receiver;
    EventLoop loop;
    int releases = 0;
    // The loop is never run in this test, so nothing is written to this port, and releases happen
    // on the test thread, which lets the counter be a plain int.
    auto conn = makeUnicast(IDatagramSocketConnection::kModePackets, &receiver, loop, 9);

    conn->send(new CountingPacket("early", &releases)); // not running
    EXPECT_EQ(1, releases);

    ASSERT_TRUE(conn->start());
    conn->sendIfNotEmpty(new CountingPacket("", &releases));
    EXPECT_EQ(2, releases);
    conn->setTxEnabled(false);
    conn->send(new CountingPacket("off", &releases));
    EXPECT_EQ(3, releases);
    conn->setTxEnabled(true);
    // The count stays at 3 because the queue now owns the packet. After the connection is
    // destroyed it must be exactly 4.
    conn->send(new CountingPacket("queued", &releases));
    EXPECT_EQ(3, releases);
    conn->stop();
    conn.reset(); // the queue's entries go back on destruction
    EXPECT_EQ(4, releases);
}

TEST(UdpSocketConnection, SettingsAndStartRefusals)
{
    RecordingReceiver receiver;
    EventLoop loop;
    UdpSocketConnection c("x", 0, &receiver, 0);
    c.setEventBase(loop.base());
    c.setRxAddress("239.1.2.3");
    c.setRxPort(5000);
    // An unset transmit side prints as an empty address with port -1.
    EXPECT_EQ("239.1.2.3:5000/:-1", c.describe());
    // An empty string must not match, even though the transmit address is itself still unset.
    EXPECT_FALSE(c.hasTxAddress(""));
    c.addAdditionalTx("10.0.0.1", 1);
    EXPECT_TRUE(c.hasTxAddress("10.0.0.1"));

    // Each row is a setup that start() must refuse: a malformed receive address, an additional
    // destination with an empty address, with port 0 or with a malformed address, a malformed
    // transmit address, and an unknown interface. A null extra adds no destination, whereas ""
    // adds one with an empty address.
    struct Case
    {
        const char* rx;
        const char* extra;
        int extraPort;
        const char* tx;
        const char* nic;
    } refusals[] = {
        {"not-an-address", nullptr, 0, "", "lo"},    {"127.0.0.1", "", 5, "", "lo"},
        {"127.0.0.1", "127.0.0.1", 0, "", "lo"},     {"127.0.0.1", "nonsense", 5, "", "lo"},
        {"127.0.0.1", nullptr, 0, "nonsense", "lo"}, {"127.0.0.1", nullptr, 0, "", "no-such-nic"},
    };
    for (const Case& r : refusals)
    {
        // A fresh connection for each row keeps one refusal from influencing the next.
        UdpSocketConnection conn("r", 0, &receiver, 0);
        conn.setEventBase(loop.base());
        conn.setRxAddress(r.rx);
        conn.setTxAddress(r.tx);
        conn.setTxPort(5);
        conn.setNicName(r.nic);
        if (r.extra != nullptr)
            conn.addAdditionalTx(r.extra, r.extraPort);
        EXPECT_FALSE(conn.start()) << r.rx << " " << (r.extra ? r.extra : "") << " " << r.tx << " " << r.nic;
        EXPECT_TRUE(conn.isTxQueueEmpty());
    }
}

namespace
{

// Runs what on a thread of its own; a call that does not return within the
// bound is a deadlock, and the test process ends at once rather than hang.
void mustReturn(const char* what, const std::function<void()>& call)
{
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    // Capturing by reference is sound because this frame is left only after the join, or not at
    // all when the process exits.
    std::thread t(
        [&]
        {
            call();
            returned.set_value();
        });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        ADD_FAILURE() << what << " did not return: deadlock";
        // stderr is unbuffered, so this text gets out although _Exit flushes no streams. A normal
        // return is impossible here: the stuck thread cannot be joined, and destroying a joinable
        // thread terminates the process.
        fprintf(stderr, "%s did not return: deadlock\n", what);
        std::_Exit(1);
    }
    t.join();
}

// Counts the ticks of a 10 ms timer on a loop.
class Ticker
{
  public:
    explicit Ticker(event_base* base)
    {
        // Descriptor -1 makes this a pure timer, and EV_PERSIST re-arms it after each tick.
        _event = event_new(base, -1, EV_PERSIST, onTick, this);
        const timeval period{0, 10000};
        event_add(_event, &period);
    }
    ~Ticker() { event_free(_event); }
    int ticks() const { return _ticks.load(); }
    // True once count more ticks came, within a generous bound.
    bool waitForMore(int count)
    {
        // The target is relative, so earlier ticks do not count: at 7 ticks, asking for 20 waits
        // for 27, normally some 200 ms. The bound is 4000 sleeps of 5 ms, at least 20 seconds.
        const int target = ticks() + count;
        for (int waited = 0; waited < 20000 && ticks() < target; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ticks() >= target;
    }

  private:
    static void onTick(evutil_socket_t, short, void* self) { ++static_cast<Ticker*>(self)->_ticks; }
    event* _event;
    // Written on the loop thread and read on the test thread.
    std::atomic<int> _ticks{0};
};

} // namespace

TEST(UdpSocketConnection, MulticastReceivesGroupTrafficButNotItsOwn)
{
    std::string why;
    // A failed ASSERT leaves just the lambda, not the test. The return value is kept apart from
    // that and decides solely whether the test is skipped.
    bool ran = NetworkNamespace::runWithVethPair(
        [&]
        {
            RecordingReceiver receiverA;
            RecordingReceiver receiverB;
            EventLoop loop;
            auto make = [&](const char* nic, RecordingReceiver* r)
            {
                auto c = std::make_unique<UdpSocketConnection>("mc", 0, r, 3);
                c->setEventBase(loop.base());
                c->setNicName(nic);
                c->setRxAddress("239.7.7.7");
                c->setRxPort(5353);
                c->setTxAddress("239.7.7.7");
                c->setTxPort(5353);
                c->setTtl(1);
                return c;
            };
            auto a = make("v0", &receiverA);
            auto b = make("v1", &receiverB);
            ASSERT_TRUE(a->start());
            ASSERT_TRUE(b->start());
            loop.run();

            // A's datagram crosses the veth pair to B, from the group's port.
            a->send(new BlobPacket("from-a", 6));
            std::vector<Datagram> atB = receiverB.waitFor(1);
            ASSERT_EQ(1u, atB.size());
            EXPECT_EQ("from-a", atB[0].bytes);
            EXPECT_EQ(5353, senderPort(atB[0].sender));

            // B's membership of the group on v1 would hand A a second copy of
            // what crosses the pair; take it out of the picture.
            b->stop();

            // Another socket of this host, looping its datagrams back: A takes
            // those from another port and drops those that look like its own.
            PlainSocket other("10.77.0.1", 6000);
            PlainSocket lookalike("10.77.0.1", 5353);
            for (PlainSocket* s : {&lookalike, &other})
            {
                in_addr nic;
                inet_pton(AF_INET, "10.77.0.1", &nic);
                // Selects the outgoing interface by its address; otherwise routing would choose
                // where the group traffic leaves.
                setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic));
                unsigned char loopOn = 1;
                setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loopOn, sizeof(loopOn));
            }
            // Sent before the other one on purpose: if it were not filtered it would normally
            // arrive first and be found at index 0.
            lookalike.sendTo("own", "239.7.7.7", 5353);
            other.sendTo("other", "239.7.7.7", 5353);
            std::vector<Datagram> atA = receiverA.waitFor(1);
            ASSERT_EQ(1u, atA.size());
            EXPECT_EQ("other", atA[0].bytes);
            // A second entry within 300 ms would mean that the lookalike, or a looped copy of A's
            // own datagram, had got through.
            EXPECT_EQ(1u, receiverA.waitFor(2, 300).size());

            loop.stop();
            a->stop();
        },
        why);
    if (!ran)
        GTEST_SKIP() << "network namespaces are not available here: " << why;
}

TEST(UdpSocketConnection, ReceivingOwnHostHearsEverythingTheHostSendsToTheGroup)
{
    const int kArrivalBoundMs = 20000;
    std::string why;
    bool ran = NetworkNamespace::runWithVethPair(
        [&]
        {
            RecordingReceiver receiver;
            EventLoop loop;
            UdpSocketConnection c("mc", 0, &receiver, 3);
            c.setEventBase(loop.base());
            c.setNicName("v0");
            c.setRxAddress("239.7.7.7");
            c.setRxPort(5353);
            c.setTxAddress("239.7.7.7");
            c.setTxPort(5353);
            c.setTtl(1);
            // Turns off the filtering seen in the previous test, so datagrams from the same
            // address and port are now delivered.
            c.setReceivesOwnHost(true);
            ASSERT_TRUE(c.start());
            loop.run();

            // A socket of this host on the same address and port, as another
            // responder there would send from; then the connection itself.
            PlainSocket lookalike("10.77.0.1", 5353);
            in_addr nic;
            inet_pton(AF_INET, "10.77.0.1", &nic);
            setsockopt(lookalike.fd, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic));
            lookalike.sendTo("lookalike", "239.7.7.7", 5353);
            // Waiting for the first arrival before sending the second fixes their order for the
            // index checks below.
            ASSERT_EQ(1u, receiver.waitFor(1, kArrivalBoundMs).size());
            c.send(new BlobPacket("own", 3));
            std::vector<Datagram> heard = receiver.waitFor(2, kArrivalBoundMs);
            ASSERT_EQ(2u, heard.size());
            EXPECT_EQ("lookalike", heard[0].bytes);
            EXPECT_EQ("own", heard[1].bytes);
            EXPECT_EQ(5353, senderPort(heard[1].sender));

            loop.stop();
            c.stop();
        },
        why);
    if (!ran)
        GTEST_SKIP() << "network namespaces are not available here: " << why;
}

TEST(UdpSocketConnection, ThrottledPathNeverStallsItsEventLoop)
{
    std::string why;
    // Loopback limited to 1 kB/s with a deep queue: the sender's socket
    // buffer fills within a few datagrams and stays full for minutes.
    bool ran = NetworkNamespace::run(
        "ip link set lo up && tc qdisc add dev lo root tbf rate 8kbit burst 4kb limit 4mb",
        [&]
        {
            RecordingReceiver receiver;
            EventLoop loop;
            PlainSocket far;
            auto conn = makeUnicast(IDatagramSocketConnection::kModePackets, &receiver, loop, far.port());
            ASSERT_TRUE(conn->start());
            const int small = 4096;
            // Possible only after start(), when the socket exists. Linux doubles the value to 8192
            // bytes, room for just a few of the 1000-byte datagrams.
            setsockopt(conn->getTxSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            Ticker ticker(loop.base());
            loop.run();
            // Proves that the timer ticks before any load, so missing ticks later point to the
            // sends.
            ASSERT_TRUE(ticker.waitForMore(1));

            const std::string payload(1000, 'p');
            // 200,000 bytes at 1000 bytes per second would take over three minutes, so the queue
            // cannot drain during the 20 ticks awaited next.
            for (int i = 0; i < 200; ++i)
                conn->send(new BlobPacket(payload.data(), payload.size()));
            EXPECT_TRUE(ticker.waitForMore(20)) << "the loop stalled in a send";
            EXPECT_FALSE(conn->isTxQueueEmpty()) << "the full path should keep datagrams queued";

            // Open the path, so that a loop stuck in a send comes free.
            EXPECT_EQ(0, system("tc qdisc del dev lo root"));
            EXPECT_EQ(payload, far.receive());
            // Called while the loop still runs, so stop() has to get along with a write handler
            // active on the other thread.
            mustReturn("stop", [&] { conn->stop(); });
            loop.stop();
        },
        why);
    if (!ran)
        GTEST_SKIP() << "network namespaces are not available here: " << why;
}

TEST(UdpSocketConnection, StopUnderTrafficReturns)
{
    RecordingReceiver receiver;
    EventLoop loop;
    // Nobody reads this socket. Datagrams dropped there do not matter, since the test checks only
    // that stop() returns and that the connection can be started again.
    PlainSocket far;
    loop.run();
    auto conn = makeUnicast(IDatagramSocketConnection::kModePackets, &receiver, loop, far.port());
    const std::string payload(200, 's');
    for (int round = 0; round < 40; ++round)
    {
        // The same connection is restarted in each round. No sender thread exists at this point,
        // so a failed assertion can leave the test without destroying a joinable thread.
        ASSERT_TRUE(conn->start());
        std::atomic<bool> sending{true};
        // Bursts well under the queue's bound, so the write handler runs
        // nearly all the time while stop comes in.
        std::thread sender(
            [&]
            {
                while (sending.load())
                {
                    for (int i = 0; i < 256; ++i)
                        conn->send(new BlobPacket(payload.data(), payload.size()));
                    // The spin is bounded and watches the flag, so the sender cannot hang on a
                    // queue that no longer drains once the connection is stopped.
                    for (int spin = 0; spin < 100000 && sending.load() && !conn->isTxQueueEmpty(); ++spin)
                        sched_yield();
                }
            });
        // Varies from 5 to 11 ms with the round, so stop() lands at different points of the
        // traffic.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
        mustReturn("stop", [&] { conn->stop(); });
        // Cleared only after stop() has returned, so sends overlap the whole shutdown and may also
        // reach the stopped connection. The join then keeps the old sender out of the next round's
        // start().
        sending.store(false);
        sender.join();
    }
    loop.stop();
}
