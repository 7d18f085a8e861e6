#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "server/RecordingLink.h"
#include "server/StreamsHarness.h"
#include "server/WireBytes.h"
#include "server/streams/RegistrationPolicy.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"
#include "shared/Signatures.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

using Bytes = std::vector<uint8_t>;

namespace
{

// A stream message as it travels on the wire (header in network order).
Bytes wireStreamMessage(uint32_t requestValue, uint16_t token, const std::string& media)
{
    Bytes payload = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
    payload.insert(payload.end(), media.begin(), media.end());
    return WireBytes::wireFrame(9, requestValue, payload);
}

struct Reply
{
    ProtocolUtils::FrameHeader header;
    nlohmann::json body;
};

Reply parseReply(const Bytes& wire)
{
    Bytes host = wire;
    ProtocolUtils::swapHeaderByteOrder(host.data());
    Reply reply;
    reply.header = ProtocolUtils::readHostHeader(host.data());
    reply.body = nlohmann::json::parse(host.begin() + ProtocolUtils::kFrameHeaderSize, host.end());
    return reply;
}

RegisterStreamRequest request(const std::string& streamId, uint16_t clientToken = 0x0102)
{
    RegisterStreamRequest r;
    r.leafId = "leaf-1";
    r.streamId = streamId;
    r.clientToken = clientToken;
    return r;
}

class CorvaneStreams : public ::testing::Test
{
  protected:
    void prepare() { ASSERT_TRUE(_server.streams.prepare()); }

    RefPtr<RecordingLink> link(uint64_t id, SSL_CTX* tlsContext = nullptr)
    {
        RefPtr<RecordingLink> l =
            RefPtr<RecordingLink>::adopt(new RecordingLink(id, &_server.owner, ctClient, tlsContext));
        _server.add(l.get());
        return l;
    }

    // Registers and answers the reply, which is taken off the link.
    Reply registerOn(RecordingLink& l, const RegisterStreamRequest& r, uint32_t requestValue = 0x11223344)
    {
        const size_t before = l.sent.size();
        _server.streams.registerStream(l.getId(), requestValue, r);
        EXPECT_EQ(before + 1, l.sent.size());
        if (l.sent.size() != before + 1)
            return Reply();
        Reply reply = parseReply(l.sent.back());
        l.sent.pop_back();
        return reply;
    }

    uint16_t joined(RecordingLink& l, const std::string& streamId)
    {
        Reply reply = registerOn(l, request(streamId));
        EXPECT_EQ("OK", reply.body.value("result", std::string("?")));
        return reply.body.value("serverToken", uint16_t(0));
    }

    void send(uint64_t from, const Bytes& wire, ForwardingSource source = ForwardingSource::link)
    {
        // The server receives frames with the header in host order.
        Bytes host = wire;
        ProtocolUtils::swapHeaderByteOrder(host.data());
        ReferencedBuffer* frame = _server.bufferPool.allocate(host.data(), host.size());
        ASSERT_NE(nullptr, frame);
        _server.forward(source, from, frame);
        frame->release();
    }

