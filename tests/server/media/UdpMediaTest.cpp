#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <nlohmann/json.hpp>

#include "server/CorvaneTestAccess.h"
#include "server/MediaClient.h"
#include "server/RecordingLink.h"
#include "server/StreamsHarness.h"
#include "server/WireBytes.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"
#include "server/media/UdpMedia.h"
#include "shared/CryptoKeyDerivation.h"
#include "shared/CryptoTransformer.h"
#include "shared/FreePorts.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"
#include "shared/TaskExecutor.h"

using FreePorts::freeUdpPort;
using MediaClientTesting::deriveClientCrypto;
using MediaClientTesting::MediaClient;
using nlohmann::json;
using WireBytes::Bytes;

namespace
{

// A client link whose TLS session exported keying material and which offered
// UDP media with the server's crypto type.
class MediaLink : public RecordingLink
{
  public:
    MediaLink(uint64_t id, IConnectionOwner* owner, bool tls) : RecordingLink(id, owner)
    {
        for (size_t i = 0; i < sizeof(_material); ++i)
            _material[i] = tls ? static_cast<uint8_t>(i + 1) : 0;
    }
    const uint8_t* getKeyingMaterial() override { return _material; }
    bool supportsUdpStreaming() override { return capable; }
    int getSocketFamily() override { return AF_INET; }

    bool capable = true;

