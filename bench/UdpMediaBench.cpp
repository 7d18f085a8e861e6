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

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/server/StreamsHarness.h"
#include "BenchFrames.h"
#include "server/links/Connection.h"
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
    UdpClientLink(uint64_t id, IConnectionOwner* owner) : Connection(nullptr, id, -1, owner, nullptr)
    {
        for (size_t i = 0; i < sizeof(_material); ++i)
            _material[i] = static_cast<uint8_t>(i + 1);
    }
    void enqueue(ReferencedBuffer* frame) override { benchmark::DoNotOptimize(frame->payload().data()); }
    const uint8_t* getKeyingMaterial() override { return _material; }
    bool supportsUdpStreaming() override { return true; }
    bool isUdpStreamingAccepted() override { return true; }
    int getSocketFamily() override { return AF_INET; }

  private:
    uint8_t _material[32];
};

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
    address = {};
    std::memcpy(&address, &local, sizeof(local));
    return fd;
}

void BM_FanOutToUdpClients(benchmark::State& state)
{
    const int cryptoType = static_cast<int>(state.range(0));
    const int receivers = static_cast<int>(state.range(1));
    StreamsHarness server;
    server.configuration.disableMessageSigning = true;
    sockaddr_storage mediaAddress;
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
    for (int i = 0; i <= receivers; ++i)
    {
        links.push_back(RefPtr<UdpClientLink>::adopt(new UdpClientLink(static_cast<uint64_t>(i + 1), &server.owner)));
        server.add(links.back().get());
        server.streams.registerStream(links.back()->getId(), 0, request);
        media.sendStreamingInfo(links.back()->getId());
        links.back()->setUdpAddress(sinkAddress);
    }
    const uint16_t token = server.streams.registry().findToken("BENCH");

    const std::vector<unsigned char> frame = hostStreamFrame(token, kMediaBytes);

    const uint64_t copiesBefore = server.statistics.blobsSent();
    BufferPool* pool = &server.bufferPool;
    for (auto _ : state)
    {
        ReferencedBuffer* buffer = pool->allocate(frame.data(), frame.size());
        server.forward(ForwardingSource::link, 1, buffer);
        buffer->release();
        while (media.datagramsInFlight() != 0)
            std::this_thread::yield();
    }
    const uint64_t copies = server.statistics.blobsSent() - copiesBefore;
    if (copies != static_cast<uint64_t>(state.iterations()) * receivers)
        state.SkipWithError("not every client was served over UDP");
    state.SetItemsProcessed(state.iterations() * receivers);
    state.counters["datagrams/msg"] = receivers;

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