    StreamsHarness _server;
};

TEST_F(CorvaneStreams, RegistrationResultsCarryTheirWordAndTheClientToken)
{
    struct Case
    {
        const char* name;
        std::function<void(ConfigurationObjects::CorvaneServer&)> configure;
        RegisterStreamRequest request;
        const char* result;
    };
    RegisterStreamRequest noLeaf = request("alpha");
    noLeaf.leafId.clear();
    RegisterStreamRequest levelTwo = request("alpha");
    levelTwo.securityLevel = 2;
    auto none = [](ConfigurationObjects::CorvaneServer&) {};
    auto maxLevelTwo = [](ConfigurationObjects::CorvaneServer& c) { c.maxSecurityLevel = 2; };
    auto maxLevelOne = [](ConfigurationObjects::CorvaneServer& c) { c.maxSecurityLevel = 1; };
    auto whitelistAlpha = [](ConfigurationObjects::CorvaneServer& c)
    {
        c.groupRestrictions.type = 1;
        c.groupRestrictions.elements = {"Alpha"};
    };
    auto blacklistAlpha = [](ConfigurationObjects::CorvaneServer& c)
    {
        c.groupRestrictions.type = 2;
        c.groupRestrictions.elements = {"alpha"};
    };
    auto policyOneBlacklist = [](ConfigurationObjects::CorvaneServer& c)
    {
        c.groupRestrictionAccessPolicyType = 1;
        c.groupRestrictions.type = 2;
        c.groupRestrictions.elements = {"other"};
    };
    auto extendedWhitelist = [](ConfigurationObjects::CorvaneServer& c)
    {
        ConfigurationObjects::CorvaneExtendedGroupRestriction entry;
        entry.id = "ALPHA";
        ConfigurationObjects::StringRestrictionList list;
        list.type = 1;
        list.elementsType = 5;
        list.elements = {"O=Nobody"};
        entry.restrictions = {list};
        c.extendedGroupRestrictions = {entry};
    };
    auto extendedBlacklist = [](ConfigurationObjects::CorvaneServer& c)
    {
        ConfigurationObjects::CorvaneExtendedGroupRestriction entry;
        entry.id = "alpha";
        ConfigurationObjects::StringRestrictionList list;
        list.type = 2;
        list.elementsType = 5;
        list.elements = {"O=Nobody"};
        entry.restrictions = {list};
        c.extendedGroupRestrictions = {entry};
    };
    const Case cases[] = {
        {"ok", none, request("alpha"), "OK"},
        {"no leaf", none, noLeaf, "No leaf"},
        {"no stream", none, request(""), "No stream"},
        {"level above default 0", none, levelTwo, "SecurityClassificationLevelTooHigh"},
        {"level equal to max", maxLevelTwo, levelTwo, "OK"},
        {"level above max", maxLevelOne, levelTwo, "SecurityClassificationLevelTooHigh"},
        {"whitelisted in other case", whitelistAlpha, request("aLPHa"), "OK"},
        {"not whitelisted", whitelistAlpha, request("beta"), "NotAllowed"},
        {"blacklisted", blacklistAlpha, request("ALPHA"), "NotAllowed"},
        {"policy 1 with a blacklist", policyOneBlacklist, request("alpha"), "NotAllowed"},
        {"extended whitelist missed", extendedWhitelist, request("alpha"), "NotOnWhitelist"},
        // A far end without a certificate cannot be shown to be off the blacklist.
        {"extended blacklist, no certificate", extendedBlacklist, request("alpha"), "OnBlacklist"},
        {"extended entry of another stream", extendedBlacklist, request("beta"), "OK"},
    };
    uint64_t id = 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StreamsHarness server;
        ConfigurationObjects::CorvaneServer& configuration = server.configuration;
        configuration.disableMessageSigning = true;
        c.configure(configuration);
        ASSERT_TRUE(server.streams.prepare());
        RefPtr<RecordingLink> l = RefPtr<RecordingLink>::adopt(new RecordingLink(++id, &server.owner));
        server.add(l.get());
        server.streams.registerStream(l->getId(), 0xA0B0C0D0, c.request);
        ASSERT_EQ(1u, l->sent.size());
        const Reply reply = parseReply(l->sent[0]);
        EXPECT_EQ(2, reply.header.opcode);
        EXPECT_EQ(0xA0B0C0D0u, reply.header.requestValue);
        EXPECT_EQ(c.result, reply.body.value("result", std::string("?")));
        EXPECT_EQ(0x0102, reply.body.value("clientToken", 0));
        const bool ok = std::string(c.result) == "OK";
        EXPECT_EQ(ok, reply.body.contains("serverToken"));
        // A refusal says no more than its word, and registers nothing.
        EXPECT_EQ(ok ? 3u : 2u, reply.body.size()) << reply.body.dump();
        EXPECT_EQ(ok ? 1u : 0u, server.streams.registry().routeCount());
        EXPECT_EQ(ok ? 1u : 0u, l->getClientTokens().size());
        EXPECT_EQ(1u, server.statistics.messagesSent());
    }
}

