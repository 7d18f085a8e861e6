// The UDP branch of the stream message hot path: one received frame, routed
// on "cvMainQ" (played by the benchmark's thread), then encrypted and sent
// by the i/o loop as one datagram to every other client of its stream, all
// on UDP media. Each message is timed until the loop has sent its last
// datagram. Datagrams go to one loopback socket that nobody reads; the
// kernel drops them once its buffer is full, after the send.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/server/StreamsHarness.h"
#include "BenchFrames.h"
#include "server/links/Connection.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"
#include "server/media/UdpMedia.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"

namespace
{

// Typical voice frame: 20 ms of compressed audio plus the stream token.
constexpr size_t kMediaBytes = 160;

// A client on UDP media: TLS keying material, the offer taken, confirmed.
class UdpClientLink : public Connection
{
  public:
    // Only the id and owner are real. The other arguments are null or -1, so the link has no
    // descriptor of its own, and the overrides below answer what the media code asks of it.
    UdpClientLink(uint64_t id, IConnectionOwner* owner) : Connection(nullptr, id, -1, owner, nullptr)
    {
        // Every link gets the same 32 bytes, 1 to 32, so runs are repeatable.
        for (size_t i = 0; i < sizeof(_material); ++i)
            _material[i] = static_cast<uint8_t>(i + 1);
    }
    // Takes a frame that did not go out as a datagram. It neither keeps nor releases the
    // reference, so the caller's ownership is unchanged.
    void enqueue(ReferencedBuffer* frame) override { benchmark::DoNotOptimize(frame->payload().data()); }
    const uint8_t* getKeyingMaterial() override { return _material; }
    bool supportsUdpStreaming() override { return true; }
    bool isUdpStreamingAccepted() override { return true; }
    // Has to agree with the benchmarks' configuration, which sets ipFamily to 4 and turns IPv6
    // off.
    int getSocketFamily() override { return AF_INET; }

  private:
    uint8_t _material[32];
};

// Binds a UDP socket to loopback and writes the address it really got to `address`. With port 0
// the kernel picks a free port, which getsockname() reads back. The caller owns the returned
// descriptor and has to close it.
int boundLoopbackUdp(int port, sockaddr_storage& address)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(port));
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // A sockaddr_in fills only the start of the larger sockaddr_storage, so the rest is zeroed
    // first.
    address = {};
    std::memcpy(&address, &local, sizeof(local));
    return fd;
}

