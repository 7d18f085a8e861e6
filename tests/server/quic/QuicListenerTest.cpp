#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../shared/TestCertsHelpers.h"
#include "QuicTestClientHelpers.h"
#include "server/CorvaneTestAccess.h"
#include "server/quic/QuicListener.h"
#include "shared/FreePorts.h"
#include "shared/RecordingLogger.h"

namespace
{
// Echoes every byte of the frame stream back and keeps the sessions it was
// given, so that a test can look at the server's end.
class EchoOwner : public IQuicListenerOwner, public IQuicSessionSink
{
  public:
    void onLastRelease() override {}
    bool onQuicSessionAccepted(const RefPtr<QuicSession>& session) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _sessions.push_back(session);
        if (_echoes)
            session->setSink(this);
        return true;
    }
    // Sessions accepted from now on get no sink.
    void keepSinkless() { _echoes = false; }
    void onQuicSessionEstablished(const RefPtr<QuicSession>&) override { ++_established; }
    // While ends are held, the listener's call stays here until releaseEnds
    // (or kQuicWaitMs).
    void onQuicSessionFinished(QuicSession&) override
    {
        std::unique_lock<std::mutex> lock(_lock);
        if (!_holdEnds)
            return;
        _endsInside = true;
        _changed.notify_all();
        _changed.wait_for(lock, std::chrono::milliseconds(kQuicWaitMs), [this]() { return !_holdEnds; });
    }
    void onQuicHandshakeDone(QuicSession&) override {}
    bool onQuicStreamBytes(QuicSession& session, const uint8_t* bytes, size_t count) override
    {
        return session.queueFrame(bytes, count, false, 0);
    }
    void onQuicSessionEnded(QuicSession&) override {}

    size_t accepted()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _sessions.size();
    }
    // Told after the session left the listener's half-open handshakes,
    // which may be after its first echo went out.
    size_t established() const { return _established; }
    RefPtr<QuicSession> first()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _sessions.empty() ? nullptr : _sessions.front();
    }
    void holdEnds()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _holdEnds = true;
    }
    // Whether a held call came, waiting up to kQuicWaitMs.
    bool waitForEndInside()
    {
        std::unique_lock<std::mutex> lock(_lock);
        return _changed.wait_for(lock, std::chrono::milliseconds(kQuicWaitMs), [this]() { return _endsInside; });
    }
    void releaseEnds()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _holdEnds = false;
        _changed.notify_all();
    }

  private:
    std::atomic<bool> _echoes{true};
    std::atomic<size_t> _established{0};
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<RefPtr<QuicSession>> _sessions;
    bool _holdEnds = false;
    bool _endsInside = false;
};

class QuicListenerTest : public ::testing::Test
{
  protected:
    void SetUp() override { start(QuicHandshakeLimits()); }
    void start(const QuicHandshakeLimits& limits)
    {
        const TestCerts::Pki& pki = TestCerts::pki();
        std::string error;
        ASSERT_TRUE(
            _serverTls.setIdentity(pki.leaf.certificatePem + pki.intermediate.certificatePem, pki.leaf.keyPem, error))
            << error;
        _serverTls.setRequireFarEndCertificate(true);
        // Stands in for the server's far-end check: the test PKI's leaf only.
        _serverTls.setCertificateCheck(
            [](const std::vector<std::vector<uint8_t>>& chain)
            {
                unsigned char* der = nullptr;
                const int length = i2d_X509(TestCerts::pki().leaf.certificate.get(), &der);
                const bool known = !chain.empty() && chain[0] == std::vector<uint8_t>(der, der + length);
                OPENSSL_free(der);
                return known;
            });
        _listener = std::make_unique<QuicListener>(_serverTls, _owner, limits);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_TRUE(_listener->start(_loop.base(), reinterpret_cast<sockaddr*>(&address), sizeof(address), 0));
    }
    void TearDown() override
    {
        if (_listener != nullptr)
            _listener->stop();
    }

    std::unique_ptr<QuicTestClient> makeClient(const TestCerts::Identity* identity, const std::string& alpn = kQuicAlpn)
    {
        return identity != nullptr ? std::make_unique<QuicTestClient>(identity->certificatePem, identity->keyPem, alpn)
                                   : std::make_unique<QuicTestClient>("", "", alpn);
    }

    TestEventLoop _loop;
    QuicTlsSettings _serverTls;
    EchoOwner _owner;
    std::unique_ptr<QuicListener> _listener;
};

