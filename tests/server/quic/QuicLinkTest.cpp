/*
 * Runs server links over real QUIC sessions on the loopback address, with fake connection owners
 * that count what arrives. An accepted session is turned into a link by the listener's owner, and
 * the test then fetches that link to send through it. The first half fills a link whose receiver
 * is paused and compares the bytes that finally arrive with the frames that were kept. The second
 * half dials the listener from a link of its own, stops it and dials again with the same object.
 * Sessions run on event loop threads, so state shared with the test is read under a lock or polled
 * with a time limit.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <vector>

#include "QuicTestClientHelpers.h"
#include "server/FakeConnectionOwner.h"
#include "server/WireBytes.h"
#include "server/links/Connection.h"
#include "server/quic/QuicListener.h"
#include "server/wire/WireFrame.h"
#include "shared/TestCertsHelpers.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Makes every accepted connection a client link of a fake server, as the
// transport does.
class LinkingOwner : public IQuicListenerOwner
{
  public:
    LinkingOwner(FakeConnectionOwner& server, event_base* base) : _server(server), _base(base) {}
    bool onQuicSessionAccepted(const RefPtr<QuicSession>& session) override
    {
        // The new object starts with one reference, which adopt takes over without adding another.
        RefPtr<Connection> link = RefPtr<Connection>::adopt(new Connection(nullptr, 1, -1, &_server, nullptr));
        // The link is started before the session is attached to it; returning false turns the
        // session down.
        if (!link->start())
            return false;
        link->attachQuicConnection(session.get(), _base);
        // Sessions are accepted on the event loop while the test asks for the link from its own
        // thread.
        std::lock_guard<std::mutex> guard(_lock);
        _link = link;
        return true;
    }
    void onQuicSessionEstablished(const RefPtr<QuicSession>&) override {}
    void onQuicSessionFinished(QuicSession&) override {}
    RefPtr<Connection> link()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _link;
    }
    ~LinkingOwner() override
    {
        if (_link != nullptr)
            _link->stop();
    }

  private:
    FakeConnectionOwner& _server;
    event_base* const _base;
    std::mutex _lock;
    RefPtr<Connection> _link;
};

// Copies the wire bytes into a pool buffer and turns the header into host order, the form enqueue
// is given. The caller holds one reference and must release it, even after handing the frame to a
// link.
ReferencedBuffer* hostFrame(BufferPool& pool, const Bytes& wire)
{
    ReferencedBuffer* frame = pool.allocate(wire.data(), wire.size());
    ProtocolUtils::swapHeaderByteOrder(frame->payload().data());
    return frame;
}

class QuicLinkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(_serverTls.setIdentity(TestCerts::pki().leaf.certificatePem, TestCerts::pki().leaf.keyPem, error));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is left at 0, so the system picks a free one and the client asks
        // the listener which it was.
        ASSERT_TRUE(_listener.start(_loop.base(), reinterpret_cast<sockaddr*>(&address), sizeof(address), 0));
        ASSERT_TRUE(_client.dial(_listener.port()));
        ASSERT_TRUE(_client.waitForHandshake());
        // The server's stream exists once the client's first byte arrived.
        ASSERT_TRUE(_client.send(WireBytes::wireFrame(10, 1, Bytes{'{', '}'})));
        ASSERT_TRUE(eventually(
            [this]()
            {
                std::lock_guard<std::mutex> guard(_server._lock);
                return _server.messagesReceived > 0;
            }));
    }
    void TearDown() override { _listener.stop(); }

    static bool eventually(const std::function<bool()>& condition)
    {
        // At most 2000 waits of 10 ms, about 20 seconds. The condition is read once more at the
        // end, so a change during the last wait still counts.
        for (int i = 0; i < 2000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    }

    // Members are destroyed in reverse order: the client and the listener go before the owner,
    // which stops its link while the server and the loop it uses still exist.
    TestEventLoop _loop;
    FakeConnectionOwner _server;
    QuicTlsSettings _serverTls;
    LinkingOwner _owner{_server, _loop.base()};
    QuicListener _listener{_serverTls, _owner};
    QuicTestClient _client{"", ""};
};

TEST_F(QuicLinkTest, PastTheOutputLimitWholeStreamMessagesAreDroppedAndCounted)
{
    RefPtr<Connection> link = _owner.link();
    ASSERT_NE(nullptr, link.get());
    constexpr size_t kLimit = 64 * 1024;
    // The limit is 65536 bytes, while 200 messages with 1002 bytes of payload come to over 200000,
    // so about two thirds have to be dropped once nothing drains.
    link->setOutputLimit(kLimit, 600000);
    // A receiver that neither reads nor acknowledges.
    _client.loop().pause();
    constexpr int kMessages = 200;
    std::vector<Bytes> messages;
    for (int i = 0; i < kMessages; ++i)
    {
        Bytes payload = {0x00, 0x07};
        // Keeps the two leading bytes and fills the rest with the message number, so a lost,
        // swapped or cut message shows up in the comparison. The highest number, 199, still fits
        // in a byte.
        payload.resize(1002, static_cast<uint8_t>(i));
        messages.push_back(WireBytes::wireFrame(9, static_cast<uint32_t>(i), payload));
        ReferencedBuffer* frame = hostFrame(_server.pool, messages.back());
        link->enqueue(frame);
        frame->release();
    }
    // A reply still goes out over the limit.
    const Bytes reply = WireBytes::wireFrame(11, 0x77, Bytes{'{', '}'});
    ReferencedBuffer* frame = hostFrame(_server.pool, reply);
    link->enqueue(frame);
    frame->release();
    // Read before the receiver resumes, while the paused output still holds what was accepted.
    const uint64_t dropped = link->getDroppedStreamMessages();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<uint64_t>(kMessages));
    _client.loop().resume();

    // What arrives is whole frames: the first messages in order, then the
    // reply; nothing cut.
    Bytes expected;
    // Output does not drain while the receiver is paused, so the drops all fall at the end: with
    // 140 dropped, exactly messages 0 to 59 must arrive.
    for (size_t i = 0; i < kMessages - dropped; ++i)
        expected.insert(expected.end(), messages[i].begin(), messages[i].end());
    expected.insert(expected.end(), reply.begin(), reply.end());
    ASSERT_TRUE(_client.waitForBytes(expected.size()));
    EXPECT_EQ(expected, _client.received());
    EXPECT_TRUE(eventually([&]() { return link->getPendingOutputBytes() == 0; }));
}
} // namespace

namespace
{
uint64_t messagesReceived(FakeConnectionOwner& owner)
{
    std::lock_guard<std::mutex> guard(owner._lock);
    return owner.messagesReceived;
}

// Dials twice with one link object, so whatever the first session left behind would show in the
// second round's counts or keying material.
TEST(QuicOutboundDial, DialToTheOwnListenerIsEstablishedOnceAndARedialStartsClean)
{
    const TestCerts::Pki& pki = TestCerts::pki();
    std::string error;
    QuicTlsSettings serverTls;
    ASSERT_TRUE(serverTls.setIdentity(pki.leaf.certificatePem, pki.leaf.keyPem, error));
    // The dialling side therefore needs an identity too, which is why both settings load one.
    serverTls.setRequireFarEndCertificate(true);
    QuicTlsSettings clientTls;
    ASSERT_TRUE(clientTls.setIdentity(pki.leaf.certificatePem, pki.leaf.keyPem, error));
    int serverChecks = 0;
    clientTls.setCertificateCheck(
        [&serverChecks](const std::vector<std::vector<uint8_t>>& chain)
        {
            ++serverChecks;
            return !chain.empty();
        });

    // Separate loops for the two ends, so neither end's work holds up the other during the
    // handshake.
    TestEventLoop serverLoop;
    TestEventLoop linkLoop;
    FakeConnectionOwner acceptor;
    FakeConnectionOwner dialler;
    dialler.quicClientSettings = &clientTls;
    LinkingOwner owner(acceptor, serverLoop.base());
    QuicListener listener(serverTls, owner);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(listener.start(serverLoop.base(), reinterpret_cast<sockaddr*>(&address), sizeof(address), 0));

    RefPtr<Connection> link = RefPtr<Connection>::adopt(new Connection(nullptr, 7, -1, &dialler, linkLoop.base()));
    link->setType(ctPeerOutbound);
    link->setTransportProtocol(tpQuic);
    // A name, resolved off the caller's thread.
    link->setRemoteHost("localhost");
    link->setRemotePort(listener.port());

    std::vector<std::vector<uint8_t>> materials;
    for (int dial = 1; dial <= 2; ++dial)
    {
        ASSERT_TRUE(link->start()) << dial;
        // The count runs on across both dials, so the second round waits for 2 and cannot pass on
        // the first round's event.
        for (int i = 0; i < 2000 && dialler.eventCount("outboundEstablished", 7) < dial; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(dial, dialler.eventCount("outboundEstablished", 7)) << dial;
        ASSERT_TRUE(link->isLinkUp());
        // Copied before the stop, since the pointer belongs to the link and the next dial brings
        // new material.
        materials.emplace_back(link->getKeyingMaterial(), link->getKeyingMaterial() + kQuicKeyingMaterialLength);
        // Frames reach the far end once the link is up.
        const uint64_t before = messagesReceived(acceptor);
        ReferencedBuffer* frame = hostFrame(dialler.pool, WireBytes::wireFrame(10, 1, Bytes{'{', '}'}));
        link->enqueue(frame);
        frame->release();
        for (int i = 0; i < 2000 && messagesReceived(acceptor) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(messagesReceived(acceptor), before) << dial;
        // Traffic after the handshake must not report the establishment a second time.
        EXPECT_EQ(dial, dialler.eventCount("outboundEstablished", 7));
        link->stop();
    }
    // Stopping the link ourselves is not a loss, so the dialling owner hears of none in either
    // round.
    EXPECT_EQ(0, dialler.eventCount("outboundLost", 7));
    EXPECT_GE(serverChecks, 2);
    // Each dial has material of its own.
    const std::vector<uint8_t> zero(kQuicKeyingMaterialLength, 0);
    // All zeros would mean that the material was never filled in, and two such results would say
    // nothing about the dials being separate.
    EXPECT_NE(zero, materials[0]);
    EXPECT_NE(materials[0], materials[1]);
    listener.stop();
}
} // namespace
