/*
 * Drives accepted Connection links over loopback TLS and checks how a link turns into a raw
 * websocket link, how wire frames travel in its messages and which input closes it. A test takes a
 * link and its far end from accept or acceptUpgraded. What the far end writes shows up at _owner
 * as frames and events, so tests wait on _owner before looking at results; what is enqueued on the
 * link is read back at the far end. Tables supply the refused input and the expected log lines.
 */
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
#include "server/websocket/WebSocketClient.h"
#include "server/websocket/WebSocketFrames.h"
#include "server/wire/WireFrame.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"

using namespace LoopbackTls;
using namespace WebSocketClient;
using WireBytes::wireFrame;

namespace
{

// Must end with the blank line that closes the header. The accept value in kAnswer is derived from
// this key, so the two change together.
const std::string kUpgrade = "GET /corvane HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
                             "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
                             "13\r\n\r\n";
// The answer to the key above.
const std::string kAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                            "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

class RawWebSocketLinks : public ::testing::Test
{
  protected:
    // Links are stopped before their references go, while the loop and the owner, both members of
    // the fixture, still exist. This also runs when an ASSERT ends a test early.
    void TearDown() override
    {
        for (auto& link : _links)
            link->stop();
        _links.clear();
    }

    // An accepted client link on this loop and its far end, handshake done.
    RefPtr<Connection> accept(uint64_t id, std::unique_ptr<Client>& client)
    {
        // The listening socket queues the connection, so the client can be made before accept is
        // called. The link has to be started before the client's handshake, which needs its
        // answers.
        client.reset(new Client(_listener.port(), _client.get()));
        const int fd = _listener.accept();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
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

    // Declaration order counts: members are destroyed in reverse, so the references in _links end
    // before the loop, the contexts and the owner that the links were given.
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
    // The frame is 310 bytes with its 10-byte header, so a masked message starts with 8 header
    // bytes: 2, then 2 of length and 4 of mask. The cuts fall after the first byte and before the
    // last mask byte, so the link has to keep a partial header between reads.
    ASSERT_TRUE(client->write(Bytes(message.begin(), message.begin() + 1)));
    ASSERT_TRUE(client->write(Bytes(message.begin() + 1, message.begin() + 7)));
    ASSERT_TRUE(client->write(Bytes(message.begin() + 7, message.end())));
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(1) == 2; }, kWaitMs));
    const auto received = _owner.receivedCopy();
    // The owner gets frames in host order while the wire uses network order, so the expected bytes
    // are converted first.
    EXPECT_EQ(hostOrder(first), received[0].frame);
    EXPECT_EQ(hostOrder(second), received[1].frame);

    // With the header these are 110 and 210 bytes, one on each side of 125, the largest length
    // that fits the short form of a websocket header.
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
    // Done once, before either link gets the buffer, as both are given the same one.
    ASSERT_TRUE(ProtocolUtils::markHeaderInNetworkOrder(*frame));
    raw->enqueue(frame);
    tls->enqueue(frame);
    // Masking for the raw link must not happen in the shared buffer itself, or the TLS link would
    // send masked bytes.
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
    // Waiting for the first frame keeps the two writes from being taken in as one read.
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(3) == 1; }, kWaitMs));
    // A later read that begins like an upgrade is frame bytes: the parser
    // refuses them and nothing is answered.
    ASSERT_TRUE(client->write(kUpgrade));
    EXPECT_TRUE(_owner.waitForEvent("closed", 3, kWaitMs));
    EXPECT_FALSE(link->isRawWebSocket());
    EXPECT_TRUE(log.mentions("invalid protocol version"));
}

struct MaskingCase
{
    const char* name;
    ConnectionType type; // what the link's hello made it
    bool masked;
};

