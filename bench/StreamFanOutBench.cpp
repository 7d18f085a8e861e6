// The stream message hot path on "cvMainQ": one received frame handed to
// every other client of its stream. Links here only take the buffer, so the
// figures are the server's own cost per message.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/server/StreamsHarness.h"
#include "BenchFrames.h"
#include "server/IEventBaseSource.h"
#include "server/links/Connection.h"
#include "server/peers/PeerLinks.h"
#include "server/wire/InboundMessage.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"

namespace
{

// Typical voice frame: 20 ms of compressed audio plus the stream token.
constexpr size_t kMediaBytes = 160;

class SinkLink : public Connection
{
  public:
    SinkLink(uint64_t id, IConnectionOwner* owner) : Connection(nullptr, id, -1, owner, nullptr) {}
    void enqueue(ReferencedBuffer* frame) override { benchmark::DoNotOptimize(frame->payload().data()); }
};

void BM_FanOutToClients(benchmark::State& state)
{
    const int receivers = static_cast<int>(state.range(0));
    StreamsHarness server;
    server.configuration.disableMessageSigning = true;
    server.streams.prepare();

    std::vector<RefPtr<SinkLink>> links;
    RegisterStreamRequest request;
    request.leafId = "leaf";
    request.streamId = "bench";
    for (int i = 0; i <= receivers; ++i)
    {
        links.push_back(RefPtr<SinkLink>::adopt(new SinkLink(static_cast<uint64_t>(i + 1), &server.owner)));
        server.add(links.back().get());
        server.streams.registerStream(links.back()->getId(), 0, request);
    }
    const uint16_t token = server.streams.registry().findToken("BENCH");

    const std::vector<unsigned char> frame = hostStreamFrame(token, kMediaBytes);

    BufferPool* pool = &server.bufferPool;
    for (auto _ : state)
    {
        ReferencedBuffer* buffer = pool->allocate(frame.data(), frame.size());
        server.forward(ForwardingSource::link, 1, buffer);
        buffer->release();
    }
    state.SetItemsProcessed(state.iterations() * receivers);
    state.counters["copies/msg"] = receivers;
}
BENCHMARK(BM_FanOutToClients)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

// One client sends; every subscribed peer gets its own copy with its token.
void BM_FanOutToPeers(benchmark::State& state)
{
    const int peers = static_cast<int>(state.range(0));
    StreamsHarness server;
    server.configuration.disableMessageSigning = true;
    server.streams.prepare();
    RefPtr<SinkLink> sender = RefPtr<SinkLink>::adopt(new SinkLink(1, &server.owner));
    server.add(sender.get());
    const uint16_t token =
        server.streams.registry().addStreamParticipant("BENCH", false, sender.get(), "", 0, "", 0, 0, "", {}, 0);
    std::vector<RefPtr<SinkLink>> links;
    for (int i = 0; i < peers; ++i)
    {
        links.push_back(RefPtr<SinkLink>::adopt(new SinkLink(static_cast<uint64_t>(i + 2), &server.owner)));
        links.back()->setType(ctPeerInbound);
        links.back()->setFarEndId("PEER-" + std::to_string(i));
        links.back()->start();
        server.streams.registry().findRoute(token)->peers.push_back(
            PeerRouteEntry{RefPtr<IConnection>(links.back().get()), static_cast<uint16_t>(100 + i)});
    }
    const std::vector<unsigned char> frame = hostStreamFrame(token, kMediaBytes);
    BufferPool* pool = &server.bufferPool;
    for (auto _ : state)
    {
        ReferencedBuffer* buffer = pool->allocate(frame.data(), frame.size());
        server.forward(ForwardingSource::link, 1, buffer);
        buffer->release();
    }
    state.SetItemsProcessed(state.iterations() * peers);
    state.counters["copies/msg"] = peers;
}
BENCHMARK(BM_FanOutToPeers)->Arg(1)->Arg(4)->Arg(16);

class NoLinkFactory : public IPeerLinkFactory
{
  public:
    RefPtr<IConnection> createOutboundPeerLink(ConfigurationObjects::CorvanePeer&) override { return nullptr; }
};

class NoEventBases : public IEventBaseSource
{
  public:
    event_base* getLeastLoadedEventBase() override { return nullptr; }
};

// count groups: the key prefix followed by i * keyStep, token firstToken + i.
nlohmann::json numberedGroups(const char* prefix, int keyStep, int firstToken, int count)
{
    nlohmann::json groups = nlohmann::json::array();
    for (int i = 0; i < count; ++i)
        groups.push_back({{"key", prefix + std::to_string(i * keyStep)}, {"token", firstToken + i}});
    return groups;
}

// A peer's subscription or unsubscription frame naming groups, as its link
// hands it over: host-order header, JSON body.
RefPtr<ReferencedBuffer> groupsFrame(BufferPool& pool, MessageType type, const nlohmann::json& groups)
{
    const std::string text = nlohmann::json({{"groups", groups}}).dump();
    std::vector<unsigned char> bytes(ProtocolUtils::kFrameHeaderSize);
    ProtocolUtils::FrameHeader header;
    header.version = ProtocolUtils::kProtocolVersion;
    header.opcode = static_cast<uint16_t>(type);
    header.payloadLength = static_cast<uint16_t>(text.size());
    ProtocolUtils::writeHostHeader(bytes.data(), header);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size()));
}