// Sets up receivers + 1 clients on one stream, then times forward() from client 1 until no
// datagram is in flight. "cvMainQ" is not started here, because this thread does its work.
void BM_FanOutToUdpClients(benchmark::State& state)
{
    const int cryptoType = static_cast<int>(state.range(0));
    const int receivers = static_cast<int>(state.range(1));
    StreamsHarness server;
    server.configuration.disableMessageSigning = true;
    sockaddr_storage mediaAddress;
    // Finds a free port by binding to port 0 and noting the number. The probe is closed before the
    // media socket starts, since both could not hold the port at once.
    const int probe = boundLoopbackUdp(0, mediaAddress);
    ::close(probe);
    server.configuration.udpStreaming.enabled = true;
    server.configuration.udpStreaming.cryptoType = cryptoType;
    server.configuration.udpStreaming.listenPort = ntohs(reinterpret_cast<sockaddr_in&>(mediaAddress).sin_port);
    server.configuration.udpStreaming.ipv6.enabled = false;
    server.configuration.ipFamily = 4;
    server.streams.prepare();
    UdpMedia media(server.configuration, server.links, server.streams, server.statistics, server.bufferPool,
                   server.mainQueue, server.eventBases);
    server.streams.setUdpFanOut(&media);
    media.prepare();
    // libevent gives an event base its locks only if threading was enabled before the base was
    // created, so this precedes eventBases.start().
    evthread_use_pthreads();
    server.eventBases.start(1);
    media.start();
    if (!media.isSocketOpen())
    {
        state.SkipWithError("no media socket");
        return;
    }

    sockaddr_storage sinkAddress;
    const int sink = boundLoopbackUdp(0, sinkAddress);
    std::vector<RefPtr<UdpClientLink>> links;
    RegisterStreamRequest request;
    request.leafId = "leaf";
    request.streamId = "bench";
    // The loop runs to i <= receivers because the sender is a client too: 10 receivers make 11
    // links with ids 1 to 11, and id 1 sends.
    for (int i = 0; i <= receivers; ++i)
    {
        links.push_back(RefPtr<UdpClientLink>::adopt(new UdpClientLink(static_cast<uint64_t>(i + 1), &server.owner)));
        server.add(links.back().get());
        server.streams.registerStream(links.back()->getId(), 0, request);
        media.sendStreamingInfo(links.back()->getId());
        links.back()->setUdpAddress(sinkAddress);
    }
    // The stream was registered as "bench" but is looked up by its upper-case form.
    const uint16_t token = server.streams.registry().findToken("BENCH");

    const std::vector<unsigned char> frame = hostStreamFrame(token, kMediaBytes);

    const uint64_t copiesBefore = server.statistics.blobsSent();
    BufferPool* pool = &server.bufferPool;
    for (auto _ : state)
    {
        ReferencedBuffer* buffer = pool->allocate(frame.data(), frame.size());
        // The benchmark drops its own reference before the wait, so a send still under way has to
        // hold one itself. The wait covers this message only if its datagrams are already counted
        // as in flight when forward() returns.
        server.forward(ForwardingSource::link, 1, buffer);
        buffer->release();
        while (media.datagramsInFlight() != 0)
            std::this_thread::yield();
    }
    const uint64_t copies = server.statistics.blobsSent() - copiesBefore;
    // Guards against timing the wrong path: 100 iterations with 10 receivers must add exactly 1000
    // to blobsSent, otherwise the result is reported as an error.
    if (copies != static_cast<uint64_t>(state.iterations()) * receivers)
        state.SkipWithError("not every client was served over UDP");
    state.SetItemsProcessed(state.iterations() * receivers);
    state.counters["datagrams/msg"] = receivers;

    // Streams and links stop first, then media, then the loops are joined and their bases freed.
    // media.release() comes after that, when no loop thread is left that could still be using it.
    server.streams.stop();
    for (const RefPtr<IConnection>& link : server.links.removeAll())
        link->stop();
    media.stop();
    server.eventBases.exitAndJoin();
    server.eventBases.freeBases();
    media.release();
    ::close(sink);
}
BENCHMARK(BM_FanOutToUdpClients)
    ->ArgNames({"cryptoType", "receivers"})
    ->Args({1, 10})
    ->Args({1, 100})
    ->Args({2, 100})
    ->Args({3, 10})
    ->Args({3, 100})
    ->Args({4, 100});