TEST_F(QuicListenerTest, FrameStreamRoundTripsOnTheFirstStreamWithEqualKeyingMaterial)
{
    auto client = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(client->dial(_listener->port()));
    ASSERT_TRUE(client->waitForHandshake());
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(client->send(bytes));
    ASSERT_TRUE(client->waitForBytes(bytes.size()));
    EXPECT_EQ(bytes, client->received());

    RefPtr<QuicSession> server = _owner.first();
    ASSERT_NE(nullptr, server.get());
    ASSERT_TRUE(server->isHandshakeDone());
    // Both ends export the same material: a "sig" made over it by the server
    // verifies at the client.
    EXPECT_EQ(0, std::memcmp(server->keyingMaterial(), client->session().keyingMaterial(), kQuicKeyingMaterialLength));
    const std::vector<uint8_t> zero(kQuicKeyingMaterialLength, 0);
    EXPECT_NE(0, std::memcmp(zero.data(), server->keyingMaterial(), kQuicKeyingMaterialLength));
    // The server saw the client's certificate, leaf first.
    std::vector<std::vector<uint8_t>> chain = server->farEndCertificates();
    ASSERT_FALSE(chain.empty());
    unsigned char* der = nullptr;
    const int length = i2d_X509(TestCerts::pki().leaf.certificate.get(), &der);
    EXPECT_EQ(std::vector<uint8_t>(der, der + length), chain[0]);
    OPENSSL_free(der);
}

TEST_F(QuicListenerTest, SinkSetAfterTheEndIsToldOfItAtOnce)
{
    // A session's user may come only after the session ended (the link
    // table is told on another thread): it must still learn of the end.
    _owner.keepSinkless();
    auto client = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(client->dial(_listener->port()));
    ASSERT_TRUE(client->waitForHandshake());
    client->close();
    ASSERT_TRUE(eventually([&]() { return _listener->sessionCount() == 0; }));
    RefPtr<QuicSession> server = _owner.first();
    ASSERT_NE(nullptr, server.get());
    ASSERT_TRUE(server->isFinished());

    RecordingQuicSink late;
    server->setSink(&late);
    EXPECT_TRUE(late.ended());
    server->setSink(nullptr);
}

// A session's end reaches the owner on the listener's loop while stop runs
// on another thread (the owner closed it, as a link that drops does): stop
// must not return, and so let the listener be deleted, while that call is
// inside it.
TEST_F(QuicListenerTest, StopWaitsForTheOwnersCallOfASessionsEnd)
{
    auto ending = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(ending->dial(_listener->port()));
    ASSERT_TRUE(ending->waitForHandshake());
    RefPtr<QuicSession> server = _owner.first();
    ASSERT_NE(nullptr, server.get());
    // Still listed when stop takes the sessions away.
    auto staying = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(staying->dial(_listener->port()));
    ASSERT_TRUE(staying->waitForHandshake());
    ASSERT_TRUE(eventually([&]() { return _listener->sessionCount() == 2; }));
    // Its client goes without a word, and the listener reads its socket in
    // order: once the probe is echoed, no datagram is left to end the
    // session on the listener's read (which stop already waits for), and it
    // ends on its own timer.
    ending.reset();
    const std::vector<uint8_t> probe = {1, 2, 3};
    ASSERT_TRUE(staying->send(probe));
    ASSERT_TRUE(staying->waitForBytes(probe.size()));

    _owner.holdEnds();
    server->close();
    ASSERT_TRUE(_owner.waitForEndInside());
    std::future<void> stopped = std::async(std::launch::async, [this]() { _listener->stop(); });
    const bool taken = eventually([&]() { return _listener->sessionCount() == 0; }, kQuicWaitMs);
    // Before a stop that does not wait, it has returned well within this.
    const bool returnedWhileHeld = stopped.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    _owner.releaseEnds();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::milliseconds(kQuicWaitMs)));
    EXPECT_TRUE(taken);
    EXPECT_FALSE(returnedWhileHeld);
    _listener.reset();
    EXPECT_TRUE(staying->waitForEnd());
}