// A linked peer subscribes 64 streams of a registry holding 10,000, then
// withdraws them: one subscription and one unsubscription per iteration.
void BM_PeerSubscription64Of10000(benchmark::State& state)
{
    constexpr int kRoutes = 10000;
    constexpr int kGroups = 64;
    StreamsHarness server;
    server.streams.prepare();
    NoLinkFactory factory;
    NoEventBases bases;
    TaskExecutor commands; // never started: the benchmark sets no round-trip thresholds
    PeerLinks peers(
        server.configuration, server.links, server.streams.registry(), server.streams.groupRestrictions(),
        server.streams.domains(), server.statistics, server.reports, server.bufferPool, bases, server.owner, factory,
        commands, []() { return true; }, [](const char*, int, const char*, int) { return true; },
        [](const ConfigurationObjects::PeeringConfiguration&, uint64_t) {});
    RefPtr<SinkLink> client = RefPtr<SinkLink>::adopt(new SinkLink(server.links.nextId(), &server.owner));
    for (int i = 0; i < kRoutes; ++i)
        server.streams.registry().addStreamParticipant("S" + std::to_string(i), false, client.get(), "", 0, "", 0, 0,
                                                       "", {}, 0);
    RefPtr<SinkLink> peer = RefPtr<SinkLink>::adopt(new SinkLink(server.links.nextId(), &server.owner));
    peer->setType(ctPeerInbound);
    peer->setFarEndId("PEER");
    peer->start();
    server.add(peer.get());

    RefPtr<ReferencedBuffer> subscribe =
        groupsFrame(server.bufferPool, MessageType::peerStreamSubscribe, numberedGroups("S", 150, 1000, kGroups));
    RefPtr<ReferencedBuffer> unsubscribe =
        groupsFrame(server.bufferPool, MessageType::peerStreamUnsubscribe, numberedGroups("S", 150, 1000, kGroups));
    for (auto _ : state)
    {
        // Parsed in the task, as the link hands the parsed message over.
        ProtocolUtils::InboundMessage in(subscribe.get());
        in.parse();
        peers.onPeerSubscriptionRequest(peer->getId(), in);
        ProtocolUtils::InboundMessage out(unsubscribe.get());
        out.parse();
        peers.onPeerUnsubscriptionRequest(peer->getId(), out);
    }
    state.counters["groups"] = kGroups;
}
BENCHMARK(BM_PeerSubscription64Of10000)->Unit(benchmark::kMicrosecond);