TEST_F(CorvaneStreams, NoFreeTokenAnswersGeneralFailure)
{
    _server.configuration.disableMessageSigning = true;
    prepare();
    for (unsigned i = 0; i < 65535; ++i)
        _server.streams.registry().getOrCreateStreamToken("K" + std::to_string(i));
    RefPtr<RecordingLink> a = link(1);
    const Reply reply = registerOn(*a, request("alpha"));
    EXPECT_EQ("General failure", reply.body.value("result", std::string("?")));
    EXPECT_EQ(2u, reply.body.size());
    EXPECT_TRUE(a->getClientTokens().empty());
}

TEST_F(CorvaneStreams, LinkHoldingTheMostStreamsIsRefusedFurtherOnes)
{
    _server.configuration.disableMessageSigning = true;
    prepare();
    RefPtr<RecordingLink> a = link(1);
    RefPtr<RecordingLink> b = link(2);
    for (size_t i = 0; i < StreamRegistry::kMaxStreamsPerLink; ++i)
        joined(*a, "s" + std::to_string(i));
    ASSERT_EQ(StreamRegistry::kMaxStreamsPerLink, a->getClientTokens().size());

    const Reply refused = registerOn(*a, request("one-too-many"));
    EXPECT_EQ("NotAllowed", refused.body.value("result", std::string("?")));
    EXPECT_EQ(2u, refused.body.size());
    EXPECT_EQ(StreamRegistry::kMaxStreamsPerLink, a->getClientTokens().size());
    EXPECT_EQ(StreamRegistry::kNoToken, _server.streams.registry().findToken("ONE-TOO-MANY"));

    // A stream the link holds already costs nothing more, and other links
    // are not limited by this one.
    EXPECT_NE(0, joined(*a, "s0"));
    EXPECT_NE(0, joined(*b, "one-too-many"));
}

TEST_F(CorvaneStreams, SignatureVerifiesOverBothTokensAndTheKeyingMaterial)
{
    prepare();
    const TestCerts::Identity& identity = TestCerts::pki().leaf;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(1, SSL_CTX_use_certificate(context, identity.certificate.get()));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey(context, identity.key.get()));
    RefPtr<RecordingLink> a = link(1, context);
    SSL_CTX_free(context);

    const Reply reply = registerOn(*a, request("alpha", 0xBEEF));
    ASSERT_EQ("OK", reply.body.value("result", std::string("?")));
    const uint16_t serverToken = reply.body.value("serverToken", uint16_t(0));
    const std::string sigHex = reply.body.value("sig", std::string());
    ASSERT_FALSE(sigHex.empty());
    EXPECT_EQ(std::string::npos, sigHex.find_first_not_of("0123456789ABCDEF"));

    Bytes signature(sigHex.size() / 2);
    ASSERT_EQ(signature.size(), Utils::hexToBytes(sigHex.c_str(), signature.data()));
    Bytes data = {0xEF, 0xBE, static_cast<uint8_t>(serverToken & 0xFF), static_cast<uint8_t>(serverToken >> 8)};
    data.insert(data.end(), a->getKeyingMaterial(), a->getKeyingMaterial() + a->getKeyingMaterialLength());
    ASSERT_EQ(36u, data.size());
    EXPECT_EQ(data, registrationSignedData(0xBEEF, serverToken, a->getKeyingMaterial(), 32));
    std::string error;
    EXPECT_TRUE(Crypto::verifyUsingPublicKey(data.data(), data.size(), X509_get0_pubkey(identity.certificate.get()),
                                             signature.data(), signature.size(), error))
        << error;
    // Any other token pair does not verify.
    data[2] ^= 1;
    EXPECT_FALSE(Crypto::verifyUsingPublicKey(data.data(), data.size(), X509_get0_pubkey(identity.certificate.get()),
                                              signature.data(), signature.size(), error));
}