  private:
    uint8_t _material[32];
};

Bytes streamMessage(uint16_t token, const std::string& media, uint32_t requestValue = 0x01020304)
{
    Bytes payload = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
    payload.insert(payload.end(), media.begin(), media.end());
    return WireBytes::wireFrame(9, requestValue, payload);
}

struct CryptoCase
{
    const char* name;
    int cryptoType;
};

// A fixed key and IV table: deriving the table from a fresh password takes
// about a second under the sanitizers, on the server and again on the
// client. One test makes the real derivation; the others share these.
struct FixedCrypto
{
    FixedCrypto()
    {
        for (size_t i = 0; i < sizeof(key); ++i)
            key[i] = static_cast<uint8_t>(0xA0 + i);
        for (size_t i = 0; i < sizeof(table); ++i)
            table[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    bool setUp(MediaCrypto& crypto, int cryptoType) const
    {
        return crypto.setUpWithKey(cryptoType, key, table, sizeof(table));
    }
    uint8_t key[32];
    uint8_t table[8192];
};

const FixedCrypto& fixedCrypto()
{
    static const FixedCrypto fixed;
    return fixed;
}

// One running media path: the streams and links of a server, the UDP media
// subsystem, its i/o loops and "cvMainQ".
struct MediaServer
{
    MediaServer(int cryptoType, bool realCrypto, int loops = 1)
        : media(
              h.configuration, h.links, h.streams, h.statistics, h.bufferPool, h.mainQueue, h.eventBases,
              realCrypto ? UdpMedia::CryptoSetUp()
                         : [](MediaCrypto& crypto, int type) { return fixedCrypto().setUp(crypto, type); })
    {
        ConfigurationObjects::CorvaneUdpStreaming& udp = h.configuration.udpStreaming;
        udp.enabled = true;
        udp.cryptoType = cryptoType;
        udp.listenPort = freeUdpPort();
        udp.ipv6.enabled = false;
        udp.ipv4.external.address = "127.0.0.1";
        h.configuration.ipFamily = 4;
        started = h.streams.prepare() && media.prepare() && media.isStreamingEnabled();
        h.streams.setUdpFanOut(&media);
        // As the server does: the loops are told to exit from other threads.
        evthread_use_pthreads();
        h.eventBases.start(loops);
        // Slot 0 counts the datagrams posted to "cvMainQ", as the server's does.
        h.mainQueue.allocateCountSlots(1);
        h.mainQueue.start(0);
        media.start();
        started = started && media.isSocketOpen();
        if (!realCrypto)
        {
            clientCrypto = std::make_shared<MediaCrypto>();
            fixedCrypto().setUp(*clientCrypto, cryptoType);
        }
    }
    ~MediaServer()
    {
        media.stop();
        h.eventBases.exitAndJoin();
        h.mainQueue.stop();
        h.eventBases.freeBases();
        media.release();
    }

    StreamsHarness h;
    UdpMedia media;
    bool started = false;
    // The client side of the same run; with the real crypto, derived from
    // the first offer.
    std::shared_ptr<MediaCrypto> clientCrypto;
};

class UdpMediaPath : public ::testing::TestWithParam<CryptoCase>
{
  protected:
    static void TearDownTestSuite()
    {
        for (int i = 0; i < 4; ++i)
            servers()[i].reset();
    }

    void SetUp() override { useServer(false); }

    // The shared server of the crypto type, or one of this test's own.
    void useServer(bool realCrypto, int loops = 1)
    {
        std::unique_ptr<MediaServer>& server = realCrypto || loops != 1 ? _own : servers()[GetParam().cryptoType - 1];
        if (server == nullptr)
            server.reset(new MediaServer(GetParam().cryptoType, realCrypto, loops));
        ASSERT_TRUE(server->started);
        _server = server.get();
        // Link ids are new in every test, so that no session of an earlier
        // test can name a link of this one.
        _nextLinkId += 100;
    }

    void TearDown() override
    {
        onMain(
            [&]()
            {
                _server->h.streams.stop();
                for (const RefPtr<IConnection>& link : _server->h.links.removeAll())
                    link->stop();
                _server->media.tick();
            });
        _own.reset();
    }

    static std::unique_ptr<MediaServer>* servers()
    {
        static std::unique_ptr<MediaServer> all[4];
        return all;
    }

    // Everything the server owns is touched on its queue, as in the server.
    void onMain(const std::function<void()>& task)
    {
        _server->h.mainQueue.submitAndWait("test", [&task]() { task(); });
    }

    RefPtr<MediaLink> link(bool tls = true)
    {
        RefPtr<MediaLink> l = RefPtr<MediaLink>::adopt(new MediaLink(++_nextLinkId, &_server->h.owner, tls));
        onMain([&]() { _server->h.add(l.get()); });
        return l;
    }

    uint16_t join(MediaLink& l)
    {
        RegisterStreamRequest request;
        request.leafId = "leaf";
        request.streamId = "talkgroup-1";
        request.clientToken = 0x0102;
        uint16_t token = 0;
        onMain(
            [&]()
            {
                _server->h.streams.registerStream(l.getId(), 1, request);
                l.sent.clear();
                if (!_server->h.streams.registry().routes().empty())
                    token = _server->h.streams.registry().routes().begin()->first;
            });
        return token;
    }

    // Frames the link was given with this opcode, in wire bytes.
    std::vector<Bytes> framesOn(MediaLink& l, uint16_t opcode)
    {
        std::vector<Bytes> frames;
        onMain(
            [&]()
            {
                for (const Bytes& frame : l.sent)
                {
                    if (frame.size() >= 4 && (frame[2] << 8 | frame[3]) == opcode)
                        frames.push_back(frame);
                }
            });
        return frames;
    }

    json offerTo(MediaLink& l)
    {
        onMain([&]() { _server->media.sendStreamingInfo(l.getId()); });
        const std::vector<Bytes> offers = framesOn(l, 16);
        if (offers.empty())
            return json();
        return json::parse(offers.back().begin() + 10, offers.back().end());
    }

    bool takeOffer(MediaClient& client, const json& offer)
    {
        if (!offer.is_object())
            return false;
        if (_server->clientCrypto == nullptr)
        {
            std::shared_ptr<MediaCrypto> crypto = std::make_shared<MediaCrypto>();
            if (!deriveClientCrypto(offer, *crypto))
                return false;
            _server->clientCrypto = crypto;
        }
        client.take(offer, _server->clientCrypto);
        return true;
    }

    // The link's own control frames 17 and 18, as its handlers take them.
    void clientSays(MediaLink& l, uint16_t opcode)
    {
        const Bytes frame = WireBytes::wireFrame(opcode, 0, Bytes());
        onMain(
            [&]()
            {
                l.feedReceivedBytes(frame.data(), frame.size());
                _server->media.updateFanOut(l.getId());
            });
    }

    // A client on UDP: offered, confirmed, and known by its address.
    void bringOntoUdp(MediaLink& l, MediaClient& client)
    {
        ASSERT_TRUE(takeOffer(client, offerTo(l)));
        clientSays(l, 17);
        client.send(MediaDatagram::kOpKeepalive, ++_clientCounter, Bytes{'k'});
        MediaDatagram::InnerHeader header;
        Bytes body;
        ASSERT_TRUE(client.receive(header, body));
        ASSERT_EQ(MediaDatagram::kOpKeepaliveResponse, header.op);
    }

    // Two clients of one stream: a on UDP media, b on its link.
    void aOnUdpBesideB()
    {
        _a = link();
        _b = link();
        _token = join(*_a);
        ASSERT_EQ(_token, join(*_b));
        bringOntoUdp(*_a, _client);
    }

    void forwardFromLink(MediaLink& from, const Bytes& wire)
    {
        Bytes host = wire;
        ProtocolUtils::swapHeaderByteOrder(host.data());
        onMain(
            [&]()
            {
                ReferencedBuffer* frame = _server->h.bufferPool.allocate(host.data(), host.size());
                _server->h.forward(ForwardingSource::link, from.getId(), frame);
                frame->release();
            });
    }

    bool eventuallyFrames(MediaLink& l, uint16_t opcode, size_t count)
    {
        return eventually([&]() { return framesOn(l, opcode).size() >= count; });
    }

    // Every datagram handed to the loops has left.
    bool allSent()
    {
        return eventually([&]() { return _server->media.datagramsInFlight() == 0; });
    }

    MediaServer* _server = nullptr;
    std::unique_ptr<MediaServer> _own;
    uint32_t _clientCounter = 0;
    RefPtr<MediaLink> _a, _b;
    uint16_t _token = 0;
    MediaClient _client;
    static uint64_t _nextLinkId;
};

uint64_t UdpMediaPath::_nextLinkId = 0;

TEST_P(UdpMediaPath, OfferCarriesTheRunsCryptoAndARandomSession)
{
    // A fresh password and the key a client derives from it; the indexed-IV
    // types' table derivation is checked with the crypto itself, as it takes
    // seconds under the sanitizers.
    useServer(!MediaDatagram::usesIvTable(GetParam().cryptoType));
    RefPtr<MediaLink> a = link();
    RefPtr<MediaLink> b = link();
    const json offer = offerTo(*a);
    ASSERT_TRUE(offer.is_object());
    EXPECT_EQ(GetParam().cryptoType, offer.at("cryptoType").get<int>());
    const uint64_t session = offer.at("sessionId").get<uint64_t>();
    EXPECT_NE(0u, session);
    EXPECT_LT(session, MediaDatagram::kSessionIdLimit);
    EXPECT_NE(a->getId(), session); // not the connection id
    EXPECT_EQ(0u, offer.at("lastCtr").get<uint32_t>());
    const std::string password = offer.at("streamingPwd").get<std::string>();
    if (_own != nullptr)
    {
        EXPECT_GE(password.size(), 256u);
        EXPECT_LE(password.size(), 510u);
    }
    const uint16_t ivBytes = offer.at("bytesInIvField").get<uint16_t>();
    if (MediaDatagram::usesIvTable(GetParam().cryptoType))
    {
        EXPECT_GE(ivBytes, 8192u);
        EXPECT_LE(ivBytes, 40959u);
    }
    else
    {
        EXPECT_EQ(0u, ivBytes);
    }
    EXPECT_EQ("127.0.0.1", offer.at("address").get<std::string>());
    EXPECT_EQ(_server->h.configuration.udpStreaming.listenPort, offer.at("port").get<int>());
    EXPECT_EQ(15, offer.at("keepaliveIntervalSecs").get<int>());

    // One session per link, the same on every offer; another link has its own.
    EXPECT_EQ(session, offerTo(*a).at("sessionId").get<uint64_t>());
    EXPECT_NE(session, offerTo(*b).at("sessionId").get<uint64_t>());

    // What a client derives from the offer speaks with the server.
    MediaClient client;
    ASSERT_TRUE(takeOffer(client, offer));
    client.send(MediaDatagram::kOpKeepalive, 1, Bytes{'h', 'i'});
    MediaDatagram::InnerHeader header;
    Bytes body;
    ASSERT_TRUE(client.receive(header, body));
    EXPECT_EQ(MediaDatagram::kOpKeepaliveResponse, header.op);
    EXPECT_EQ(session, header.sessionId);
    EXPECT_EQ((Bytes{'h', 'i'}), body);
}

TEST_P(UdpMediaPath, OfferOnlyOverATlsSessionToACapableLink)
{
    RefPtr<MediaLink> plain = link(false);
    RefPtr<MediaLink> incapable = link();
    incapable->capable = false;
    offerTo(*plain);
    offerTo(*incapable);
    EXPECT_TRUE(framesOn(*plain, 16).empty());
    EXPECT_TRUE(framesOn(*incapable, 16).empty());
}

TEST_P(UdpMediaPath, KeepaliveIsAnsweredAndTheFirstOneConfirmedOnce)
{
    RefPtr<MediaLink> a = link();
    MediaClient client;
    ASSERT_TRUE(takeOffer(client, offerTo(*a)));

    for (uint32_t counter = 1; counter <= 2; ++counter)
    {
        const Bytes ping = {'p', 'i', 'n', 'g', static_cast<uint8_t>(counter)};
        client.send(MediaDatagram::kOpKeepalive, counter, ping);
        MediaDatagram::InnerHeader header;
        Bytes body;
        ASSERT_TRUE(client.receive(header, body));
        EXPECT_EQ(MediaDatagram::kOpKeepaliveResponse, header.op);
        EXPECT_EQ(client.sessionId(), header.sessionId);
        EXPECT_EQ(counter, header.counter);
        EXPECT_EQ(ping, body);
    }
    EXPECT_EQ(1u, framesOn(*a, 17).size());
}

TEST_P(UdpMediaPath, MediaFlowsBothWaysOnceTheClientConfirms)
{
    ASSERT_NO_FATAL_FAILURE(aOnUdpBesideB());
    RefPtr<MediaLink> a = _a, b = _b;
    const uint16_t token = _token;
    MediaClient& client = _client;

    // The TLS sender's frame reaches the UDP client as op 0, byte for byte,
    // and nothing goes over its link.
    const Bytes fromB = streamMessage(token, "voice from b");
    forwardFromLink(*b, fromB);
    MediaDatagram::InnerHeader header;
    Bytes body;
    ASSERT_TRUE(client.receive(header, body));
    EXPECT_EQ(MediaDatagram::kOpMedia, header.op);
    EXPECT_EQ(client.sessionId(), header.sessionId);
    EXPECT_EQ(fromB, body);
    EXPECT_TRUE(framesOn(*a, 9).empty());

    // The UDP client's frame reaches the TLS client as it was sent.
    const Bytes fromA = streamMessage(token, "voice from a", 0x0A0B0C0D);
    client.send(MediaDatagram::kOpMedia, ++_clientCounter, fromA);
    ASSERT_TRUE(eventuallyFrames(*b, 9, 1));
    EXPECT_EQ(fromA, framesOn(*b, 9).front());
}

TEST_P(UdpMediaPath, ReplaysUnknownSessionsAndForgedFramesGoNowhere)
{
    ASSERT_NO_FATAL_FAILURE(aOnUdpBesideB());
    RefPtr<MediaLink> a = _a, b = _b;
    const uint16_t token = _token;
    MediaClient& client = _client;

    const uint32_t counter = ++_clientCounter;
    client.send(MediaDatagram::kOpMedia, counter, streamMessage(token, "first"));
    ASSERT_TRUE(eventuallyFrames(*b, 9, 1));

    client.send(MediaDatagram::kOpMedia, counter, streamMessage(token, "replayed"));
    client.send(MediaDatagram::kOpMedia, counter - 1, streamMessage(token, "late"));
    client.send(MediaDatagram::kOpMedia, ++_clientCounter, streamMessage(token, "unknown"), client.sessionId() ^ 1);
    // A registerStream frame through the media path would reach b as a
    // control message.
    client.send(MediaDatagram::kOpMedia, ++_clientCounter, WireBytes::wireFrame(1, 0, Bytes{0, 1, 2}));
    client.send(MediaDatagram::kOpMedia, ++_clientCounter, WireBytes::wireFrame(9, 0, Bytes{0x00, 0x01}, 1, 0, 900));
    // Datagrams are handled in order: once the marker is through, the rest was seen.
    const Bytes marker = streamMessage(token, "marker");
    client.send(MediaDatagram::kOpMedia, ++_clientCounter, marker);
    ASSERT_TRUE(eventuallyFrames(*b, 9, 2));
    const std::vector<Bytes> frames = framesOn(*b, 9);
    EXPECT_EQ(2u, frames.size());
    EXPECT_EQ(marker, frames.back());
    EXPECT_TRUE(framesOn(*b, 1).empty());
}

// Anyone can send datagrams the server can open but not use; the lines
// they cause stay within one budget, whoever sends them.
TEST_P(UdpMediaPath, FloodsOfUnusableDatagramsStayWithinTheirBudget)
{
    ASSERT_NO_FATAL_FAILURE(aOnUdpBesideB());
    const struct
    {
        const char* name;
        bool otherSession;
        uint8_t version;
        const char* line;
    } floods[] = {
        {"UnknownSession", true, MediaDatagram::kVersion, "not found"},
        {"UnsupportedVersion", false, MediaDatagram::kVersion + 1, "unsupported version"},
    };
    for (const auto& flood : floods)
    {
        SCOPED_TRACE(flood.name);
        RecordingLogger log;
        constexpr int kDatagrams = 200;
        for (int i = 0; i < kDatagrams; ++i)
            _client.send(MediaDatagram::kOpMedia, ++_clientCounter, streamMessage(_token, "flood"),
                         flood.otherSession ? _client.sessionId() ^ 1 : 0, flood.version);
        // Datagrams are handled in order: once the marker is through, the
        // flood was seen.
        const size_t before = framesOn(*_b, 9).size();
        _client.send(MediaDatagram::kOpMedia, ++_clientCounter, streamMessage(_token, "marker"));
        ASSERT_TRUE(eventuallyFrames(*_b, 9, before + 1));

        int caused = 0;
        int suppressions = 0;
        size_t bytes = 0;
        for (const std::string& line : log.lines())
        {
            const bool suppression = line.find("suppressing the rest") != std::string::npos;
            caused += !suppression && line[0] == 'W' && line.find(flood.line) != std::string::npos ? 1 : 0;
            suppressions += suppression ? 1 : 0;
            bytes += line.size() + 1;
        }
        // Earlier tests of this process may have used some of the budget.
        EXPECT_GE(static_cast<int>(LogBudget::kLinesPerWindow), caused);
        EXPECT_EQ(1, suppressions);
        EXPECT_LT(bytes, 4096u);
    }
}

// A client that holds the run's key can send datagrams that open but cannot
// be delivered, as fast as it likes. None of them may take a place in the
// main queue, where they would crowd out everyone's media; and a client's
// invalid ops write a budget of lines, not one each.
TEST_P(UdpMediaPath, UndeliverableDatagramsNeverReachTheMainQueue)
{
    ASSERT_NO_FATAL_FAILURE(aOnUdpBesideB());
    const uint32_t used = _clientCounter;
    const struct
    {
        const char* name;
        uint8_t op;
        bool otherSession;
        // Counters: fresh ones, or the one taken last, again.
        bool replayed;
    } floods[] = {
        {"RandomSessions", MediaDatagram::kOpMedia, true, false},
        {"ReplayedCounter", MediaDatagram::kOpMedia, false, true},
        {"InvalidOp", 5, false, false},
    };
    constexpr int kDatagrams = 200;
    RecordingLogger log;
    // The keepalive's task may still be ending when its answer arrives: it
    // is counted once a later task has run.
    onMain([]() {});
    TaskExecutor::CountSlotStats before;
    ASSERT_TRUE(_server->h.mainQueue.getCountSlotStats(0, before));
    for (const auto& flood : floods)
    {
        for (int i = 0; i < kDatagrams; ++i)
        {
            const uint32_t counter = flood.replayed ? used : ++_clientCounter;
            _client.send(flood.op, counter, streamMessage(_token, flood.name),
                         flood.otherSession ? _client.sessionId() ^ (static_cast<uint64_t>(i + 1) << 8) : 0);
        }
    }
    // Datagrams are handled in order: once the marker is through, the floods
    // were seen.
    _client.send(MediaDatagram::kOpMedia, ++_clientCounter, streamMessage(_token, "marker"));
    ASSERT_TRUE(eventuallyFrames(*_b, 9, 1));
    EXPECT_EQ(1u, framesOn(*_b, 9).size());
    TaskExecutor::CountSlotStats after;
    ASSERT_TRUE(_server->h.mainQueue.getCountSlotStats(0, after));
    EXPECT_EQ(1u, after.count - before.count); // the marker's

    int invalidOps = 0;
    int suppressions = 0;
    for (const std::string& line : log.lines())
    {
        invalidOps += line.find("invalid op 5 from ci=") != std::string::npos ? 1 : 0;
        suppressions += line.find("datagrams of an invalid op") != std::string::npos &&
                                line.find("suppressing the rest") != std::string::npos
                            ? 1
                            : 0;
    }
    EXPECT_GE(static_cast<int>(LogBudget::kLinesPerWindow), invalidOps);
    EXPECT_LT(0, invalidOps);
    EXPECT_EQ(1, suppressions);
}

// A dry buffer pool while a client floods: its line stays within one budget,
// however many datagrams find the pool dry.
TEST_P(UdpMediaPath, DryPoolUnderAFloodWritesItsLineWithinABudget)
{
    ASSERT_NO_FATAL_FAILURE(aOnUdpBesideB());
    BufferPool& pool = _server->h.bufferPool;
    PoolStats before;
    pool.getStats(before);
    RecordingLogger log;
    pool.setMaxActive(1);
    ReferencedBuffer* held = pool.allocate(nullptr, 1);
    constexpr int kDatagrams = 200;
    for (int i = 0; i < kDatagrams; ++i)
        _client.send(MediaDatagram::kOpMedia, ++_clientCounter, streamMessage(_token, "flood"));
    // Far more datagrams than the budget's lines found the pool dry before it
    // fills again (the kernel may drop some of the flood).
    const bool flooded = eventually(
        [&]
        {
            PoolStats now;
            pool.getStats(now);
            return now.denied >= before.denied + kDatagrams / 4;
        });
    pool.setMaxActive(0);
    if (held != nullptr)
        held->release();
    ASSERT_TRUE(flooded);

    int caused = 0;
    int suppressions = 0;
    for (const std::string& line : log.lines())
    {
        caused += line.find("failed to allocate a refbuf") != std::string::npos ? 1 : 0;
        suppressions += line.find("suppressing the rest") != std::string::npos ? 1 : 0;
    }
    // One budget for the process: an earlier case may have used it. Other
    // lines (a slow task on a busy machine) may come meanwhile and are not
    // counted.
    EXPECT_GE(static_cast<int>(LogBudget::kLinesPerWindow), caused);
    EXPECT_GE(1, suppressions);
}

TEST_P(UdpMediaPath, NotAcceptedBringsMediaBackToTheLink)
{
    ASSERT_NO_FATAL_FAILURE(aOnUdpBesideB());
    RefPtr<MediaLink> a = _a, b = _b;
    const uint16_t token = _token;
    MediaClient& client = _client;

    clientSays(*a, 18);
    const Bytes fromB = streamMessage(token, "after 18");
    forwardFromLink(*b, fromB);
    ASSERT_EQ(1u, framesOn(*a, 9).size());
    EXPECT_EQ(fromB, framesOn(*a, 9).front());
    // Loopback delivers within the loop's send.
    ASSERT_TRUE(allSent());
    EXPECT_TRUE(client.nothingWaiting());
}

TEST_P(UdpMediaPath, SocketErrorMovesClientsBackAndOffersUdpAgain)
{
    ASSERT_NO_FATAL_FAILURE(aOnUdpBesideB());
    RefPtr<MediaLink> a = _a, b = _b;
    const uint16_t token = _token;
    MediaClient& client = _client;
    const uint64_t session = client.sessionId();
    offerTo(*b);
    onMain(
        [&]()
        {
            a->sent.clear();
            b->sent.clear();
        });

    onMain([&]() { _server->media.recoverFromSocketError(); });

    // Only the client that was on UDP is told to fall back; both capable
    // links get the offer again, with their sessions and counters kept.
    EXPECT_EQ(1u, framesOn(*a, 18).size());
    EXPECT_TRUE(framesOn(*b, 18).empty());
    ASSERT_EQ(1u, framesOn(*a, 16).size());
    ASSERT_EQ(1u, framesOn(*b, 16).size());
    const std::vector<Bytes> offers = framesOn(*a, 16);
    const json reoffer = json::parse(offers.front().begin() + 10, offers.front().end());
    EXPECT_EQ(session, reoffer.at("sessionId").get<uint64_t>());
    EXPECT_EQ(_clientCounter, reoffer.at("lastCtr").get<uint32_t>());
    EXPECT_TRUE(_server->media.isSocketOpen());

    // Media goes over the link until the client confirms again.
    forwardFromLink(*b, streamMessage(token, "while suspended"));
    EXPECT_EQ(1u, framesOn(*a, 9).size());

    clientSays(*a, 17);
    client.send(MediaDatagram::kOpKeepalive, ++_clientCounter, Bytes{'k'});
    MediaDatagram::InnerHeader header;
    Bytes body;
    ASSERT_TRUE(client.receive(header, body));
    EXPECT_EQ(1u, framesOn(*a, 17).size()); // confirmed anew over the link
    const Bytes fromB = streamMessage(token, "on udp again");
    forwardFromLink(*b, fromB);
    ASSERT_TRUE(client.receive(header, body));
    EXPECT_EQ(fromB, body);
}

// A reopened socket reads on another loop, and its datagrams leave from that
// loop too: the loop of the first socket may be stuck without holding the
// media up.
TEST_P(UdpMediaPath, AfterAReopenTheSocketsNewLoopSends)
{
    // The first socket took loop 0, the least loaded; the reopened one takes 1.
    useServer(false, 2);
    onMain([&]() { _server->media.recoverFromSocketError(); });
    ASSERT_TRUE(_server->media.isSocketOpen());

    // Shared with the loop's callback, which may outlive a failed case.
    struct Gate
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    };
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    const timeval now = {0, 0};
    ASSERT_EQ(0, event_base_once(
                     _server->h.eventBases.baseAt(0), -1, EV_TIMEOUT,
                     [](int, short, void* held)
                     {
                         const std::unique_ptr<std::shared_ptr<Gate>> gate(static_cast<std::shared_ptr<Gate>*>(held));
                         (*gate)->entered.store(true);
                         // Bounded, should the case end without opening it.
                         for (int i = 0; i < 6000 && !(*gate)->open.load(); ++i)
                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     },
                     new std::shared_ptr<Gate>(gate), &now));
    ASSERT_TRUE(eventually([&]() { return gate->entered.load(); }));

    RefPtr<MediaLink> a = link();
    MediaClient client;
    const bool offered = takeOffer(client, offerTo(*a));
    bool answered = false;
    if (offered)
    {
        client.send(MediaDatagram::kOpKeepalive, 1, Bytes{'k'});
        MediaDatagram::InnerHeader header;
        Bytes body;
        answered = client.receive(header, body) && header.op == MediaDatagram::kOpKeepaliveResponse;
    }
    gate->open.store(true);
    EXPECT_TRUE(offered);
    EXPECT_TRUE(answered);
    ASSERT_TRUE(allSent());
}

// A loop seals and sends the datagrams, in batches, apart from the thread
// that numbers them: each client's still arrive in the order of its counter,
// one counter each, media and keepalive answers alike, so that its replay
// check drops none.
TEST_P(UdpMediaPath, EveryClientsDatagramsArriveInCounterOrder)
{
    constexpr int kLoops = 4;
    constexpr int kClients = 3;
    constexpr int kBursts = 4;
    // Messages fanned out in one task of "cvMainQ": a burst the loops batch.
    constexpr int kBurstMessages = 40;
    useServer(false, kLoops);
    RefPtr<MediaLink> sender = link();
    const uint16_t token = join(*sender);
    std::vector<RefPtr<MediaLink>> links;
    std::vector<std::unique_ptr<MediaClient>> clients;
    std::vector<uint32_t> counters(kClients, 0);
    for (int c = 0; c < kClients; ++c)
    {
        links.push_back(link());
        ASSERT_EQ(token, join(*links.back()));
        clients.emplace_back(new MediaClient());
        ASSERT_TRUE(takeOffer(*clients.back(), offerTo(*links.back())));
        clientSays(*links.back(), 17);
    }
    std::vector<uint32_t> lastCounter(kClients, 0);
    for (int c = 0; c < kClients; ++c)
    {
        clients[c]->send(MediaDatagram::kOpKeepalive, ++counters[c], Bytes{'k'});
        MediaDatagram::InnerHeader header;
        Bytes body;
        ASSERT_TRUE(clients[c]->receive(header, body));
        lastCounter[c] = header.counter;
    }

    std::vector<uint32_t> lastMessage(kClients, 0);
    uint32_t message = 0;
    for (int burst = 0; burst < kBursts; ++burst)
    {
        // A keepalive of each client is answered somewhere among the burst.
        for (int c = 0; c < kClients; ++c)
            clients[c]->send(MediaDatagram::kOpKeepalive, ++counters[c], Bytes{'k', static_cast<uint8_t>(burst)});
        onMain(
            [&]()
            {
                for (int m = 0; m < kBurstMessages; ++m)
                {
                    Bytes host = streamMessage(token, "burst", ++message);
                    ProtocolUtils::swapHeaderByteOrder(host.data());
                    ReferencedBuffer* frame = _server->h.bufferPool.allocate(host.data(), host.size());
                    _server->h.forward(ForwardingSource::link, sender->getId(), frame);
                    frame->release();
                }
            });
        for (int c = 0; c < kClients; ++c)
        {
            int media = 0, answers = 0;
            MediaDatagram::InnerHeader header;
            Bytes body;
            while ((media < kBurstMessages || answers < 1) && clients[c]->receive(header, body))
            {
                EXPECT_EQ(lastCounter[c] + 1, header.counter) << "client " << c << " burst " << burst;
                lastCounter[c] = header.counter;
                if (header.op == MediaDatagram::kOpKeepaliveResponse)
                {
                    ++answers;
                    continue;
                }
                ASSERT_EQ(MediaDatagram::kOpMedia, header.op);
                ASSERT_GE(body.size(), 8u);
                const uint32_t value =
                    uint32_t(body[4]) << 24 | uint32_t(body[5]) << 16 | uint32_t(body[6]) << 8 | uint32_t(body[7]);
                EXPECT_LT(lastMessage[c], value) << "client " << c;
                lastMessage[c] = value;
                ++media;
            }
            EXPECT_EQ(1, answers) << "client " << c << " burst " << burst;
            EXPECT_EQ(kBurstMessages, media) << "client " << c << " burst " << burst;
        }
    }
    ASSERT_TRUE(allSent());
    for (int c = 0; c < kClients; ++c)
        EXPECT_TRUE(clients[c]->nothingWaiting()) << "client " << c;
}

const CryptoCase kCryptoCases[] = {
    {"Aes256FullIv", 1},
    {"Aes256IdxIv", 2},
    {"ChaCha20FullIv", 3},
    {"ChaCha20IdxIv", 4},
};

INSTANTIATE_TEST_SUITE_P(CryptoTypes, UdpMediaPath, ::testing::ValuesIn(kCryptoCases),
                         [](const ::testing::TestParamInfo<CryptoCase>& info) { return info.param.name; });

} // namespace