class PeerHooks : public IStreamRegistryHooks
{
  public:
    PeerLinks* peers = nullptr;
    void removeDuplicatePeerRoutingEntries(const std::string& id, IConnection* kept) override
    {
        if (peers != nullptr)
            peers->removeDuplicatePeerRoutingEntries(id, kept);
    }
    void sendPeerUnsubscriptions(int scope, const std::string& key, uint16_t token, uint64_t removedId) override
    {
        if (peers != nullptr)
            peers->sendPeerUnsubscriptions(scope, key, token, removedId);
    }
};

// A linked peer's subscription frame of 1,000 keys new to a registry that
// already routes 40,000 streams, each with that peer subscribed: the frame's
// work must follow its own keys, not the registry's size. Each iteration
// subscribes the frame's keys and withdraws them again.
void BM_PeerSubscription1000NewOf40000(benchmark::State& state)
{
    constexpr int kRoutes = 40000;
    constexpr int kGroups = 1000;
    StreamsHarness server;
    PeerHooks hooks;
    // Wired to the mesh as the server wires them: the harness's own streams
    // know no peers.
    Streams streams{server.configuration, server.links, server.statistics, server.reports, server.tls,
                    server.bufferPool,    hooks};
    streams.prepare();
    NoLinkFactory factory;
    NoEventBases bases;
    TaskExecutor commands; // never started: the benchmark sets no round-trip thresholds
    PeerLinks peers(
        server.configuration, server.links, streams.registry(), streams.groupRestrictions(), streams.domains(),
        server.statistics, server.reports, server.bufferPool, bases, server.owner, factory, commands,
        []() { return true; }, [](const char*, int, const char*, int) { return true; },
        [](const ConfigurationObjects::PeeringConfiguration&, uint64_t) {});
    RefPtr<SinkLink> client = RefPtr<SinkLink>::adopt(new SinkLink(server.links.nextId(), &server.owner));
    RefPtr<SinkLink> peer = RefPtr<SinkLink>::adopt(new SinkLink(server.links.nextId(), &server.owner));
    peer->setType(ctPeerInbound);
    peer->setFarEndId("PEER");
    peer->start();
    server.add(peer.get());
    for (int i = 0; i < kRoutes; ++i)
    {
        const std::string key = "S" + std::to_string(i);
        streams.registry().addStreamParticipant(key, false, client.get(), "", 0, "", 0, 0, "", {}, 0);
        streams.registry().addStreamParticipant(key, false, peer.get(), "", 0, "", 0, static_cast<uint16_t>(i + 1), "",
                                                {}, 0);
    }
    // Only now: the set-up's own subscriptions are not what is measured.
    hooks.peers = &peers;

    RefPtr<ReferencedBuffer> subscribe =
        groupsFrame(server.bufferPool, MessageType::peerStreamSubscribe, numberedGroups("N", 1, 50000, kGroups));
    RefPtr<ReferencedBuffer> unsubscribe =
        groupsFrame(server.bufferPool, MessageType::peerStreamUnsubscribe, numberedGroups("N", 1, 50000, kGroups));
    for (auto _ : state)
    {
        ProtocolUtils::InboundMessage in(subscribe.get());
        in.parse();
        peers.onPeerSubscriptionRequest(peer->getId(), in);
        if (streams.registry().routeCount() != kRoutes + kGroups)
        {
            state.SkipWithError("the frame's keys were not all subscribed");
            break;
        }
        ProtocolUtils::InboundMessage out(unsubscribe.get());
        out.parse();
        peers.onPeerUnsubscriptionRequest(peer->getId(), out);
    }
    state.counters["groups"] = kGroups;
    state.counters["routes"] = static_cast<double>(streams.registry().routeCount());
}
BENCHMARK(BM_PeerSubscription1000NewOf40000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Registration and fan-out mode lines are not what is measured.
    if (globalLogger != nullptr)
        globalLogger->setLevel(LOG_LEVEL_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