TEST_F(CorvaneStreams, SigningOffOrImpossibleLeavesNoSig)
{
    prepare();
    RefPtr<RecordingLink> a = link(1);
    // No identity anywhere: the client is registered, the reply is not trusted.
    Reply reply = registerOn(*a, request("alpha"));
    EXPECT_EQ("", reply.body.value("result", std::string("?")));
    EXPECT_FALSE(reply.body.contains("sig"));
    EXPECT_EQ(1u, a->getClientTokens().size());

    _server.configuration.disableMessageSigning = true;
    reply = registerOn(*a, request("beta"));
    EXPECT_EQ("OK", reply.body.value("result", std::string("?")));
    EXPECT_FALSE(reply.body.contains("sig"));
}

class CorvaneStreamFanOut : public CorvaneStreams
{
  protected:
    void SetUp() override
    {
        _server.configuration.disableMessageSigning = true;
        ConfigurationObjects::CorvaneServer& c = _server.configuration;
        c.groupRestrictions.type = 2;
        c.groupRestrictions.elements = {"SECRET"};
        prepare();
        _a = link(1);
        _b = link(2);
        _c = link(3);
        _d = link(4);
        _refused = link(5);
        _alpha = joined(*_a, "alpha");
        EXPECT_EQ(_alpha, joined(*_b, "ALPHA"));
        EXPECT_EQ(_alpha, joined(*_c, "Alpha"));
        _beta = joined(*_d, "beta");
        _secret = joined(*_a, "other");
        const Reply refused = registerOn(*_refused, request("secret"));
        EXPECT_EQ("NotAllowed", refused.body.value("result", std::string("?")));
    }

    RefPtr<RecordingLink> _a, _b, _c, _d, _refused;
    uint16_t _alpha = 0, _beta = 0, _secret = 0;
};

TEST_F(CorvaneStreamFanOut, EveryOtherClientGetsTheExactBytesAndTheSenderNone)
{
    const Bytes wire = wireStreamMessage(0x01020304, _alpha, std::string("\x00\xFFmedia\x01", 8));
    send(1, wire);
    EXPECT_TRUE(_a->sent.empty());
    ASSERT_EQ(1u, _b->sent.size());
    ASSERT_EQ(1u, _c->sent.size());
    EXPECT_EQ(wire, _b->sent[0]);
    EXPECT_EQ(wire, _c->sent[0]);
    EXPECT_TRUE(_d->sent.empty());

    const StreamRoute& route = *_server.streams.registry().findRoute(_alpha);
    EXPECT_EQ(1u, route.rxBlobs);
    EXPECT_EQ(wire.size(), route.rxBytes);
    EXPECT_EQ(2u, route.txBlobs);
    EXPECT_EQ(2 * wire.size(), route.txBytes);
    const ServerStatistics& stats = _server.statistics;
    EXPECT_EQ(1u, stats.blobsReceived());
    EXPECT_EQ(2u, stats.blobsSent());
    EXPECT_EQ(2 * wire.size(), stats.blobBytesSent());
}

TEST_F(CorvaneStreamFanOut, OnlyParticipantsCanFeedAStream)
{
    // A link refused for a stream, one registered elsewhere, and one the
    // server does not know all name the token.
    for (uint64_t outsider : {5u, 4u, 99u})
        send(outsider, wireStreamMessage(7, _alpha, "injected"));
    EXPECT_TRUE(_a->sent.empty());
    EXPECT_TRUE(_b->sent.empty());
    EXPECT_TRUE(_c->sent.empty());
    EXPECT_EQ(0u, _server.streams.registry().findRoute(_alpha)->rxBlobs);
    EXPECT_EQ(3u, _server.statistics.blobsReceived());
    EXPECT_EQ(0u, _server.statistics.blobsSent());

    // A token without a route is dropped as well.
    send(1, wireStreamMessage(7, static_cast<uint16_t>(_alpha + 1000), "x"));
    EXPECT_EQ(4u, _server.statistics.blobsReceived());
    EXPECT_EQ(0u, _server.statistics.blobsSent());
}

