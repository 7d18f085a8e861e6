/*
 * Sends JSON requests as wire frames into a Connection and checks how its handlers read them, what
 * they pass to the server and when they end the link. The RequestHandlers fixture joins a link
 * without a socket to a RequestRecorder, which plays the server: it answers from settings a test
 * has chosen and records the calls it gets. A test sends a frame, then looks at the result of the
 * read, the recorded calls, the log and the link's own state. Many tests run a table of cases and
 * call SetUp and TearDown themselves for a fresh link per case, while the recorder and the log
 * live on through the whole test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/FakeConnectionOwner.h"
#include "server/WireBytes.h"
#include "server/links/Connection.h"
#include "server/streams/DomainTable.h"
#include "shared/Digester.h"
#include "shared/RecordingLogger.h"
#include "shared/Signatures.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

namespace
{

constexpr uint64_t kLinkId = 42;
// Upper case matters: the link turns a far end's id into capitals, so a hello from "this-node" is
// recognised as coming from this server.
constexpr const char* kServerId = "THIS-NODE";
// Must equal the salt the link puts after a stream id before digesting it; otherwise the digests
// expected below would not match.
constexpr const char* kSalt = "5C0E9A7B13D24F68A1E0B7C94D2F3A86";

Bytes wireFrame(uint16_t opcode, uint32_t requestValue, const std::string& body)
{
    return WireBytes::wireFrame(opcode, requestValue, Bytes(body.begin(), body.end()));
}

std::string prefix(const void* link)
{
    char text[64];
    snprintf(text, sizeof(text), "{%p} ", link);
    return text;
}

// Works out the expected digest apart from the link. The digester needs init, update and finalize
// in this order before the hex text can be read, 64 characters for 32 bytes.
std::string sha256Hex(const std::string& text)
{
    Crypto::Digester digester;
    digester.init();
    digester.update(text.data(), text.size());
    digester.finalize();
    return digester.getDigestHex();
}

// The server behind the link: answers with the settings a test chose and
// records every request the handlers hand over.
class RequestRecorder : public FakeConnectionOwner
{
  public:
    // With 0 stream ids are passed on unchanged; other values make the link digest them.
    int privacyType = 0;
    // Decides which of the far end's crypto capabilities counts as a match: 1 goes with
    // sharedKeyAes256FullIv.
    int udpCryptoType = 1;
    // The answer of the request callbacks that return it. The handler passes a false on, and the
    // read of the frame then fails.
    bool accept = true;
    std::vector<std::string> calls;
    // This and the other last values hold only the latest call; the order of calls is kept in the
    // list above.
    RegisterStreamRequest lastRegister;
    uint32_t lastRequestValue = 0;
    uint64_t lastClientTs = 0;
    uint32_t lastRtMs = 0;
    uint32_t lastRating = 0;
    std::string lastFarEndId;
    int mediaInfoSent = 0;

    // Every name the link interned, in order, and the answer of the domain check.
    std::vector<std::string> interned;
    bool domainAllowed = true;
    DomainId internDomain(const std::string& name) override
    {
        interned.push_back(name);
        // Counts from 1, so the first name gets id 1. Names are not looked up: the same name twice
        // is recorded twice, which lets a test see every call.
        return static_cast<DomainId>(interned.size());
    }
    bool isFarEndDomainAllowed(const std::string&) override { return domainAllowed; }

    int getStreamIdPrivacyType() override { return privacyType; }
    int getUdpCryptoType() override { return udpCryptoType; }
    // Certificates are refused unless a test says otherwise.
    bool trustsFarEnd = false;
    bool verifyFarEndCertificate(X509*) override { return trustsFarEnd; }
    std::string getServerId() override { return kServerId; }

    bool onRegisterStream(uint64_t, uint32_t requestValue, const RegisterStreamRequest& request, RequestTicket) override
    {
        calls.push_back("registerStream");
        lastRequestValue = requestValue;
        lastRegister = request;
        return accept;
    }
    bool onUnregisterStream(uint64_t, uint32_t requestValue, uint16_t serverToken, RequestTicket) override
    {
        // The token becomes part of the recorded text, so comparing the list of calls checks it
        // too.
        calls.push_back("unregisterStream " + std::to_string(serverToken));
        lastRequestValue = requestValue;
        return accept;
    }
    bool onRoundtrip(uint64_t, uint32_t requestValue, uint64_t clientTs, uint64_t, RequestTicket) override
    {
        calls.push_back("roundtrip");
        lastRequestValue = requestValue;
        lastClientTs = clientTs;
        return accept;
    }
    bool onRoundtripResponse(uint64_t, uint32_t rtMs, uint32_t rating) override
    {
        calls.push_back("roundtripResponse");
        lastRtMs = rtMs;
        lastRating = rating;
        return accept;
    }
    // Returns nothing, so the server has no say here: a hello that is to be refused must be
    // stopped in the link before this call.
    void onPeerHello(uint64_t, uint32_t, const std::string& farEndId, const std::string&, const std::string&,
                     DomainId) override
    {
        calls.push_back("peerHello");
        lastFarEndId = farEndId;
    }
    void onPeerHelloResponse(uint64_t, uint32_t, const std::string& farEndId, const std::string&, const std::string&,
                             DomainId) override
    {
        calls.push_back("peerHelloResponse");
        lastFarEndId = farEndId;
    }
    void onPeerSubscriptionRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        calls.push_back("peerStreamSubscribe");
        // The callee owns the message it is handed, so the recorder has to free it. The callbacks
        // below for the other peer requests do the same.
        delete message;
    }
    void onPeerUnsubscriptionRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        calls.push_back("peerStreamUnsubscribe");
        delete message;
    }
    void onPeerBlockStreamsRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        calls.push_back("blockStream");
        delete message;
    }
    void onPeerUnblockStreamsRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        calls.push_back("unblockStream");
        delete message;
    }
    bool onPeerLoopDetectionCheck(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        calls.push_back("loopDetectionCheck");
        delete message;
        // Does not follow the accept setting, so this request is taken even in a test that refuses
        // others.
        return true;
    }
    void sendServerMediaStreamingInfo(uint64_t) override { ++mediaInfoSent; }
};

// Ties one link to the recorder and the log. The members are public because lambdas inside a test
// reach them through a RequestHandlers reference, which C++ does not allow for protected members
// of a base class.
class RequestHandlers : public ::testing::Test
{
  public:
    // Tests also call this directly to swap in a fresh link. Only the link is new: recorded calls,
    // settings and log lines stay, so a test has to clear what it wants to count again.
    void SetUp() override { _link = RefPtr<Connection>::adopt(new Connection(nullptr, kLinkId, -1, &_owner, nullptr)); }
    // Runs once more after a test that has already called it for its last case, so stop has to
    // bear being repeated on the same link.
    void TearDown() override { _link->stop(); }

    // True means that the link stays, false that the handler or the link refused the frame and the
    // read has ended.
    bool send(uint16_t opcode, const std::string& body, uint32_t requestValue = 0)
    {
        const Bytes frame = wireFrame(opcode, requestValue, body);
        return _link->feedReceivedBytes(frame.data(), frame.size());
    }
    // Text that is no valid JSON goes through the overload above and has to be written as
    // std::string(...): a bare literal converts to both parameter types and would be ambiguous.
    bool send(uint16_t opcode, const json& body, uint32_t requestValue = 0)
    {
        return send(opcode, body.dump(), requestValue);
    }
    // Brings the link into the peer role by way of a real hello, then clears the calls so that the
    // test starts from an empty record. A failed ASSERT here leaves only this helper, not the test
    // that called it.
    void becomeInboundPeer()
    {
        ASSERT_TRUE(send(12, json{{"id", "far-node"}, {"name", "Far"}, {"domainName", ""}}));
        ASSERT_EQ(ctPeerInbound, _link->getType());
        _owner.calls.clear();
    }
    std::string line(const std::string& text) { return prefix(_link.get()) + text; }

    RequestRecorder _owner;
    RecordingLogger _log;
    RefPtr<Connection> _link;
};

// ---------------------------------------------------------------------------
// registerStream

struct RegisterCase
{
    const char* what;
    std::string body;
    bool linkStays;
    const char* streamId;
    uint16_t clientToken;
    uint32_t securityLevel;
    bool forwardToUnicastMesh;
    // Wider than a port, so that -1 can stand for out of range. Cut to 16 bits, 70536 would read
    // as 70536 - 65536 = 5000 and -5000 as 60536, both looking like real ports.
    int32_t rxPort;
};

TEST_F(RequestHandlers, RegisterStreamPassesFieldsWithTheirDefaults)
{
    // Any body that parses keeps the link, even an array in place of an object. A field that is
    // missing or of the wrong type takes its default: empty text, 0 or false. The security level
    // is more lenient, as 3.9 becomes 3 and true becomes 1, but the text "high" still gives 0.
    const RegisterCase cases[] = {
        {"valid",
         R"({"streamId":"S1","leafId":"L","clientToken":7,"securityLevel":3,"forwardToUnicastMesh":true,)"
         R"("multicastReflectRxAddress":"239.1.1.1","multicastReflectRxPort":5000})",
         true, "S1", 7, 3, true, 5000},
        {"floating level truncated", R"({"streamId":"S2","securityLevel":3.9})", true, "S2", 0, 3, false, 0},
        {"boolean level", R"({"streamId":"S3","securityLevel":true})", true, "S3", 0, 1, false, 0},
        {"wrong types take defaults",
         R"({"streamId":5,"clientToken":"7","securityLevel":"high","forwardToUnicastMesh":1,"multicastReflectRxPort":[1]})",
         true, "", 0, 0, false, 0},
        {"body not an object", "[1,2]", true, "", 0, 0, false, 0},
        // Out of range is kept out of range: 70536 must not pass for 5000.
        {"port beyond 65535", R"({"streamId":"S4","multicastReflectRxPort":70536})", true, "S4", 0, 0, false, -1},
        {"negative port", R"({"streamId":"S5","multicastReflectRxPort":-5000})", true, "S5", 0, 0, false, -1},
        {"highest port", R"({"streamId":"S6","multicastReflectRxPort":65535})", true, "S6", 0, 0, false, 65535},
    };
    for (const RegisterCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        _owner.calls.clear();
        // The four bytes of the request value all differ, so a swapped or shortened value would
        // show in the recorder.
        EXPECT_EQ(c.linkStays, send(1, c.body, 0x01020304));
        ASSERT_EQ(1u, _owner.calls.size());
        EXPECT_EQ(0x01020304u, _owner.lastRequestValue);
        EXPECT_EQ(c.streamId, _owner.lastRegister.streamId);
        EXPECT_EQ(c.clientToken, _owner.lastRegister.clientToken);
        EXPECT_EQ(c.securityLevel, _owner.lastRegister.securityLevel);
        EXPECT_EQ(c.forwardToUnicastMesh, _owner.lastRegister.forwardToUnicastMesh);
        EXPECT_EQ(c.rxPort, _owner.lastRegister.multicastReflectRxPort);
    }
}

TEST_F(RequestHandlers, UnparsableBodiesCloseTheLinkWithTheHandlersLine)
{
    struct Case
    {
        uint16_t opcode;
        const char* handler;
    };
    // Pairs each opcode with the name its handler writes to the log. A body that does not parse is
    // the handler's own error: one line, no call to the server and the end of the read.
    const Case cases[] = {{1, "handleIncoming_registerStream"},    {3, "handleIncoming_unregisterStream"},
                          {10, "handleIncoming_roundtrip"},        {19, "handleIncoming_hello"},
                          {12, "handleIncoming_peerHello"},        {26, "handleIncoming_apiMessage"},
                          {25, "handleIncoming_peerAuth_Response"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.handler);
        // Each case needs a fresh link, and with it a new address in the log prefix that line()
        // builds.
        SetUp();
        _log.clear();
        EXPECT_FALSE(send(c.opcode, std::string("{not json")));
        EXPECT_EQ(1, _log.count('E', line(std::string(c.handler) + " - cannot parse payload")));
        EXPECT_TRUE(_owner.calls.empty());
        TearDown();
    }
}

TEST_F(RequestHandlers, RefusedRequestsCloseTheLink)
{
    _owner.accept = false;
    // The bodies are valid, so the false comes from the server's answer. The refusal is only
    // reported to whoever feeds the bytes; the same link still handles the next frame, which is
    // why one link serves all three.
    EXPECT_FALSE(send(1, json{{"streamId", "S"}}));
    EXPECT_FALSE(send(3, json{{"serverToken", 9}}));
    EXPECT_FALSE(send(10, json{{"clientTs", 1}}));
    EXPECT_EQ((std::vector<std::string>{"registerStream", "unregisterStream 9", "roundtrip"}), _owner.calls);
}

TEST_F(RequestHandlers, StreamIdPrivacyDigestsIdSaltAndAttributeButKeepsAnEmptyIdEmpty)
{
    _owner.privacyType = 12; // the subject's CN; this link has no certificate
    ASSERT_TRUE(send(1, json{{"streamId", "group-7"}}));
    // The digest covers the id, then the salt, then the certificate attribute. Without a
    // certificate the attribute is empty and adds nothing.
    EXPECT_EQ(sha256Hex(std::string("group-7") + kSalt), _owner.lastRegister.streamId);
    EXPECT_EQ(64u, _owner.lastRegister.streamId.size());

    // An empty id must reach the registration as empty, to be refused there
    // as naming no stream, instead of as the digest of salt and attribute.
    ASSERT_TRUE(send(1, json{{"leafId", "L"}}));
    EXPECT_EQ("", _owner.lastRegister.streamId);
    ASSERT_TRUE(send(1, json{{"streamId", ""}}));
    EXPECT_EQ("", _owner.lastRegister.streamId);

    _owner.privacyType = 0;
    ASSERT_TRUE(send(1, json{{"streamId", "group-7"}}));
    EXPECT_EQ("group-7", _owner.lastRegister.streamId);

    // An unknown type is logged but still digests, with an empty attribute, giving the same result
    // as type 12 above. The id is not passed on in the clear because of a wrong setting.
    _owner.privacyType = 99;
    _log.clear();
    ASSERT_TRUE(send(1, json{{"streamId", "group-7"}}));
    EXPECT_EQ(1, _log.count('E', line("Connection::applyStreamIdPrivacy - invalid stream transform privacyType")));
    EXPECT_EQ(sha256Hex(std::string("group-7") + kSalt), _owner.lastRegister.streamId);
}

TEST_F(RequestHandlers, UnregisterStreamHandsOverTheServerToken)
{
    ASSERT_TRUE(send(3, json{{"serverToken", 513}}, 77));
    // A missing token is handed over as 0 and the link stays; what to do with it is left to the
    // server.
    ASSERT_TRUE(send(3, json{{"other", 1}}));
    EXPECT_EQ((std::vector<std::string>{"unregisterStream 513", "unregisterStream 0"}), _owner.calls);
    EXPECT_EQ(1, _log.count('D', line("handleIncoming_unregisterStream(serverToken=513)")));
}

// ---------------------------------------------------------------------------
// hello and capability negotiation

struct CapabilityCase
{
    const char* what;
    std::string body;
    int serverCryptoType;
    bool linkStays;
    // True only if the far end offers udpStreaming together with the crypto that fits
    // serverCryptoType. Just these cases also make the link ask the server once to send its media
    // streaming info.
    bool udp;
    bool peerRt;
    bool api;
    bool tokenBlocking;
    int mediaInfoSent;
};

TEST_F(RequestHandlers, HelloNegotiatesCapabilities)
{
    // The server's types 1 to 4 go with AES full IV, AES idx IV, ChaCha20 full IV and ChaCha20 idx
    // IV. Names are compared without regard to case. Offering UDP with AES full IV to a server of
    // type 3 leaves UDP off but keeps the link, and so do a missing list, a list that is not an
    // array and an unknown name.
    const CapabilityCase cases[] = {
        {"udp in capitals with aes full iv", R"({"capabilities":["UDPSTREAMING","sharedKeyAes256FullIv"]})", 1, true,
         true, false, false, false, 1},
        {"aes idx iv", R"({"capabilities":["udpStreaming","sharedKeyAes256IdxIv"]})", 2, true, true, false, false,
         false, 1},
        {"chacha full iv", R"({"capabilities":["udpStreaming","sharedkeychacha20fulliv"]})", 3, true, true, false,
         false, false, 1},
        {"chacha idx iv", R"({"capabilities":["udpStreaming","sharedKeyChaCha20IdxIv"]})", 4, true, true, false, false,
         false, 1},
        {"no matching crypto", R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv"]})", 3, true, false, false,
         false, false, 0},
        {"no capabilities", R"({"other":1})", 1, true, false, false, false, false, 0},
        {"capabilities not an array", R"({"capabilities":"udpStreaming"})", 1, true, false, false, false, false, 0},
        {"flags and an unknown name",
         R"({"capabilities":["peerRt","API","tokenBlocking","interDomainRouting1","noMessageSigning","x"]})", 1, true,
         false, true, true, true, 0},
        {"a number in the list", R"({"capabilities":["peerRt",5,"api"]})", 1, false, false, true, false, false, 0},
    };
    for (const CapabilityCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        _owner.udpCryptoType = c.serverCryptoType;
        _owner.mediaInfoSent = 0;
        // A previous hello's capabilities never survive the next one.
        EXPECT_FALSE(_link->isProtocolSettled());
        // Turns on three flags first. The case without capabilities then expects all of them off,
        // which fails if a hello only adds to what an earlier one set.
        ASSERT_TRUE(send(19, json{{"capabilities", {"api", "peerRt", "tokenBlocking"}}}));
        EXPECT_TRUE(_link->isProtocolSettled());
        // Drops whatever the first hello counted, so that only the hello under test is measured.
        _owner.mediaInfoSent = 0;
        // With a number in the list, reading stops at the 5: peerRt before it is already set, api
        // after it is not, and the link is refused.
        EXPECT_EQ(c.linkStays, send(19, c.body));
        EXPECT_EQ(c.udp, _link->supportsUdpStreaming());
        EXPECT_EQ(c.peerRt, _link->supportsPeerRt());
        EXPECT_EQ(c.api, _link->supportsApi());
        EXPECT_EQ(c.tokenBlocking, _link->supportsTokenBlocking());
        EXPECT_EQ(c.mediaInfoSent, _owner.mediaInfoSent);
        TearDown();
    }
}

TEST_F(RequestHandlers, CapabilityLinesNameWhatTheFarEndOffers)
{
    // Type 3 wants ChaCha20 with full IV while the far end offers AES, so UDP is announced but has
    // no usable crypto.
    _owner.udpCryptoType = 3;
    ASSERT_TRUE(send(19, json{{"capabilities", {"udpStreaming", "sharedKeyAes256FullIv", "teleport"}}}));
    EXPECT_EQ(1, _log.count('D', line("- far-end supports UDP streaming")));
    EXPECT_EQ(1, _log.count('D', line("far-end supports etSharedKeyAes256FullIv")));
    EXPECT_EQ(1, _log.count('W', line("far-end supports unknown capability 'teleport'")));
    EXPECT_EQ(1, _log.count('I', line("far-end supports UDP streaming but has no matching crypto - ignoring UDP "
                                      "streaming capability")));
    // The set keeps every name as offered, the unknown one and the unused udpStreaming included;
    // only the flags drawn from it are filtered.
    EXPECT_EQ(3u, _link->getCapabilities().size());
}

// ---------------------------------------------------------------------------
// round trips

TEST(RoundtripRating, FollowsTheRatingBands)
{
    // Each band is checked at its first and last millisecond: 4 still rates 90 and 5 already 80,
    // 99 rates 5 and 100 rates 1. From 100 on the rating stays at 1 and does not reach 0, even for
    // the largest 32-bit value.
    const struct
    {
        uint32_t rtMs;
        uint32_t rating;
    } cases[] = {{0, 100}, {1, 100}, {2, 90},  {4, 90},  {5, 80},  {9, 80},   {10, 70},       {14, 70}, {15, 60},
                 {19, 60}, {20, 50}, {24, 50}, {25, 40}, {29, 40}, {30, 30},  {39, 30},       {40, 20}, {49, 20},
                 {50, 10}, {74, 10}, {75, 5},  {99, 5},  {100, 1}, {5000, 1}, {UINT32_MAX, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.rating, Connection::rateRoundtripMs(c.rtMs)) << c.rtMs << " ms";
}

TEST_F(RequestHandlers, RoundtripHandsOverClientTsAndMarksUdpReceipt)
{
    // The timestamp does not fit into 32 bits, so a handler that shortened it would hand over
    // another number.
    ASSERT_TRUE(send(10, json{{"clientTs", 123456789012ull}, {"skuUdpRxOk", true}}, 5));
    EXPECT_EQ(123456789012ull, _owner.lastClientTs);
    EXPECT_EQ(5u, _owner.lastRequestValue);
    // The far end's skuUdpRxOk sets this time.
    EXPECT_NE(0u, _link->getLastUdpOkRoundtripTime());
}

TEST_F(RequestHandlers, RoundtripResponseIsTakenOnlyAsTheAnswerToOwnRoundtrip)
{
    becomeInboundPeer();
    // One second in the past, so the measured round trip is at least 1000 ms and falls into the
    // lowest band, rating 1.
    const uint64_t sentAt = static_cast<uint64_t>(Utils::steadyNowMs()) - 1000;

    // Not sent by this server on this link: ignored, link kept.
    ASSERT_TRUE(send(11, json{{"clientTs", sentAt}}));
    EXPECT_TRUE(_owner.calls.empty());

    // Only a timestamp noted here makes the answer count; the same message was ignored a moment
    // ago.
    _link->noteRoundtripSent(sentAt);
    // The far end's processing time is the difference of its two stamps: 3500000 - 1000000 =
    // 2500000 ns, which is 2.5 ms.
    ASSERT_TRUE(send(11, json{{"clientTs", sentAt}, {"serverIoRxTsNs", 1000000}, {"serverIoTxTsNs", 3500000}}));
    ASSERT_EQ(1u, _owner.calls.size());
    EXPECT_GE(_owner.lastRtMs, 1000u);
    EXPECT_EQ(1u, _owner.lastRating);
    EXPECT_EQ(_owner.lastRtMs, _link->getRtMs());
    EXPECT_FLOAT_EQ(2.5f, _link->getProcMs());

    // Each answer is taken once.
    ASSERT_TRUE(send(11, json{{"clientTs", sentAt}}));
    EXPECT_EQ(1u, _owner.calls.size());

    _link->noteRoundtripSent(sentAt);
    // A receive stamp of 0 counts as not given. The figure becomes -1 for unknown, neither 3.5 ms
    // nor the 2.5 ms of the previous answer.
    ASSERT_TRUE(send(11, json{{"clientTs", sentAt}, {"serverIoRxTsNs", 0}, {"serverIoTxTsNs", 3500000}}));
    EXPECT_FLOAT_EQ(-1.0f, _link->getProcMs());
}

TEST_F(RequestHandlers, RoundtripResponseFromTheFutureClosesTheLink)
{
    becomeInboundPeer();
    const uint64_t future = static_cast<uint64_t>(Utils::steadyNowMs()) + 60000;
    // Without this note the answer would be ignored as unasked and the link kept; the check of the
    // time would not be reached.
    _link->noteRoundtripSent(future);
    EXPECT_FALSE(send(11, json{{"clientTs", future}}));
    EXPECT_TRUE(_log.mentions("handleIncoming_roundtrip_Response - now "));
    EXPECT_TRUE(_owner.calls.empty());
}

// ---------------------------------------------------------------------------
// Messages meant for peer links

TEST_F(RequestHandlers, PeerOnlyMessagesOnAClientLinkAreIgnoredAndTheLinkStays)
{
    // On a client link these get the same log line as an unknown opcode and no handler runs. The
    // request value 3 comes back in that line as t=3.
    const uint16_t opcodes[] = {5, 7, 11, 14, 15, 23};
    for (uint16_t opcode : opcodes)
    {
        SCOPED_TRACE(opcode);
        _log.clear();
        EXPECT_TRUE(send(opcode, json{{"tokens", {1, 2}}, {"clientTs", 1}}, 3));
        EXPECT_TRUE(_log.mentions("unsupported op v=1, f=0, o=" + std::to_string(opcode) + ", t=3"));
    }
    EXPECT_TRUE(_owner.calls.empty());
    EXPECT_EQ(ctClient, _link->getType());
}

// A peer link holds no client streams: a token it got would outlive it.
TEST_F(RequestHandlers, StreamRegistrationsOnAPeerLinkAreIgnoredAndTheLinkStays)
{
    for (ConnectionType type : {ctPeerInbound, ctPeerOutbound})
    {
        SCOPED_TRACE(type);
        SetUp();
        if (type == ctPeerInbound)
        {
            becomeInboundPeer();
        }
        else
        {
            _link->setType(ctPeerOutbound);
            // An outbound link becomes a full peer by the answer to its own hello, where an
            // inbound one gets there by receiving a hello.
            ASSERT_TRUE(send(13, json{{"result", "OK"}}));
            _owner.calls.clear();
        }
        _log.clear();
        EXPECT_TRUE(send(1, json{{"leafId", "l"}, {"streamId", "S"}, {"clientToken", 1}}, 5));
        EXPECT_TRUE(send(3, json{{"serverToken", 7}}, 6));
        EXPECT_TRUE(_owner.calls.empty());
        // The different request values tell the two lines apart, and the comma after the number
        // keeps t=5 from matching a longer one such as t=50.
        EXPECT_TRUE(_log.mentions(line("unsupported op v=1, f=0, o=1, t=5, ")));
        EXPECT_TRUE(_log.mentions(line("unsupported op v=1, f=0, o=3, t=6, ")));
        TearDown();
    }
}

TEST_F(RequestHandlers, PeerOnlyMessagesOnAPeerLinkReachTheServer)
{
    becomeInboundPeer();
    const struct
    {
        uint16_t opcode;
        const char* call;
    } cases[] = {{5, "blockStream"},
                 {7, "unblockStream"},
                 {14, "peerStreamSubscribe"},
                 {15, "peerStreamUnsubscribe"},
                 {23, "loopDetectionCheck"}};
    for (const auto& c : cases)
    {
        _owner.calls.clear();
        EXPECT_TRUE(send(c.opcode, json{{"tokens", {1}}}));
        EXPECT_EQ(std::vector<std::string>{c.call}, _owner.calls) << c.opcode;
        // Now the handler does run, so a body that does not parse ends the read, unlike on a
        // client link, where the message is passed over.
        EXPECT_FALSE(send(c.opcode, std::string("{bad")));
    }
}

// ---------------------------------------------------------------------------
// peerHello and peerHello_Response

TEST_F(RequestHandlers, PeerHelloTurnsAFreshClientIntoAnInboundPeer)
{
    // The id arrives in small letters and is kept in capitals, both on the link and in what the
    // server is told.
    ASSERT_TRUE(send(12, json{{"id", "node-a"},
                              {"name", "A"},
                              {"domainName", "d1"},
                              {"capabilities", {"peerRt"}},
                              {"groupRestrictions", {{"type", 2}, {"elements", {"G1", "G2"}}}}}));
    EXPECT_EQ(ctPeerInbound, _link->getType());
    EXPECT_EQ("NODE-A", _link->getFarEndId());
    EXPECT_EQ("NODE-A", _owner.lastFarEndId);
    EXPECT_TRUE(_link->supportsPeerRt());
    EXPECT_TRUE(_link->hasCompletedPeerHello());
    // Type 2 blocks the groups listed and lets others through: G1 is refused, G3 passes.
    EXPECT_FALSE(_link->isAllowedByFarEndGroupRestrictions("G1"));
    EXPECT_TRUE(_link->isAllowedByFarEndGroupRestrictions("G3"));

    // A second hello on what is now a peer link is refused.
    EXPECT_FALSE(send(12, json{{"id", "node-b"}}));
}

TEST_F(RequestHandlers, PeerHelloIsRefusedWhereALinkMayNotBecomeAPeer)
{
    struct Case
    {
        const char* what;
        // Brings the fresh link into the state under test before the hello is sent.
        std::function<void(RequestHandlers&)> prepare;
        const char* id;
    };
    // Only a client link that has neither registered a stream nor been given a token may turn into
    // a peer, and not if the far end gives this server's own id. The id is compared after it has
    // been put in capitals.
    const Case cases[] = {
        {"client that registered",
         [](RequestHandlers& t) {
             ASSERT_TRUE(t.send(1, json{{"streamId", "S"}}));
         },
         "node-a"},
        {"client holding a token", [](RequestHandlers& t) { t._link->addClientToken(4); }, "node-a"},
        {"outbound peer link", [](RequestHandlers& t) { t._link->setType(ctPeerOutbound); }, "node-a"},
        {"far end is this server", [](RequestHandlers&) {}, "this-node"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        c.prepare(*this);
        // The first case records a registration while preparing, which must not count as a call
        // made by the hello.
        _owner.calls.clear();
        EXPECT_FALSE(send(12, json{{"id", c.id}}));
        EXPECT_TRUE(_owner.calls.empty());
        EXPECT_NE(ctPeerInbound, _link->getType());
        TearDown();
    }
    // line() uses the address of the link of the last case, the one that logs this text, so that
    // case should stay last in the table.
    EXPECT_EQ(1, _log.count('E', line("far-end is this cv - ignoring")));
}

// An interned domain name stays for good: a refused hello interns nothing,
// and no far end can name a domain longer than a DNS name.
TEST_F(RequestHandlers, RefusedPeerHellosInternNoDomainName)
{
    // The limit is 253 bytes: a name of exactly that length is accepted and one of 254 is refused.
    const std::string longest(DomainTable::kMaxDomainNameLength, 'd');
    const std::string tooLong(DomainTable::kMaxDomainNameLength + 1, 'd');
    struct Case
    {
        const char* what;
        json hello;
        bool domainAllowed;
        bool accepted;
    };
    // Each refused case carries a domain name of its own, so an empty record shows that the link
    // interns only after every other check, the reading of capabilities included, has passed.
    const Case cases[] = {
        {"longest name", {{"id", "node-a"}, {"domainName", longest}}, true, true},
        {"name too long", {{"id", "node-a"}, {"domainName", tooLong}}, true, false},
        {"far end is this server", {{"id", kServerId}, {"domainName", "d1"}}, true, false},
        {"domain not allowed", {{"id", "node-a"}, {"domainName", "d1"}}, false, false},
        {"capability not a text", {{"id", "node-a"}, {"domainName", "d1"}, {"capabilities", {1}}}, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        _owner.interned.clear();
        _owner.domainAllowed = c.domainAllowed;
        EXPECT_EQ(c.accepted, send(12, c.hello));
        if (c.accepted)
            EXPECT_EQ(std::vector<std::string>{c.hello["domainName"].get<std::string>()}, _owner.interned);
        else
            EXPECT_TRUE(_owner.interned.empty()) << _owner.interned.size();
        TearDown();
    }
    // Starts at the closing brace of the prefix, because the link that wrote the line has been
    // replaced and its address is no longer at hand.
    EXPECT_TRUE(_log.mentions("} far-end domain name of 254 bytes is longer than 253 - ignoring"));

    // The answer to this server's own hello follows the same rules.
    for (bool allowed : {true, false})
    {
        SetUp();
        _link->setType(ctPeerOutbound);
        _owner.interned.clear();
        _owner.domainAllowed = allowed;
        // Each round fails for one reason only: first the name is too long although domains are
        // allowed, then the short name d1 is turned down by the domain check.
        EXPECT_FALSE(send(13, json{{"result", "OK"}, {"domainName", allowed ? tooLong : "d1"}}));
        EXPECT_TRUE(_owner.interned.empty());
        TearDown();
    }
    _owner.domainAllowed = true;
}

TEST_F(RequestHandlers, PeerHelloGroupRestrictionsEdgeCases)
{
    // Odd restrictions do not cost the link. An empty whitelist (type 1) is taken at its word and
    // allows no group. Without a type, or with elements that are not texts, no restriction is set
    // and G1 passes.
    const struct
    {
        const char* what;
        json restrictions;
        const char* logged;
        bool allowsG1;
    } cases[] = {
        {"whitelist without elements",
         {{"type", 1}, {"elements", json::array()}},
         "far-end passed on a whitelisted group restriction with no elements - no groups will be allowed",
         false},
        {"elements without a type",
         {{"type", 0}, {"elements", {"G1"}}},
         "far-end passed on group restrictions with no type - ignoring",
         true},
        {"elements not texts",
         {{"type", 1}, {"elements", {1, 2}}},
         "groupRestrictions.elements cannot be converted to a set",
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        _log.clear();
        EXPECT_TRUE(send(12, json{{"id", "node-a"}, {"groupRestrictions", c.restrictions}}));
        EXPECT_TRUE(_log.mentions(line(c.logged)));
        EXPECT_EQ(c.allowsG1, _link->isAllowedByFarEndGroupRestrictions("G1"));
        TearDown();
    }
}

TEST_F(RequestHandlers, PeerHelloResponseIsTakenOnlyOnALinkThisServerDialled)
{
    // A result of OK does not help here: the link is still a client, so this server has no hello
    // of its own waiting for an answer.
    EXPECT_FALSE(send(13, json{{"result", "OK"}, {"name", "B"}}));
    EXPECT_TRUE(_owner.calls.empty());

    SetUp();
    _link->setType(ctPeerOutbound);
    _link->setFarEndId("NODE-B");
    // A refused answer does not use up the hello: the same link takes the OK that follows, and
    // only that one reaches the server.
    EXPECT_FALSE(send(13, json{{"result", "NotAllowed"}}));
    EXPECT_TRUE(_owner.calls.empty());
    EXPECT_TRUE(send(13, json{{"result", "OK"}, {"name", "B"}, {"isMeshLeaf", true}, {"capabilities", {"api"}}}));
    EXPECT_EQ(std::vector<std::string>{"peerHelloResponse"}, _owner.calls);
    // The answer carries no id, so the server is given the one set on the link when it was
    // dialled.
    EXPECT_EQ("NODE-B", _owner.lastFarEndId);
    EXPECT_TRUE(_link->isMeshLeaf());
    EXPECT_TRUE(_link->supportsApi());
    EXPECT_TRUE(_link->hasCompletedPeerHello());
}

// A link started again begins a new session: nothing the far end said or
// was asked before carries over.
TEST_F(RequestHandlers, RestartForgetsThePreviousSession)
{
    // A client that registered may become a peer in its next session.
    ASSERT_TRUE(send(1, json{{"streamId", "S"}}));
    // Stops and starts the same object, so anything left over from the first session would show in
    // the second.
    _link->stop();
    ASSERT_TRUE(_link->start());
    EXPECT_TRUE(send(12, json{{"id", "node-a"}}));
    EXPECT_EQ(ctPeerInbound, _link->getType());
    EXPECT_TRUE(_link->hasCompletedPeerHello());
    EXPECT_TRUE(_link->isProtocolSettled());
    _link->stop();
    ASSERT_TRUE(_link->start());
    EXPECT_FALSE(_link->hasCompletedPeerHello());
    EXPECT_FALSE(_link->isProtocolSettled());

    // A round trip of the previous session is not answered in this one.
    SetUp();
    _link->setType(ctPeerOutbound);
    ASSERT_TRUE(_link->start());
    ASSERT_TRUE(send(13, json{{"result", "OK"}}));
    // The stamp is current, neither old nor in the future, so the answer can only be ignored
    // because the restart dropped the note of it.
    const uint64_t sentTs = static_cast<uint64_t>(Utils::steadyNowMs());
    _link->noteRoundtripSent(sentTs);
    _link->stop();
    ASSERT_TRUE(_link->start());
    // The new session needs its own hello answer before the link counts as a settled peer again.
    ASSERT_TRUE(send(13, json{{"result", "OK"}}));
    _owner.calls.clear();
    EXPECT_TRUE(send(11, json{{"clientTs", sentTs}}));
    EXPECT_TRUE(_owner.calls.empty());
    EXPECT_TRUE(_log.mentions("no roundtrip with clientTs " + std::to_string(sentTs) + " was sent - ignoring"));
}

// The server reads a link's far-end texts, capabilities and figures on its
// own thread while the link's handlers write them (a ThreadSanitizer build
// checks that every such read is synchronised).
TEST_F(RequestHandlers, FarEndStateMayBeReadWhileHandlersWriteIt)
{
    std::atomic<bool> done{false};
    std::thread server(
        [&]()
        {
            while (!done)
            {
                const std::set<std::string> names = _link->getCapabilities();
                // Each hello below brings at most two names, so a third would mean that the reader
                // saw two hellos mixed together.
                EXPECT_LE(names.size(), 2u);
                const std::string id = _link->getFarEndId();
                // The id is seen either not yet set or complete, not half written.
                EXPECT_TRUE(id.empty() || id == "NODE-A") << id;
                // The values read here are thrown away; the reads themselves are the point, as
                // they run against the writers below.
                _link->getFarEndName();
                _link->getFarEndDomainName();
                _link->getDisplayName();
                _link->supportsApi();
                _link->isMeshLeaf();
                _link->getFarEndDomain();
                _link->getRtMs();
                _link->getProcMs();
            }
        });
    // The second name changes each time, so the set is really rewritten on every pass while the
    // other thread copies it.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(send(19, json{{"capabilities", {"api", "c" + std::to_string(i)}}}));
    ASSERT_TRUE(send(12, json{{"id", "node-a"}, {"name", "A"}, {"domainName", "d1"}, {"capabilities", {"peerRt"}}}));
    // Round trip answers are taken only on a peer link, so this loop has to follow the peerHello.
    // Each stamp is noted first, as an unknown one would be ignored without writing any figures.
    for (uint64_t ts = 1; ts <= 50; ++ts)
    {
        _link->noteRoundtripSent(ts);
        ASSERT_TRUE(send(11, json{{"clientTs", ts}, {"serverIoRxTsNs", 1}, {"serverIoTxTsNs", 2}}));
    }
    done = true;
    // Once the reader is gone the final state can be checked: the peerHello has replaced the names
    // from the earlier hellos instead of adding to them.
    server.join();
    EXPECT_EQ(std::set<std::string>{"peerRt"}, _link->getCapabilities());
    EXPECT_EQ("NODE-A", _link->getDisplayName());
}

// ---------------------------------------------------------------------------
// The rest

TEST_F(RequestHandlers, UdpStreamingAnswersAndReportsKeepTheLink)
{
    // These messages are taken with an empty body. Opcode 17 turns the accepted state on and 18
    // turns it off again.
    EXPECT_TRUE(send(17, std::string()));
    EXPECT_TRUE(_link->isUdpStreamingAccepted());
    EXPECT_TRUE(send(18, std::string()));
    EXPECT_FALSE(_link->isUdpStreamingAccepted());
    EXPECT_TRUE(send(20, std::string()));
    EXPECT_TRUE(send(21, std::string()));
    EXPECT_TRUE(send(22, std::string()));
    EXPECT_EQ(1, _log.count('E', "todo: handleIncoming_udpStreamingSenderReport"));
    EXPECT_EQ(1, _log.count('E', "todo: handleIncoming_udpStreamingProbe_Request"));
}

TEST_F(RequestHandlers, PeerAuthResponseWithoutTrustedCertificateIsRefused)
{
    // The number in the log line tells how far the answer got: an empty certificate stops at 1, a
    // text that is no certificate at 2.
    EXPECT_FALSE(send(25, json{{"cert", ""}, {"sig", "00"}}));
    EXPECT_EQ(1, _log.count('E', line("handleIncoming_peerAuth_Response - invalid response(1)")));
    SetUp();
    EXPECT_FALSE(send(25, json{{"cert", "not a certificate"}, {"sig", "00"}}));
    EXPECT_EQ(1, _log.count('E', line("handleIncoming_peerAuth_Response - invalid response(2)")));
}

TEST_F(RequestHandlers, PeerAuthResponseAuthenticatesOnlyATrustedSignerOfTheChallenge)
{
    // Contains a zero byte, so a challenge treated as a C string would end after three of its five
    // bytes and the signature would not match.
    const uint8_t challenge[] = {0x01, 0xAB, 0x7F, 0x00, 0x42};
    // What gets signed is the challenge written as hex text, ten characters here, not the raw
    // bytes.
    const std::string material = Utils::bytesToHex(challenge, sizeof(challenge));
    const TestCerts::Identity& signer = TestCerts::pki().leaf;
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    std::string error;
    // The signature comes back in an array that the caller owns; it is freed with delete[] once
    // its hex text has been made.
    ASSERT_TRUE(Crypto::signUsingCertificateText(material.data(), material.size(), signer.certificatePem.c_str(),
                                                 signer.keyPem.c_str(), &signature, &signatureLength, error));
    const std::string sig = Utils::bytesToHex(signature, signatureLength);
    delete[] signature;

    // Trust and signature are both needed. A sound signature under an untrusted certificate stops
    // at stage 2. The hex text read backwards has the right length and still decodes, but to other
    // bytes, so it gets as far as stage 4 and fails there.
    const struct
    {
        const char* what;
        bool trusted;
        std::string sig;
        bool authenticated;
        const char* line;
    } cases[] = {
        {"valid signature, trusted certificate", true, sig, true,
         "handleIncoming_peerAuth_Response - client has been authenticated"},
        {"valid signature, untrusted certificate", false, sig, false,
         "handleIncoming_peerAuth_Response - invalid response(2)"},
        {"signature over something else", true, std::string(sig.rbegin(), sig.rend()), false,
         "handleIncoming_peerAuth_Response - invalid response(4)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        _log.clear();
        _owner.trustsFarEnd = c.trusted;
        // The challenge must be set before start, which then leaves the link unauthenticated until
        // it is answered.
        _link->setAuthChallenge(challenge, sizeof(challenge));
        ASSERT_TRUE(_link->start());
        // Nothing but the answer is taken before authentication.
        EXPECT_FALSE(send(19, json{{"capabilities", json::array()}}));
        // The hello refused above does not spoil the challenge: the answer is still judged on the
        // same link.
        EXPECT_EQ(c.authenticated, send(25, json{{"cert", signer.certificatePem}, {"sig", c.sig}}));
        EXPECT_TRUE(_log.mentions(line(c.line)));
        // The same hello as before the answer: it is taken now only if the link has been
        // authenticated, so a failed answer leaves it shut out.
        EXPECT_EQ(c.authenticated, send(19, json{{"capabilities", json::array()}}));
        TearDown();
    }
}

} // namespace