// Without this gtest prints the parameter as raw bytes. It is found through the type's namespace,
// so it has to stay beside the struct.
void PrintTo(const MaskingCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawWebSocketMasking : public RawWebSocketLinks, public ::testing::WithParamInterface<MaskingCase>
{
};

// Clients of the upgrade are sent masked messages; a peer, which dials with
// a standard websocket client, unmasked ones.
TEST_P(RawWebSocketMasking, MessagesAreMaskedForClientsOnly)
{
    const MaskingCase& c = GetParam();
    std::unique_ptr<Client> client;
    RefPtr<Connection> link = acceptUpgraded(4, client);
    link->setType(c.type);
    for (const Bytes& wire : {wireFrame(9, 1, Bytes(3, 1)), wireFrame(9, 2, Bytes(200, 2))})
    {
        ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
        link->enqueue(frame);
        frame->release();
        // Starts as the wrong value, so a readMessage that leaves it untouched fails the check.
        bool masked = !c.masked;
        EXPECT_EQ(wire, client->readMessage(masked));
        EXPECT_EQ(c.masked, masked);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RawWebSocketMasking,
                         testing::Values(MaskingCase{"Client", ctClient, true},
                                         MaskingCase{"InboundPeer", ctPeerInbound, false}),
                         [](const testing::TestParamInfo<MaskingCase>& info) { return info.param.name; });

struct ClosingCase
{
    const char* name;
    bool upgradeFirst;
    Bytes input;
    const char* logged;
};

void PrintTo(const ClosingCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawWebSocketClosing : public RawWebSocketLinks, public ::testing::WithParamInterface<ClosingCase>
{
};

// The close is awaited before the log is searched, and the count of 1 demands that a link refused
// for its input reports its end just once.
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
    // The eight length bytes give 0x10001, or 65537, one more than the limit. No payload follows,
    // so the refusal has to come from the header alone.
    Bytes overLimit = {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4};
    Bytes badVersion = wireFrame(9, 1, {1, 2});
    badVersion[0] = 7;
    badVersion[1] = 7;
    Bytes longPing = {0x89, 0x80 | 126, 0, 200, 1, 2, 3, 4};
    longPing.resize(longPing.size() + 200, 'p');
    // 45090 bytes of whole wire frames in a first fragment, then only the
    // header of a continuation declaring 24910 bytes: 70000 together.
    Bytes firstFragment = wireFrame(9, 1, Bytes(31000, 1));
    const Bytes second = wireFrame(9, 2, Bytes(14070, 2));
    firstFragment.insert(firstFragment.end(), second.begin(), second.end());
    // 45090 bytes are within the limit of 65536 by themselves. The sum with the declared 24910 has
    // to be checked when the second header arrives, since its payload is never sent.
    Bytes continuationHeaderOverLimit = clientFrame(false, WebSocketFrames::kOpBinary, firstFragment, true);
    continuationHeaderOverLimit.insert(continuationHeaderOverLimit.end(), {0x80, 0x80 | 126, 0x61, 0x4e, 1, 2, 3, 4});
    // Among the frames below, 0xc2 is the final bit 0x80, the reserved bit 0x40 and opcode 2,
    // while 0x09 is a ping lacking the final bit. The length row spends two extra bytes on 5,
    // which would fit the short form.
    return {
        {"BadUpgrade", false, bytesOf("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
         "not a valid WebSocket upgrade request: Missing or invalid Upgrade header"},
        {"MessageOverLimit", true, overLimit, "websocket message of 65537 bytes is over the limit of 65536"},
        {"FragmentsOverLimitByTheContinuationsHeader", true, continuationHeaderOverLimit,
         "fragmented websocket message of more than 65536 bytes; closing the link"},
        {"ParserRefusesMessage", true, clientMessage(badVersion), "invalid protocol version"},
        // Framing RFC 6455 forbids closes the link from the frame's header.
        {"PingOver125Bytes", true, longPing, "websocket control frame of more than 125 bytes; closing the link"},
        {"PingWithoutFin", true, {0x09, 0x80, 1, 2, 3, 4}, "fragmented websocket control frame; closing the link"},
        {"Rsv1Set", true, {0xc2, 0x80, 1, 2, 3, 4}, "websocket frame with reserved bits set; closing the link"},
        {"ReservedOpcode3", true, {0x83, 0x80, 1, 2, 3, 4}, "websocket frame with reserved opcode 3; closing the link"},
        {"ReservedOpcodeB", true, {0x8b, 0x00}, "websocket frame with reserved opcode 11; closing the link"},
        {"LengthNotInShortestForm",
         true,
         {0x82, 0x80 | 126, 0, 5, 1, 2, 3, 4, 1, 2, 3, 4, 5},
         "websocket length of 5 bytes not in its shortest form; closing the link"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, RawWebSocketClosing, testing::ValuesIn(closingCases()),
                         [](const testing::TestParamInfo<ClosingCase>& info) { return info.param.name; });

struct FloodCase
{
    const char* name;
    bool upgradeFirst;
    Bytes input;
    // Each line the input causes, and the budget's name for such lines.
    std::vector<std::pair<std::string, std::string>> lines;
};

void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawWebSocketFloods : public RawWebSocketLinks, public ::testing::WithParamInterface<FloodCase>
{
};

// Every far end that opens a link and sends what the link refuses causes
// its lines; however many do, the lines stay within their budgets.
TEST_P(RawWebSocketFloods, LinesStayWithinTheirBudgets)
{
    const FloodCase& c = GetParam();
    RecordingLogger log;
    constexpr uint64_t kLinks = 25;
    // Each link gets an id of its own and is waited for until closed, so the refusals come one
    // after another.
    for (uint64_t id = 100; id < 100 + kLinks; ++id)
    {
        std::unique_ptr<Client> client;
        RefPtr<Connection> link = c.upgradeFirst ? acceptUpgraded(id, client) : accept(id, client);
        ASSERT_TRUE(client->write(c.input));
        ASSERT_TRUE(_owner.waitForEvent("closed", id, kWaitMs));
    }
    for (const auto& line : c.lines)
    {
        int written = 0;
        int suppressed = 0;
        for (const std::string& text : log.lines())
        {
            if (text.find(line.first) != std::string::npos)
                ++written;
            if (text.find(line.second + " within") != std::string::npos &&
                text.find("suppressing the rest") != std::string::npos)
                ++suppressed;
        }
        // The budgets are the process's: cases run before in the same
        // process may have spent some or all of them (the closing cases
        // show each line is written).
        EXPECT_LE(written, static_cast<int>(LogBudget::kLinesPerWindow)) << line.first;
        EXPECT_LE(suppressed, 1) << line.second;
    }
}

// The refused upgrade is listed with two lines from different budgets, one about the upgrade and
// one about a frame header. The forbidden frame has a single line.
INSTANTIATE_TEST_SUITE_P(Table, RawWebSocketFloods,
                         testing::Values(FloodCase{"InvalidUpgrades",
                                                   false,
                                                   bytesOf("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                                                   {{"not a valid WebSocket upgrade request",
                                                     "lines about refused websocket upgrades and frames"},
                                                    {"invalid protocol version", "lines about refused frame headers"}}},
                                         FloodCase{"ForbiddenFrames",
                                                   true,
                                                   {0x83, 0x80, 1, 2, 3, 4},
                                                   {{"websocket frame with reserved opcode 3",
                                                     "lines about refused websocket upgrades and frames"}}}),
                         [](const testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

} // namespace