// A link that counts the frames the fan-out hands it.
class CountingLink : public UdpClientLink
{
  public:
    using UdpClientLink::UdpClientLink;
    // Relaxed order is enough because the number guards no other data; the benchmark only compares
    // readings taken before and after a run.
    void enqueue(ReferencedBuffer*) override { frames.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<uint64_t> frames{0};
};

// What one client that holds the run's key sends in a flood.
enum class Flood
{
    // The benchmark argument is cast straight to this enum, so the enumerators must stay in step
    // with DenseRange(0, 5) below. This one uses a new session id for each datagram.
    randomSessions,
    // Counters stay below the first one the victim uses.
    victimsSessionStaleCounters,
    // One datagram is sealed once and sent again and again.
    ownSessionReplayed,
    // Like ownMediaToItself, but with op 5 where the other sealed floods use 0.
    ownSessionInvalidOp,
    // Well-formed media with rising counters, for a stream whose only member is the flooder.
    ownMediaToItself,
    // Filler bytes that were never sealed with the key.
    keyless,
};

// The victim's upward media, as a share delivered to its listener, while
// another client floods the media socket at kFloodRate datagrams a second.
// A measurement of the whole path on loopback (socket, its loop, "cvMainQ"
// and its bounded queue), not of one function: run it by hand.
void BM_VictimMediaUnderFlood(benchmark::State& state)
{
    constexpr int kFloodRate = 200000;
    // 5000 datagrams at 5000 a second make the victim send for one second, against a flood 40
    // times as fast.
    constexpr int kVictimRate = 5000;
    constexpr int kVictimDatagrams = 5000;
    const Flood flood = static_cast<Flood>(state.range(0));
    StreamsHarness server;
    server.configuration.disableMessageSigning = true;
    sockaddr_storage mediaAddress;
    const int probe = boundLoopbackUdp(0, mediaAddress);
    ::close(probe);
    server.configuration.udpStreaming.enabled = true;
    server.configuration.udpStreaming.cryptoType = 1;
    server.configuration.udpStreaming.listenPort = ntohs(reinterpret_cast<sockaddr_in&>(mediaAddress).sin_port);
    server.configuration.udpStreaming.ipv6.enabled = false;
    server.configuration.ipFamily = 4;
    server.streams.prepare();
    // Server, victim and flooder all use this key, so what the sealers below produce can be opened
    // by the server. Being static, it can be named in the lambdas without a capture.
    static const uint8_t kKey[MediaCrypto::kKeyBytes] = {1, 2, 3, 4, 5, 6, 7, 8};
    UdpMedia media(server.configuration, server.links, server.streams, server.statistics, server.bufferPool,
                   server.mainQueue, server.eventBases,
                   [](MediaCrypto& crypto, int type) { return crypto.setUpWithKey(type, kKey, nullptr, 0); });
    server.streams.setUdpFanOut(&media);
    media.prepare();
    evthread_use_pthreads();
    server.eventBases.start(2);
    media.start();
    if (!media.isSocketOpen())
    {
        state.SkipWithError("no media socket");
        return;
    }

    // Victim and listener share a talk group; the flooder has one alone.
    RefPtr<UdpClientLink> victim = RefPtr<UdpClientLink>::adopt(new UdpClientLink(1, &server.owner));
    RefPtr<CountingLink> listener = RefPtr<CountingLink>::adopt(new CountingLink(2, &server.owner));
    RefPtr<UdpClientLink> flooder = RefPtr<UdpClientLink>::adopt(new UdpClientLink(3, &server.owner));
    RegisterStreamRequest request;
    request.leafId = "leaf";
    // The cast gives all three list elements one type; without it the list's element type could
    // not be deduced.
    for (UdpClientLink* link : {victim.get(), static_cast<UdpClientLink*>(listener.get()), flooder.get()})
    {
        server.add(link);
        request.streamId = link == flooder.get() ? "alone" : "victim";
        server.streams.registerStream(link->getId(), 0, request);
    }
    // The listener is given no streaming info, so its frames arrive through enqueue(), where
    // CountingLink counts them.
    media.sendStreamingInfo(victim->getId());
    media.sendStreamingInfo(flooder->getId());
    const uint64_t victimSession = media.sessionIdOf(victim->getId());
    const uint64_t flooderSession = media.sessionIdOf(flooder->getId());
    std::vector<unsigned char> victimFrame =
        hostStreamFrame(server.streams.registry().findToken("VICTIM"), kMediaBytes);
    std::vector<unsigned char> floodFrame = hostStreamFrame(server.streams.registry().findToken("ALONE"), kMediaBytes);
    // These frames travel over the socket, so their headers are swapped out of host order once
    // here, before being sealed.
    ProtocolUtils::swapHeaderByteOrder(victimFrame.data());
    ProtocolUtils::swapHeaderByteOrder(floodFrame.data());
    // Here the queue runs on its own thread, unlike in the fan-out benchmark. It starts only after
    // registration, which was done directly on this thread.
    server.mainQueue.start(0);

    // Each sending thread makes its own MediaCrypto, so the two never share one.
    const auto sealer = []()
    {
        std::unique_ptr<MediaCrypto> crypto(new MediaCrypto());
        crypto->setUpWithKey(1, kKey, nullptr, 0);
        return crypto;
    };
    const auto seal = [](MediaCrypto& crypto, uint8_t op, uint64_t session, uint32_t counter,
                         const std::vector<unsigned char>& body, std::vector<uint8_t>& out)
    {
        uint8_t header[MediaDatagram::kInnerHeaderSize];
        MediaDatagram::writeInnerHeader(header, op, session, counter);
        const Crypto::Transformer::Source pieces[] = {{header, sizeof(header)},
                                                      {body.data(), static_cast<uint32_t>(body.size())}};
        // The buffer is first sized for the body plus the largest overhead, then cut to the length
        // encrypt() returns. The encryption runs before the second resize takes effect.
        out.resize(body.size() + MediaDatagram::kSendOverhead);
        out.resize(crypto.encrypt(pieces, 2, out.data()));
    };
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Copied as it stands, because it is already in network byte order.
    to.sin_port = reinterpret_cast<sockaddr_in&>(mediaAddress).sin_port;

    for (auto _ : state)
    {
        sockaddr_storage unused;
        const int victimFd = boundLoopbackUdp(0, unused);
        const int flooderFd = boundLoopbackUdp(0, unused);
        // The victim's counters run ahead of the stale ones the flood uses.
        constexpr uint32_t kVictimFirstCounter = 100000;
        std::atomic<bool> flooding{true};
        std::atomic<uint64_t> floodSent{0};
        // Hides the link of the same name, so the join() below acts on this thread.
        std::thread flooder(
            [&]()
            {
                std::unique_ptr<MediaCrypto> crypto = sealer();
                std::vector<uint8_t> datagram;
                uint64_t random = 0x9E3779B97F4A7C15ull;
                uint32_t counter = 1;
                const auto start = std::chrono::steady_clock::now();
                uint64_t sent = 0;
                while (flooding.load(std::memory_order_relaxed))
                {
                    // A fixed seed and unsigned wrap-around give the same sequence in every run.
                    random = random * 6364136223846793005ull + 1442695040888963407ull;
                    switch (flood)
                    {
                    case Flood::randomSessions:
                        seal(*crypto, 0, MediaDatagram::sessionIdFromRandom(random), ++counter, floodFrame, datagram);
                        break;
                    case Flood::victimsSessionStaleCounters:
                        // The remainder is 0 to 99998, so the counter sent is 1 to 99999, always
                        // under kVictimFirstCounter.
                        seal(*crypto, 0, victimSession, 1 + (++counter % (kVictimFirstCounter - 1)), victimFrame,
                             datagram);
                        break;
                    case Flood::ownSessionReplayed:
                        // The buffer outlives the loop pass, so it is empty only the first time;
                        // later passes resend the same bytes.
                        if (datagram.empty())
                            seal(*crypto, 0, flooderSession, 1, floodFrame, datagram);
                        break;
                    case Flood::ownSessionInvalidOp:
                        seal(*crypto, 5, flooderSession, ++counter, floodFrame, datagram);
                        break;
                    case Flood::ownMediaToItself:
                        seal(*crypto, 0, flooderSession, ++counter, floodFrame, datagram);
                        break;
                    case Flood::keyless:
                        datagram.assign(floodFrame.size() + 32, static_cast<uint8_t>(random >> 32));
                        break;
                    }
                    ::sendto(flooderFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof(to));
                    ++sent;
                    // Paced to the rate: ahead of it, wait.
                    while (flooding.load(std::memory_order_relaxed) &&
                           std::chrono::steady_clock::now() - start <
                               std::chrono::microseconds(sent * 1000000 / kFloodRate))
                        std::this_thread::yield();
                }
                floodSent.store(sent);
            });

        const uint64_t before = listener->frames.load();
        const TaskExecutor::Statistics queueBefore = server.mainQueue.getStatistics();
        std::unique_ptr<MediaCrypto> crypto = sealer();
        std::vector<uint8_t> datagram;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kVictimDatagrams; ++i)
        {
            seal(*crypto, 0, victimSession, kVictimFirstCounter + static_cast<uint32_t>(i), victimFrame, datagram);
            ::sendto(victimFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // Deadlines count from the start, so a late wake-up does not add up: the first is at
            // 200 microseconds, the last at 1 second. The LL matters, as 5000 * 1000000 does not
            // fit a 32-bit int.
            std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000LL / kVictimRate));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The join has to come before floodSent is read, which is stored only as the thread ends,
        // and before the thread's socket is closed.
        flooding.store(false);
        flooder.join();
        // Whatever is still on its way arrives within this.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const TaskExecutor::Statistics queueAfter = server.mainQueue.getStatistics();
        // 4000 new frames at the listener out of 5000 sent give 80.
        state.counters["victimDelivered%"] =
            100.0 * static_cast<double>(listener->frames.load() - before) / kVictimDatagrams;
        state.counters["floodRate"] = static_cast<double>(floodSent.load()) / seconds;
        state.counters["mainQueueRefusals"] =
            static_cast<double>(queueAfter.normalPriorityQueueFailures - queueBefore.normalPriorityQueueFailures);
        state.counters["mainQueueTasks"] = static_cast<double>(queueAfter.ops - queueBefore.ops);
        ::close(victimFd);
        ::close(flooderFd);
    }

    // The queue stops first, so no routing task runs while streams, links and media are taken
    // down.
    server.mainQueue.stop();
    server.streams.stop();
    for (const RefPtr<IConnection>& link : server.links.removeAll())
        link->stop();
    media.stop();
    server.eventBases.exitAndJoin();
    server.eventBases.freeBases();
    media.release();
}
// A second iteration would restart the victim's counters at kVictimFirstCounter on the same
// session, repeating counters already used, so each flood runs once.
BENCHMARK(BM_VictimMediaUnderFlood)
    ->ArgNames({"flood"})
    ->DenseRange(0, 5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// Written out instead of using BENCHMARK_MAIN() so that the log level can be set before anything
// runs.
int main(int argc, char** argv)
{
    // Registration and fan-out mode lines are not what is measured.
    if (globalLogger != nullptr)
        globalLogger->setLevel(LOG_LEVEL_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
