#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "server/CorvanePosting.h"
#include "server/CorvaneTestAccess.h"
#include "server/wire/InboundMessage.h"
#include "shared/RecordingLogger.h"
#include "shared/ReferencedBuffer.h"

namespace
{

std::atomic<int> messagesDeleted{0};

// A parsed message whose deletion is counted.
class CountedMessage : public ProtocolUtils::InboundMessage
{
  public:
    CountedMessage() : InboundMessage(nullptr) {}
    ~CountedMessage() override { ++messagesDeleted; }
};

// What an entry point was handed, so that a test can see it released.
struct Carried
{
    BufferPool pool;
    RefPtr<ReferencedBuffer> frame;
    std::shared_ptr<RequestGauge> requests = std::make_shared<RequestGauge>();
    int socketPeer = -1;

    Carried()
    {
        const unsigned char bytes[12] = {1, 0, 0, 9, 0, 0, 0, 0, 0, 2, 0, 1};
        frame = RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes, sizeof(bytes)));
    }
    ~Carried()
    {
        if (socketPeer >= 0)
            close(socketPeer);
    }
    // A reference for the entry point to take over.
    ReferencedBuffer* handOver()
    {
        frame->addRef();
        return frame.get();
    }
    // One end of a socket pair for the entry point; the other stays here.
    int socketForEntryPoint()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            return -1;
        socketPeer = ends[1];
        fcntl(socketPeer, F_SETFL, O_NONBLOCK);
        return ends[0];
    }
    bool socketClosedByEntryPoint() const
    {
        char byte;
        return read(socketPeer, &byte, 1) == 0;
    }
};

struct RefusalCase
{
    const char* entryPoint;
    std::function<bool(Corvane&, Carried&)> call;
    bool result;
    bool fatalLine;
};

const std::vector<RefusalCase>& refusalCases()
{
    static const std::vector<RefusalCase> cases = {
        {"onRegisterStream",
         [](Corvane& s, Carried& c) { return s.onRegisterStream(1, 2, RegisterStreamRequest(), c.requests->take()); },
         false, true},
        {"onUnregisterStream", [](Corvane& s, Carried& c) { return s.onUnregisterStream(1, 2, 3, c.requests->take()); },
         false, true},
        {"onRoundtrip", [](Corvane& s, Carried& c) { return s.onRoundtrip(1, 2, 3, 4, c.requests->take()); }, false,
         true},
        {"onRoundtripResponse", [](Corvane& s, Carried&) { return s.onRoundtripResponse(1, 2, 3); }, false, true},
        {"onForwardStreamMessage",
         [](Corvane& s, Carried& c)
         { return s.onForwardStreamMessage(ForwardingSource::link, 1, c.handOver(), false, false, 0); },
         true, false},
        {"onRequestSendToWebSocket",
         [](Corvane& s, Carried& c)
         {
             s.onRequestSendToWebSocket(1, c.frame.get());
             return true;
         },
         true, true},
        {"onPeerHello",
         [](Corvane& s, Carried&)
         {
             s.onPeerHello(1, 2, "node-a", "A", "d", 0);
             return true;
         },
         true, false},
        {"onPeerHelloResponse",
         [](Corvane& s, Carried&)
         {
             s.onPeerHelloResponse(1, 0, "node-a", "A", "d", 0);
             return true;
         },
         true, true},
        {"onPeerSubscriptionRequest",
         [](Corvane& s, Carried&)
         {
             s.onPeerSubscriptionRequest(1, new CountedMessage(), RequestTicket());
             return true;
         },
         true, true},
        {"onPeerBlockStreamsRequest",
         [](Corvane& s, Carried&)
         {
             s.onPeerBlockStreamsRequest(1, new CountedMessage(), RequestTicket());
             return true;
         },
         true, true},
        {"onPeerLoopDetectionCheck",
         [](Corvane& s, Carried&) { return s.onPeerLoopDetectionCheck(1, new CountedMessage(), RequestTicket()); },
         true, true},
        {"onConnectionClosed",
         [](Corvane& s, Carried&)
         {
             s.onConnectionClosed(1);
             return true;
         },
         true, true},
        {"onInboundPeerConnectionLost",
         [](Corvane& s, Carried&)
         {
             s.onInboundPeerConnectionLost(1);
             return true;
         },
         true, true},
        {"onLoopDetected",
         [](Corvane& s, Carried&)
         {
             s.onLoopDetected(1);
             return true;
         },
         true, true},
        {"performHousekeeping",
         [](Corvane& s, Carried&)
         {
             s.performHousekeeping();
             return true;
         },
         true, true},
        {"showStats",
         [](Corvane& s, Carried&)
         {
             s.showStats();
             return true;
         },
         true, true},
        {"applyLoadedPeeringConfiguration",
         [](Corvane& s, Carried&)
         {
             s.applyLoadedPeeringConfiguration(ConfigurationObjects::PeeringConfiguration());
             return true;
         },
         true, true},
        {"timerCallback",
         [](Corvane& s, Carried&)
         {
             s.timerCallback();
             return true;
         },
         true, false},
        {"processIncomingConnection",
         [](Corvane& s, Carried& c)
         {
             s.processIncomingConnection(c.socketForEntryPoint());
             return c.socketClosedByEntryPoint();
         },
         true, false},
    };
    return cases;
}

