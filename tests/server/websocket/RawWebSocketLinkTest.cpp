#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "server/FakeConnectionOwner.h"
#include "server/LoopbackTls.h"
#include "server/WireBytes.h"
#include "server/links/Connection.h"
#include "server/websocket/WebSocketFrames.h"
#include "server/wire/WireFrame.h"
#include "shared/RecordingLogger.h"

using namespace LoopbackTls;
using WireBytes::wireFrame;

namespace
{

const std::string kUpgrade = "GET /corvane HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
                             "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
                             "13\r\n\r\n";
// The answer to the key above.
const std::string kAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                            "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A far end's masked binary message carrying frame: built as the server
// builds its own, since a far end masks and transforms the same way.
Bytes clientMessage(Bytes frame, uint32_t key = 0x0badf00d)
{
    Bytes out;
    WebSocketFrames::appendMaskedBinaryMessage(frame.data(), frame.size(), key, out);
    return out;
}

// The far end: a blocking TLS client on loopback whose reads give up after
// the tests' wait bound.
class Client
{
  public:
    Client(SSL_CTX* context, int port)
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout = {kWaitMs / 1000, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        _connected = connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        _session = SSL_new(context);
        SSL_set_fd(_session, _fd);
    }
    ~Client()
    {
        SSL_free(_session);
        ::close(_fd);
    }
    bool handshake() { return _connected && SSL_connect(_session) == 1; }
    bool write(const Bytes& bytes) { return SSL_write(_session, bytes.data(), static_cast<int>(bytes.size())) > 0; }
    bool write(const std::string& text) { return write(bytesOf(text)); }
    // Exactly count bytes; fewer when the link closed or nothing came in time.
    Bytes read(size_t count)
    {
        Bytes out(count);
        size_t got = 0;
        while (got < count)
        {
            const int n = SSL_read(_session, out.data() + got, static_cast<int>(count - got));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        return out;
    }
    // One websocket message from the server: the frame it carries; empty on
    // anything else.
    Bytes readMessage(bool& masked)
    {
        Bytes head = read(2);
        if (head.size() != 2 || head[0] != 0x82)
            return {};
        masked = (head[1] & 0x80) != 0;
        uint64_t length = head[1] & 0x7f;
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra != 0)
        {
            const Bytes more = read(extra);
            if (more.size() != extra)
                return {};
            length = 0;
            for (uint8_t b : more)
                length = (length << 8) | b;
        }
        const Bytes key = masked ? read(4) : Bytes(4, 0);
        Bytes payload = read(static_cast<size_t>(length));
        if (key.size() != 4 || payload.size() != length)
            return {};
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= key[i & 3];
        WebSocketFrames::transform(payload.data(), payload.size());
        return payload;
    }

  private:
    int _fd;
    bool _connected = false;
    SSL* _session = nullptr;
};

class RawWebSocketLinks : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        for (auto& link : _links)
            link->stop();
        _links.clear();
    }

    // An accepted client link on this loop and its far end, handshake done.
    RefPtr<Connection> accept(uint64_t id, std::unique_ptr<Client>& client)
    {
        client.reset(new Client(_client.get(), _listener.port()));
        const int fd = _listener.accept();
        EXPECT_GE(fd, 0);
        RefPtr<Connection> link =
            RefPtr<Connection>::adopt(new Connection(_server.get(), id, fd, &_owner, _loop.base()));
        _links.push_back(link);
        EXPECT_TRUE(link->start());
        EXPECT_TRUE(client->handshake());
        return link;
    }

    // As accept, then upgraded.
    RefPtr<Connection> acceptUpgraded(uint64_t id, std::unique_ptr<Client>& client)
    {
        RefPtr<Connection> link = accept(id, client);
        EXPECT_TRUE(client->write(kUpgrade));
        EXPECT_EQ(bytesOf(kAnswer), client->read(kAnswer.size()));
        return link;
    }

    FakeConnectionOwner _owner;
    SslCtxPtr _server = serverContext();
    SslCtxPtr _client = clientContext();
    Listener _listener;
    EventLoop _loop;
    std::vector<RefPtr<Connection>> _links;
};