// Carries datagrams between a client and the listener on a port of its own,
// so that a test can make the far end vanish the way a killed process does:
// its port closes and no packet says so. To the listener the client is at
// sourceAddress (any 127.x.y.z).
class UdpRelay
{
  public:
    explicit UdpRelay(int listenerPort, const char* sourceAddress = "127.0.0.1")
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _front = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::bind(_front, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(_front, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        sockaddr_in source = {};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress, &source.sin_addr);
        _back = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::bind(_back, reinterpret_cast<sockaddr*>(&source), sizeof(source));
        address.sin_port = htons(static_cast<uint16_t>(listenerPort));
        ::connect(_back, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        _thread = std::thread([this] { run(); });
    }
    ~UdpRelay() { vanish(); }

    int port() const { return _port; }
    // Closes the client's side: what it sends next meets a closed port.
    void vanish()
    {
        if (!_thread.joinable())
            return;
        _stop = true;
        _thread.join();
        ::close(_front);
        ::close(_back);
    }

  private:
    void run()
    {
        sockaddr_in client = {};
        socklen_t clientLength = 0;
        uint8_t datagram[65536];
        while (!_stop)
        {
            pollfd ready[] = {{_front, POLLIN, 0}, {_back, POLLIN, 0}};
            if (::poll(ready, 2, 20) <= 0)
                continue;
            if (ready[0].revents & POLLIN)
            {
                clientLength = sizeof(client);
                const ssize_t n = ::recvfrom(_front, datagram, sizeof(datagram), 0,
                                             reinterpret_cast<sockaddr*>(&client), &clientLength);
                if (n > 0)
                    ::send(_back, datagram, static_cast<size_t>(n), 0);
            }
            if ((ready[1].revents & POLLIN) && clientLength != 0)
            {
                const ssize_t n = ::recv(_back, datagram, sizeof(datagram), 0);
                if (n > 0)
                    ::sendto(_front, datagram, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                             clientLength);
            }
        }
    }

    int _front = -1;
    int _back = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A dialled session whose far end's port closed without a word (a killed
// process, a far end that never listened) ends at the "port unreachable" its
// next packet meets, not at the handshake or idle time-out.
TEST_F(QuicListenerTest, DialledSessionEndsWhenNothingListensOnTheFarEndsPort)
{
    const struct
    {
        const char* name;
        bool established;
    } cases[] = {{"NeverListened", false}, {"VanishedAfterTheHandshake", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        auto client = makeClient(&TestCerts::pki().leaf);
        if (c.established)
        {
            UdpRelay relay(_listener->port());
            ASSERT_TRUE(client->dial(relay.port()));
            ASSERT_TRUE(client->waitForHandshake());
            relay.vanish();
            // Refused when a packet of the session's own (an acknowledgement)
            // met the closed port first and the session already ended.
            client->send(std::vector<uint8_t>(100, 1));
        }
        else
        {
            ASSERT_TRUE(client->dial(FreePorts::freeUdpPort()));
        }
        ASSERT_TRUE(client->waitForEnd());
        EXPECT_TRUE(log.mentions("QUIC far end unreachable"));
    }
}

struct RefusalCase
{
    const char* name;
    const TestCerts::Identity* identity;
    const char* alpn;
    uint64_t closeCode;
};

class QuicRefusalTest : public QuicListenerTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(QuicRefusalTest, HandshakeIsClosedWithItsCode)
{
    auto client = makeClient(GetParam().identity, GetParam().alpn);
    ASSERT_TRUE(client->dial(_listener->port()));
    ASSERT_TRUE(client->waitForEnd());
    EXPECT_EQ(GetParam().closeCode, client->session().farEndCloseCode());
    // In TLS 1.3 a client may finish before the server has judged its
    // certificate; the server's end never comes up.
    RefPtr<QuicSession> server = _owner.first();
    ASSERT_NE(nullptr, server.get());
    EXPECT_FALSE(server->isHandshakeDone());
}

const RefusalCase kRefusals[] = {
    {"WrongApplicationProtocol", &TestCerts::pki().leaf, "tvs-other-v1", kQuicCloseNoApplicationProtocol},
    {"NoClientCertificate", nullptr, kQuicAlpn, kQuicCloseCertificateRequired},
    // 0x100 + TLS alert 42, bad_certificate.
    {"RefusedClientCertificate", &TestCerts::pki().selfSigned, kQuicAlpn, 0x12a},
};

INSTANTIATE_TEST_SUITE_P(Refusals, QuicRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct HalfOpenCase
{
    const char* name;
    QuicHandshakeLimits limits;
    int silentClients;
    // Half-open handshakes once every silent client's Initial was read.
    size_t halfOpen;
    uint64_t retries;
    // Whether a client coming now still gets a handshake (past the cap, it
    // waits for a slot).
    bool latecomerConnects;
};

class QuicHalfOpenTest : public QuicListenerTest, public ::testing::WithParamInterface<HalfOpenCase>
{
  protected:
    void SetUp() override { start(GetParam().limits); }
};

TEST_P(QuicHalfOpenTest, HandshakesStayWithinTheirLimitsAndGoWhenTheyEnd)
{
    const HalfOpenCase& c = GetParam();
    // Connected first, so that its echo below comes after every silent
    // client's Initial was read: the listener reads its socket in order.
    auto witness = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(witness->dial(_listener->port()));
    ASSERT_TRUE(witness->waitForHandshake());
    ASSERT_TRUE(eventually([&]() { return _listener->halfOpenCount() == 0; }));

    SilentQuicClients silent;
    ASSERT_TRUE(silent.dial(_listener->port(), c.silentClients));
    const std::vector<uint8_t> probe = {1, 2, 3};
    ASSERT_TRUE(witness->send(probe));
    ASSERT_TRUE(witness->waitForBytes(probe.size()));
    EXPECT_EQ(c.halfOpen, _listener->halfOpenCount());
    // Nothing is kept for a client that was sent a Retry or dropped.
    EXPECT_EQ(1 + c.halfOpen, _listener->sessionCount());
    EXPECT_EQ(c.retries, _listener->retriesSent());

    if (c.latecomerConnects)
    {
        // Past the threshold it follows a Retry first.
        auto latecomer = makeClient(&TestCerts::pki().leaf);
        ASSERT_TRUE(latecomer->dial(_listener->port()));
        ASSERT_TRUE(latecomer->waitForHandshake());
        const uint64_t retried = c.halfOpen >= c.limits.retryFrom ? 1 : 0;
        EXPECT_EQ(c.retries + retried, _listener->retriesSent());
        ASSERT_TRUE(latecomer->send(probe));
        EXPECT_TRUE(latecomer->waitForBytes(probe.size()));
    }
    // The silent clients' handshakes time out and leave nothing behind.
    const size_t established = c.latecomerConnects ? 2 : 1;
    EXPECT_TRUE(
        eventually([&]() { return _listener->halfOpenCount() == 0; }, static_cast<int>(3 * kQuicHandshakeTimeoutMs)));
    EXPECT_TRUE(eventually([&]() { return _listener->sessionCount() == established; }));
}

const HalfOpenCase kHalfOpenCases[] = {
    {"NoneWaiting", {6, 3}, 0, 0, 0, true},
    {"BelowTheRetryThreshold", {6, 3}, 2, 2, 0, true},
    {"PastTheRetryThreshold", {6, 3}, 20, 3, 17, true},
    {"AtTheCapWithoutRetry", {4, 4}, 20, 4, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Limits, QuicHalfOpenTest, ::testing::ValuesIn(kHalfOpenCases),
                         [](const ::testing::TestParamInfo<HalfOpenCase>& info) { return info.param.name; });

// Every client must follow a Retry; one source may hold two handshakes.
class QuicPerSourceTest : public QuicListenerTest
{
  protected:
    void SetUp() override { start({4, 0, 2}); }
};

TEST_F(QuicPerSourceTest, SourceThatFollowsEveryRetryLeavesHandshakesForOthers)
{
    // More than the whole cap, each proving its address and then stalling.
    RetryFollowingQuicClients flood;
    ASSERT_TRUE(flood.dial("127.0.0.2", _listener->port(), 6));
    ASSERT_TRUE(eventually([&]() { return _listener->halfOpenCount() == 2; }))
        << "half-open: " << _listener->halfOpenCount();
    EXPECT_LE(2, flood.retriedInitialsRelayed());

    auto client = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(client->dial(_listener->port()));
    ASSERT_TRUE(client->waitForHandshake());
    const std::vector<uint8_t> probe = {1, 2, 3};
    ASSERT_TRUE(client->send(probe));
    ASSERT_TRUE(client->waitForBytes(probe.size()));
    // Let in at once, not once the flood's handshakes timed out: the two it
    // holds are still waiting, and it was never let start more.
    ASSERT_TRUE(eventually([&]() { return _owner.established() == 1; }));
    EXPECT_EQ(2u, _listener->halfOpenCount());
    EXPECT_EQ(3u, _owner.accepted());
}

// Anyone may send Initials under another's address and never answer; the
// handshakes they start must not keep a client that is at that address
// from proving it and connecting.
TEST_F(QuicListenerTest, InitialsForgedFromAnAddressLeaveItsClientAWayIn)
{
    const int forgedInitials = 40;
    SilentQuicClients forged;
    ASSERT_TRUE(forged.dial(_listener->port(), forgedInitials, "127.0.0.2"));
    ASSERT_TRUE(eventually([&]() { return _listener->halfOpenCount() == kQuicMaxHalfOpenPerSource; }))
        << "half-open: " << _listener->halfOpenCount();

    UdpRelay relay(_listener->port(), "127.0.0.2");
    auto client = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(client->dial(relay.port()));
    ASSERT_TRUE(client->waitForHandshake());
    const std::vector<uint8_t> probe = {1, 2, 3};
    ASSERT_TRUE(client->send(probe));
    ASSERT_TRUE(client->waitForBytes(probe.size()));
    // Let in at once, not once the forged handshakes timed out: they still
    // hold the address's cap. Every Initial past it, the client's first
    // too, was asked to prove its address.
    ASSERT_TRUE(eventually([&]() { return _owner.established() == 1; }));
    EXPECT_EQ(kQuicMaxHalfOpenPerSource, _listener->halfOpenCount());
    EXPECT_LE(forgedInitials - kQuicMaxHalfOpenPerSource + 1, _listener->retriesSent());
}
} // namespace