void expectEveryPostRefused(Corvane& server)
{
    RecordingLogger log;
    for (const RefusalCase& c : refusalCases())
    {
        SCOPED_TRACE(c.entryPoint);
        log.clear();
        Carried carried;
        const int deletedBefore = messagesDeleted.load();
        EXPECT_EQ(c.result, c.call(server, carried));
        const std::string line = std::string("TaskExecutor enqueue failure for ") + c.entryPoint + "()";
        EXPECT_EQ(c.fatalLine ? 1 : 0, log.count('F', line));
        // Nothing the entry point was handed outlives the refusal.
        EXPECT_EQ(1, carried.frame->getRefCount());
        // A refused request no longer counts against its link.
        EXPECT_EQ(0u, carried.requests->inFlight());
        EXPECT_LE(messagesDeleted.load() - deletedBefore, 1);
    }
    EXPECT_EQ(0u, server.getMainQueue().queuedTaskCount());
}

class EntryPoints : public ::testing::Test
{
  protected:
    EntryPoints() : _server(configuration()) {}
    ~EntryPoints() override { _server.stop(); }

    static ConfigurationObjects::CorvaneServer configuration()
    {
        ConfigurationObjects::CorvaneServer c = testServerConfiguration();
        return c;
    }

    // Holds "cvMainQ"'s worker inside a task until release.
    void blockMainQueue() { blockMainQueueOf(_server); }
    void blockMainQueueOf(Corvane& server)
    {
        std::shared_future<void> gate = _gate.get_future().share();
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        ASSERT_TRUE(server.getMainQueue().submit("blocker",
                                                 [gate, entered]()
                                                 {
                                                     entered->set_value();
                                                     gate.wait_for(std::chrono::seconds(60));
                                                 }));
        ASSERT_EQ(std::future_status::ready, inside.wait_for(std::chrono::seconds(30)));
    }
    void releaseMainQueue() { _gate.set_value(); }

    Corvane _server;
    std::promise<void> _gate;
};

TEST_F(EntryPoints, EveryPostIsRefusedBeforeStartAndAfterStop)
{
    expectEveryPostRefused(_server);
    ASSERT_TRUE(_server.start());
    _server.stop();
    expectEveryPostRefused(_server);
}