TEST_F(RawWebSocketLinks, UpgradeIsAnsweredAndFramesTravelInMaskedMessagesBothWays)
{
    std::unique_ptr<Client> client;
    RefPtr<Connection> link = acceptUpgraded(1, client);
    EXPECT_TRUE(link->isRawWebSocket());
    EXPECT_TRUE(link->isProtocolSettled());

    const Bytes first = wireFrame(9, 1, {0x00, 0x05, 'a', 'b'});
    const Bytes second = wireFrame(9, 2, Bytes(300, 0x5a));
    ASSERT_TRUE(client->write(clientMessage(first)));
    // The second message arrives in three pieces.
    const Bytes message = clientMessage(second);
    ASSERT_TRUE(client->write(Bytes(message.begin(), message.begin() + 1)));
    ASSERT_TRUE(client->write(Bytes(message.begin() + 1, message.begin() + 7)));
    ASSERT_TRUE(client->write(Bytes(message.begin() + 7, message.end())));
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(1) == 2; }, kWaitMs));
    const auto received = _owner.receivedCopy();
    EXPECT_EQ(hostOrder(first), received[0].frame);
    EXPECT_EQ(hostOrder(second), received[1].frame);

    for (const Bytes& wire : {wireFrame(9, 4, Bytes(100, 1)), wireFrame(9, 5, Bytes(200, 2))})
    {
        ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
        link->enqueue(frame);
        frame->release();
        bool masked = false;
        EXPECT_EQ(wire, client->readMessage(masked));
        EXPECT_TRUE(masked);
    }
    EXPECT_EQ(0, _owner.eventCount("closed", 1));
}

TEST_F(RawWebSocketLinks, FanOutBufferReachesRawAndTlsLinksByteIdentical)
{
    std::unique_ptr<Client> rawClient;
    std::unique_ptr<Client> tlsClient;
    RefPtr<Connection> raw = acceptUpgraded(1, rawClient);
    RefPtr<Connection> tls = accept(2, tlsClient);

    const Bytes wire = wireFrame(9, 0x01020304, {0x00, 0x09, 1, 2, 3, 4, 5});
    ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
    ASSERT_TRUE(ProtocolUtils::markHeaderInNetworkOrder(*frame));
    raw->enqueue(frame);
    tls->enqueue(frame);
    EXPECT_EQ(wire, Bytes(frame->payload().data(), frame->payload().data() + frame->payload().size()));
    frame->release();

    bool masked = false;
    EXPECT_EQ(wire, rawClient->readMessage(masked));
    EXPECT_EQ(wire, tlsClient->read(wire.size()));
}

TEST_F(RawWebSocketLinks, UpgradeIsNotLookedForOnceFrameBytesWereParsed)
{
    RecordingLogger log;
    std::unique_ptr<Client> client;
    RefPtr<Connection> link = accept(3, client);
    ASSERT_TRUE(client->write(wireFrame(9, 1, {0x00, 0x01})));
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(3) == 1; }, kWaitMs));
    // A later read that begins like an upgrade is frame bytes: the parser
    // refuses them and nothing is answered.
    ASSERT_TRUE(client->write(kUpgrade));
    EXPECT_TRUE(_owner.waitForEvent("closed", 3, kWaitMs));
    EXPECT_FALSE(link->isRawWebSocket());
    EXPECT_TRUE(log.mentions("invalid protocol version"));
}

struct ClosingCase
{
    const char* name;
    bool upgradeFirst;
    Bytes input;
    const char* logged;
};

class RawWebSocketClosing : public RawWebSocketLinks, public ::testing::WithParamInterface<ClosingCase>
{
};

TEST_P(RawWebSocketClosing, LinkIsClosedWithItsLine)
{
    const ClosingCase& c = GetParam();
    RecordingLogger log;
    std::unique_ptr<Client> client;
    RefPtr<Connection> link = c.upgradeFirst ? acceptUpgraded(7, client) : accept(7, client);
    ASSERT_TRUE(client->write(c.input));
    EXPECT_TRUE(_owner.waitForEvent("closed", 7, kWaitMs));
    EXPECT_TRUE(log.mentions(c.logged)) << c.logged;
    EXPECT_EQ(1, _owner.eventCount("closed", 7));
}

std::vector<ClosingCase> closingCases()
{
    Bytes overLimit = {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4};
    Bytes badVersion = wireFrame(9, 1, {1, 2});
    badVersion[0] = 7;
    badVersion[1] = 7;
    return {
        {"BadUpgrade", false, bytesOf("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
         "not a valid WebSocket upgrade request: Missing or invalid Upgrade header"},
        {"MessageOverLimit", true, overLimit, "websocket message of 65537 bytes is over the limit of 65536"},
        {"ParserRefusesMessage", true, clientMessage(badVersion), "invalid protocol version"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, RawWebSocketClosing, testing::ValuesIn(closingCases()),
                         [](const testing::TestParamInfo<ClosingCase>& info) { return info.param.name; });

} // namespace