TEST_F(CorvaneStreamFanOut, LoneClientSendsToNobodyButIsCounted)
{
    send(4, wireStreamMessage(7, _beta, "alone"));
    EXPECT_TRUE(_d->sent.empty());
    EXPECT_EQ(1u, _server.streams.registry().findRoute(_beta)->rxBlobs);
    EXPECT_EQ(0u, _server.streams.registry().findRoute(_beta)->txBlobs);
}

TEST_F(CorvaneStreamFanOut, UnregisterActsOnlyOnTokensTheLinkHolds)
{
    // d holds beta only: naming alpha answers OK and changes nothing.
    _server.streams.unregisterStream(4, 0x55, _alpha);
    ASSERT_EQ(1u, _d->sent.size());
    Reply reply = parseReply(_d->sent[0]);
    EXPECT_EQ(4, reply.header.opcode);
    EXPECT_EQ(0x55u, reply.header.requestValue);
    EXPECT_EQ(nlohmann::json({{"result", "OK"}}), reply.body);
    EXPECT_EQ(3u, _server.streams.registry().findRoute(_alpha)->clients.size());
    EXPECT_EQ(std::set<uint16_t>{_beta}, _d->getClientTokens());

    // An unknown token answers the same.
    _server.streams.unregisterStream(4, 0x56, 0x7777);
    ASSERT_EQ(2u, _d->sent.size());
    EXPECT_EQ("OK", parseReply(_d->sent[1]).body.value("result", std::string()));

    // b leaves alpha and no longer receives it; the others still do.
    _server.streams.unregisterStream(2, 0x57, _alpha);
    EXPECT_EQ("OK", parseReply(_b->sent.back()).body.value("result", std::string()));
    _b->sent.clear();
    EXPECT_TRUE(_b->getClientTokens().empty());
    send(1, wireStreamMessage(8, _alpha, "after"));
    EXPECT_TRUE(_b->sent.empty());
    EXPECT_EQ(1u, _c->sent.size());
    // Once out of the route, b cannot inject either.
    send(2, wireStreamMessage(9, _alpha, "late"));
    EXPECT_TRUE(_a->sent.empty());
    EXPECT_EQ(1u, _c->sent.size());

    // A link that is not in the link table gets no answer.
    _server.streams.unregisterStream(42, 1, _alpha);
}

TEST_F(CorvaneStreamFanOut, ClosingLinksLeaveTheirStreamsAndFreeTheTokens)
{
    _server.clientLinks.dropClosedLink(1);
    EXPECT_TRUE(_a->getClientTokens().empty());
    EXPECT_EQ(nullptr, _server.streams.registry().findRoute(_secret));
    EXPECT_FALSE(_server.streams.registry().isTokenUsed(_secret));
    EXPECT_EQ(2u, _server.streams.registry().findRoute(_alpha)->clients.size());

    _server.clientLinks.dropClosedLink(2);
    _server.clientLinks.dropClosedLink(3);
    EXPECT_EQ(nullptr, _server.streams.registry().findRoute(_alpha));
    EXPECT_FALSE(_server.streams.registry().isTokenUsed(_alpha));
    // Only the table's and the test's references were ever left.
    EXPECT_EQ(1, _b->getRefCount());

    _server.streams.stop();
    EXPECT_EQ(0u, _server.streams.registry().routeCount());
    // d is still in the link table.
    EXPECT_EQ(2, _d->getRefCount());
}

} // namespace