TEST_F(EntryPoints, FullQueueDropsMediaButKeepsLinkRequests)
{
    ASSERT_TRUE(_server.start());
    TaskExecutor& queue = _server.getMainQueue();
    blockMainQueue();
    int filled = 0;
    while (filled < 4096 && queue.submit(
                                "filler", []() {}, TaskExecutor::kBounded))
        ++filled;
    ASSERT_LT(filled, 4096);

    RecordingLogger log;
    Carried carried;
    const uint64_t failuresBefore = queue.getStatistics().normalPriorityQueueFailures;
    EXPECT_TRUE(_server.onForwardStreamMessage(ForwardingSource::link, 1, carried.handOver(), false, false, 0));
    EXPECT_EQ(1, carried.frame->getRefCount());
    EXPECT_EQ(failuresBefore + 1, queue.getStatistics().normalPriorityQueueFailures);

    const size_t queuedBefore = queue.queuedTaskCount();
    _server.onConnectionClosed(7);
    EXPECT_TRUE(_server.onRegisterStream(7, 1, RegisterStreamRequest(), RequestTicket()));
    EXPECT_GE(queue.queuedTaskCount(), queuedBefore + 2);
    EXPECT_EQ(failuresBefore + 1, queue.getStatistics().normalPriorityQueueFailures);
    EXPECT_FALSE(log.mentions("TaskExecutor enqueue failure"));
    releaseMainQueue();
}

TEST_F(EntryPoints, UnregistrationNeverOvertakesItsRegistration)
{
    ASSERT_TRUE(_server.start());
    TaskExecutor& queue = _server.getMainQueue();
    blockMainQueue();
    ASSERT_TRUE(_server.onRegisterStream(7, 1, RegisterStreamRequest(), RequestTicket()));
    ASSERT_TRUE(_server.onUnregisterStream(7, 2, 99, RequestTicket()));
    // A normal-queue task posted after both: it runs before the
    // low-priority queue, so it must find neither of the two started.
    std::atomic<int64_t> streamTasksSeen{-1};
    ASSERT_TRUE(queue.submit("probe",
                             [&]()
                             {
                                 TaskExecutor::CountSlotStats stats;
                                 queue.getCountSlotStats(kSlotStreams, stats);
                                 streamTasksSeen = static_cast<int64_t>(stats.count);
                             }));
    releaseMainQueue();
    ASSERT_TRUE(eventually(
        [&]()
        {
            TaskExecutor::CountSlotStats stats;
            queue.getCountSlotStats(kSlotStreams, stats);
            return stats.count == 2 && streamTasksSeen.load() >= 0;
        }));
    EXPECT_EQ(0, streamTasksSeen.load());
}

TEST_F(EntryPoints, PreconditionsPostNothing)
{
    ConfigurationObjects::CorvaneServer c = configuration();
    c.disableLoopDetection = true;
    Corvane server(c);
    ASSERT_TRUE(server.start());
    TaskExecutor& queue = server.getMainQueue();
    blockMainQueueOf(server);
    const size_t queuedBefore = queue.queuedTaskCount();

    // UDP streaming never runs in this server.
    server.sendServerMediaStreamingInfo(3);

    const int deletedBefore = messagesDeleted.load();
    EXPECT_TRUE(server.onPeerLoopDetectionCheck(3, new CountedMessage(), RequestTicket()));
    EXPECT_EQ(deletedBefore + 1, messagesDeleted.load());

    EXPECT_TRUE(server.onApiMessage(3, new CountedMessage()));
    EXPECT_EQ(deletedBefore + 2, messagesDeleted.load());

    // Timer ticks may have joined the normal queue meanwhile, but only those.
    const size_t queuedAfter = queue.queuedTaskCount();
    EXPECT_LE(queuedAfter - queuedBefore, 1u);
    releaseMainQueue();
    server.stop();
}

