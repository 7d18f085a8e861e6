/*
 * Feeds raw frame bytes into a Connection and checks what comes out: frames passed to a
 * FakeConnectionOwner, lines caught by a RecordingLogger, and the boolean that tells whether the
 * read may go on. The LinkDispatch tests start from a client link without a socket, and frames it
 * sends are read back from the owner's webSocketSends under the owner's lock. The LinkSettings
 * tests build their own links and check that dial settings, peer keys and UDP addresses come back
 * as they were given.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/FakeConnectionOwner.h"
#include "server/WireBytes.h"
#include "server/links/Connection.h"
#include "server/wire/WireFrame.h"
#include "shared/RecordingLogger.h"

using Bytes = std::vector<uint8_t>;
using WireBytes::concat;
using WireBytes::wireFrame;

namespace
{

// Builds the start of a log line as the link writes it, its own address in braces, so that a match
// also proves which link wrote the line.
std::string linkPrefix(const void* link)
{
    char text[64];
    snprintf(text, sizeof(text), "{%p} ", link);
    return text;
}

// A link with no transport (as one accepted by the websocket listener): its
// bytes arrive through feedReceivedBytes and its frames leave through the
// server's websocket send.
class LinkDispatch : public ::testing::Test
{
  protected:
    // The owner gets the id 42 with a forwarded frame and the log prints it as ci=42; -1 means no
    // socket.
    void SetUp() override { _link = RefPtr<Connection>::adopt(new Connection(nullptr, 42, -1, &_owner, nullptr)); }
    void TearDown() override
    {
        if (_link)
            _link->stop();
    }
    bool feed(const Bytes& bytes) { return _link->feedReceivedBytes(bytes.data(), bytes.size()); }

    // Members are destroyed in reverse order, so the fixture lets go of _link before the _owner
    // whose address that link was given.
    FakeConnectionOwner _owner;
    RecordingLogger _log;
    RefPtr<Connection> _link;
};

TEST_F(LinkDispatch, StreamMessageWithoutTokenIsDroppedAndLinkStays)
{
    // A header takes 10 bytes and the stream token the first two bytes of the body. Bodies of 0
    // and 1 bytes hold no whole token and are dropped; those of 2 and 3 bytes reach the owner as
    // whole frames of 12 and 13 bytes.
    const Bytes input = concat({wireFrame(9, 0, {}), wireFrame(9, 0, {0x01}), wireFrame(9, 0, {0x00, 0x05}),
                                wireFrame(9, 7, {0x00, 0x06, 0xAA})});
    EXPECT_TRUE(feed(input));
    const auto received = _owner.receivedCopy();
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(12u, received[0].frame.size());
    EXPECT_EQ(13u, received[1].frame.size());
    EXPECT_EQ(42u, received[1].id);
    EXPECT_FALSE(received[1].fromPeer);
    // Every frame is counted as received, the dropped ones too.
    EXPECT_EQ(4u, _owner.messagesReceived);
    EXPECT_EQ(10u + 11u + 12u + 13u, _owner.bytesReceived);
}

TEST_F(LinkDispatch, RefusedFrameEndsTheReadAndLaterFramesAreNotHandled)
{
    // The owner now turns down the first stream message. All three frames arrive in one buffer, so
    // a count of 1 below shows that the read stopped there.
    _owner.forwardResult = false;
    const Bytes input = concat({wireFrame(9, 1, {0, 1}), wireFrame(9, 2, {0, 2}), wireFrame(9, 3, {0, 3})});
    EXPECT_FALSE(feed(input));
    const auto received = _owner.receivedCopy();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(1u, _owner.messagesReceived);
}

TEST_F(LinkDispatch, UnauthenticatedLinkMayOnlyAnswerTheChallenge)
{
    const std::string refused = linkPrefix(_link.get()) + "unauthenticated client attempting to perform an operation";
    _link->setAuthChallenge(reinterpret_cast<const uint8_t*>("xy"), 2);
    ASSERT_TRUE(_link->start()); // a challenge set before start leaves the link unauthenticated

    // peerAuth_Response goes to its handler, whatever that makes of it.
    feed(wireFrame(25, 0, {'{', '}'}));
    EXPECT_EQ(0, _log.count('E', refused));

    // Anything else ends the read at once; the frames after it are not handled.
    const Bytes input = concat({wireFrame(9, 0, {0, 1}), wireFrame(25, 0, {'{', '}'})});
    // Forgets the challenge answer sent above, so that the 1 expected below is the refused frame
    // alone, which is counted although it is turned away.
    _owner.messagesReceived = 0;
    EXPECT_FALSE(feed(input));
    EXPECT_EQ(1, _log.count('E', refused));
    EXPECT_TRUE(_owner.receivedCopy().empty());
    EXPECT_EQ(1u, _owner.messagesReceived);
}

TEST_F(LinkDispatch, UnsupportedOpcodesAreLoggedAndTheLinkStays)
{
    // None of these is taken on a client link. Each costs one error line but not the link, up to
    // the highest 16-bit opcode.
    for (uint16_t opcode : {0, 2, 4, 6, 8, 16, 24, 27, 0xFFFF})
    {
        SCOPED_TRACE(opcode);
        _log.clear();
        EXPECT_TRUE(feed(wireFrame(opcode, 258, {'{', '}'})));
        char expected[128];
        // The request value 258 is 0x0102, so a header read in the wrong byte order would print
        // another number for t.
        snprintf(expected, sizeof(expected), "unsupported op v=1, f=0, o=%u, t=258, s=2",
                 static_cast<unsigned>(opcode));
        EXPECT_EQ(1, _log.count('E', linkPrefix(_link.get()) + expected));
    }
}

TEST_F(LinkDispatch, FramingErrorIsReportedWithTheLink)
{
    // Ten bytes are as many as a header takes, and the first of them, 'G', is not protocol version
    // 1.
    EXPECT_FALSE(feed(Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}));
    EXPECT_EQ("invalid protocol version", _link->getLastFramingError());
    EXPECT_EQ(1, _log.count('E', linkPrefix(_link.get()) + "invalid protocol version"));
}

TEST_F(LinkDispatch, TransportsNotYetAvailableRefuseToStartWithOneLine)
{
    _link->setType(ctPeerOutbound);
    _link->setIsWebSocket(true);
    EXPECT_FALSE(_link->start());
    // The websocket mark has to come off first, so that the second refusal comes from the QUIC
    // check.
    _link->setIsWebSocket(false);
    _link->setTransportProtocol(tpQuic);
    EXPECT_FALSE(_link->start());
    EXPECT_TRUE(_log.mentions("websocket link to"));
    // Without the owner's QUIC settings (QUIC off) an outbound QUIC link
    // does not start.
    EXPECT_TRUE(_log.mentions("QUIC not available for outbound to"));
}

TEST_F(LinkDispatch, StreamCopyForPeerCarriesPeerTokenAndKeepsTheMark)
{
    ASSERT_TRUE(_link->start());
    _link->setAcceptedWebSocket(true);

    // The token 0x0007 sits at offsets 10 and 11; the two media bytes after it must come through
    // untouched.
    const Bytes wire = wireFrame(9, 5, {0x00, 0x07, 0xAB, 0xCD});
    for (bool marked : {false, true})
    {
        SCOPED_TRACE(marked);
        // The link is given the buffer in both forms: marked, with the header already in network
        // order, and unmarked, with the header swapped to host order here. The frame sent must be
        // the same for both.
        ReferencedBuffer* source = _owner.pool.allocate(wire.data(), wire.size());
        if (marked)
            source->setFlags(kBufferFlagHeaderInNetworkOrder);
        else
            ProtocolUtils::swapHeaderByteOrder(source->payload().data());
        const Bytes before(source->payload().data(), source->payload().data() + source->payload().size());

        _link->sendMediaPacket(source, 0x1234);

        // Writing the peer's token into the source itself would change the frame for whoever else
        // holds a reference to it.
        EXPECT_EQ(before, Bytes(source->payload().data(), source->payload().data() + source->payload().size()));
        source->release();
    }
    Bytes expected = wire;
    // Only the token differs from the input: 0x1234 replaces 0x0007, high byte first.
    expected[10] = 0x12;
    expected[11] = 0x34;
    std::lock_guard<std::mutex> guard(_owner._lock);
    ASSERT_EQ(2u, _owner.webSocketSends.size());
    EXPECT_EQ(expected, _owner.webSocketSends[0].frame);
    EXPECT_EQ(expected, _owner.webSocketSends[1].frame);
}

TEST_F(LinkDispatch, StoppedLinkSendsNothingAndLeavesHeaderInHostOrder)
{
    const Bytes wire = wireFrame(10, 258, {'{', '}'});
    ReferencedBuffer* frame = _owner.pool.allocate(wire.data(), wire.size());
    // The frame is in host order and unmarked, so sending it would mean swapping its header. The
    // link was not started, and enqueue must leave the bytes as they are.
    ProtocolUtils::swapHeaderByteOrder(frame->payload().data());
    const Bytes host(frame->payload().data(), frame->payload().data() + frame->payload().size());
    _link->setAcceptedWebSocket(true);
    _link->enqueue(frame);
    EXPECT_EQ(host, Bytes(frame->payload().data(), frame->payload().data() + frame->payload().size()));
    frame->release();
    std::lock_guard<std::mutex> guard(_owner._lock);
    EXPECT_TRUE(_owner.webSocketSends.empty());
}

TEST_F(LinkDispatch, FanOutModeIsLoggedOnFirstUseAndOnChangeOnly)
{
    const std::string prefix = linkPrefix(_link.get());
    _link->setUdpFanOut(false);
    _link->setUdpFanOut(false);
    _link->setUdpFanOut(true);
    const auto lines = _log.lines();
    // Three calls give two lines: the first names the mode, the repeat is silent, and the change
    // names both the old and the new mode.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(1, _log.count('I', prefix + "stream fan-out for ci=42 using TCP (multiplexed forwardStreamMessage)"));
    EXPECT_EQ(1, _log.count('I', prefix + "stream fan-out for ci=42 switched from TCP (multiplexed "
                                          "forwardStreamMessage) to UDP (SKU)"));
}

TEST_F(LinkDispatch, NamesAndRestrictionsOfTheFarEnd)
{
    EXPECT_EQ("Client", _link->getDisplayName());
    _link->setType(ctPeerInbound);
    EXPECT_EQ("Peer", _link->getDisplayName());
    _link->setFarEndId("NODE-A");
    EXPECT_EQ("NODE-A", _link->getDisplayName());
    // An empty or null group is refused even though the far end has set no restrictions; a named
    // group passes.
    EXPECT_FALSE(_link->isAllowedByFarEndGroupRestrictions(""));
    EXPECT_FALSE(_link->isAllowedByFarEndGroupRestrictions(nullptr));
    EXPECT_TRUE(_link->isAllowedByFarEndGroupRestrictions("GROUP"));
}

// What a link keeps for dialling, for a peer's keys and for UDP media lives
// apart from the link until it is used: the values given must come back the
// same on a link made without a socket and on an accepted one alike.
TEST(LinkSettings, DialSettingsAndPeerKeysHoldOnEveryKindOfLink)
{
    FakeConnectionOwner owner;
    const int accepted = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(accepted, 0);
    for (const int socket : {-1, accepted})
    {
        SCOPED_TRACE(socket);
        RefPtr<Connection> link = RefPtr<Connection>::adopt(new Connection(nullptr, 7, socket, &owner, nullptr));
        EXPECT_EQ("", link->getSni());
        EXPECT_EQ("", link->getWebSocketPath());
        EXPECT_FALSE(link->isDialInProgress());
        EXPECT_EQ(0u, link->getNextDialTime());
        std::string key;
        EXPECT_FALSE(link->getFirstPeerToken(key));
        EXPECT_FALSE(link->isSubscribedToPeerKey("K1"));
        link->removePeerToken("K1");
        link->clearSubscribedToPeerKeys();

        link->setSni("peer.example");
        link->setWebSocketPath("/relay");
        link->setOutboundLeafPolicy(2);
        link->setDialInProgress(true);
        link->setRedialStepMs(500);
        link->setNextDialTime(1234);
        // K2 goes in first, yet getFirstPeerToken gives K1: the first in sort order counts, not
        // the first added.
        link->addPeerToken("K2");
        link->addPeerToken("K1");
        link->addSubscribedToPeerKey("S1");
        EXPECT_EQ("peer.example", link->getSni());
        EXPECT_EQ("/relay", link->getWebSocketPath());
        EXPECT_EQ(2, link->getOutboundLeafPolicy());
        EXPECT_TRUE(link->isDialInProgress());
        EXPECT_EQ(500u, link->getRedialStepMs());
        EXPECT_EQ(1234u, link->getNextDialTime());
        ASSERT_TRUE(link->getFirstPeerToken(key));
        EXPECT_EQ("K1", key);
        EXPECT_EQ((std::set<std::string>{"K1", "K2"}), link->getPeerTokens());
        EXPECT_TRUE(link->isSubscribedToPeerKey("S1"));
        link->clearSubscribedToPeerKeys();
        EXPECT_TRUE(link->getSubscribedToPeerKeys().empty());
        link->stop();
    }
}

TEST(LinkSettings, UdpMediaAddressComesBackAsGivenForItsFamilyOnly)
{
    sockaddr_storage v4 = {};
    sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&v4);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(5004);
    ::inet_pton(AF_INET, "192.0.2.7", &in4->sin_addr);
    sockaddr_storage v6 = {};
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&v6);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(5006);
    // Flow info and scope id exist only for IPv6; they show whether the address is kept whole and
    // not as host and port alone.
    in6->sin6_flowinfo = htonl(9);
    in6->sin6_scope_id = 3;
    ::inet_pton(AF_INET6, "2001:db8::7", &in6->sin6_addr);
    sockaddr_storage local = {};
    // A family other than IPv4 and IPv6 is not kept: the link then reports no address and length
    // 0.
    local.ss_family = AF_UNIX;
    std::strcpy(reinterpret_cast<sockaddr_un*>(&local)->sun_path, "/tmp/media");
    const struct
    {
        const sockaddr_storage& address;
        size_t length;
    } cases[] = {{v4, sizeof(sockaddr_in)}, {v6, sizeof(sockaddr_in6)}, {local, 0}};

    FakeConnectionOwner owner;
    RefPtr<Connection> link = RefPtr<Connection>::adopt(new Connection(nullptr, 8, -1, &owner, nullptr));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address.ss_family);
        link->setUdpAddress(v6); // what was there before is replaced whole
        link->setUdpAddress(c.address);
        EXPECT_EQ(c.length != 0, link->hasUdpAddress());
        EXPECT_EQ(c.length, link->getUdpAddressLength());
        const sockaddr_storage back = link->getUdpAddress();
        sockaddr_storage expected = {};
        // Only the family's own bytes are expected, the rest zero. For IPv4 this catches bytes
        // left over from the longer IPv6 address set just before.
        std::memcpy(&expected, &c.address, c.length);
        EXPECT_EQ(0, std::memcmp(&expected, &back, sizeof(back)));
    }
    link->setUdpAddress(v4);
    link->suspendUdpStreaming();
    EXPECT_FALSE(link->hasUdpAddress());
    link->stop();
}

} // namespace