TEST_F(EntryPoints, CallerThreadAnswers)
{
    EXPECT_EQ(nullptr, _server.allocatePacket(0));
    EXPECT_EQ(nullptr, _server.allocatePacket(2));
    BlobPacket* packet = _server.allocatePacket(1);
    ASSERT_NE(nullptr, packet);
    packet->release();

    const unsigned char bytes[3] = {1, 2, 3};
    // A datagram lands behind room for a stream frame's header and token.
    ReferencedBuffer* buffer = _server.allocatePacketBuffer(0, bytes, sizeof(bytes));
    ASSERT_NE(nullptr, buffer);
    ASSERT_EQ(12u + 3u, buffer->payload().size());
    EXPECT_EQ(0, std::memcmp(bytes, buffer->payload().data() + 12, sizeof(bytes)));
    buffer->release();

    _server.onHealthCheckAccepted();
    _server.onHealthCheckAccepted();
    EXPECT_EQ(2u, _server.getStatistics().healthChecks());

    RecordingLogger log;
    EXPECT_TRUE(_server.onPacketReceiverConnectFailed(0));
    _server.onGroupDiscovered("g", "{}");
    EXPECT_EQ(1, log.count('E', "onPacketReceiverConnectFailed"));
    EXPECT_EQ(1, log.count('E', "TODO: onGroupDiscovered"));
}

TEST_F(EntryPoints, AssetLogLinesWithholdPasswordsAndKeys)
{
    Corvane server(configuration());
    ASSERT_TRUE(server.start());
    RecordingLogger log;
    IDiscoveryListener& discovery = server;
    discovery.onAssetDiscovered("A1", R"({"cryptoPassword":"pw1","corvaneCluster":{"certificateKey":"key1"}})");
    server.getMainQueue().submitAndWait("flush", []() {});
    server.stop();
    EXPECT_TRUE(log.mentions("TODO: onAssetDiscovered A1=["));
    EXPECT_FALSE(log.mentions("pw1"));
    EXPECT_FALSE(log.mentions("key1"));
}

TEST_F(EntryPoints, TheServerServesThroughTheInterfacesOfItsBases)
{
    IPacketReceiver& receiver = _server;
    IPooledPacket::IAllocator& allocator = _server;
    IExternalHealthCheckNotifications& healthChecks = _server;
    IDiscoveryListener& discovery = _server;

    // A datagram's buffer comes from the server, and the server takes over
    // the one reference it is handed back with.
    const uint8_t bytes[2] = {7, 8};
    ReferencedBuffer* datagram = receiver.allocatePacketBuffer(5, bytes, sizeof(bytes));
    ASSERT_NE(nullptr, datagram);
    datagram->addRef();
    EXPECT_TRUE(receiver.onPacketReceived(5, datagram));
    EXPECT_EQ(1, datagram->getRefCount());
    datagram->release();

    IPooledPacket* packet = allocator.allocatePacket(1);
    ASSERT_NE(nullptr, packet);
    packet->release();
    EXPECT_EQ(nullptr, allocator.allocatePacket(2));

    healthChecks.onHealthCheckAccepted();
    EXPECT_EQ(1u, _server.getStatistics().healthChecks());

    // Missing texts are empty ones; before start the post is refused.
    RecordingLogger log;
    discovery.onGroupDiscovered(nullptr, nullptr);
    discovery.onAssetDiscovered(nullptr, nullptr);
    EXPECT_EQ(1, log.count('E', "TODO: onGroupDiscovered"));
    EXPECT_EQ(1, log.count('F', "TaskExecutor enqueue failure for onAssetDiscovered()"));
}

TEST(DiscoveryLogLines, WithholdSecrets)
{
    EXPECT_EQ(R"({"a":{"cryptoPassword":""},"b":[{"cryptoPassword":""}],"id":"x"})",
              Redaction::withholdJsonKey(R"({"id":"x","a":{"cryptoPassword":"s3cret"},"b":[{"cryptoPassword":"p"}]})",
                                         "cryptoPassword"));
    EXPECT_EQ("", Redaction::withholdJsonKey("comsec_key=abc not json", "comsec_key"));
}

} // namespace
