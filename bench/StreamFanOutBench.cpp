// The stream message hot path on "cvMainQ": one received frame handed to
// every other client of its stream. Links here only take the buffer, so the
// figures are the server's own cost per message.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/server/StreamsHarness.h"
#include "BenchFrames.h"
#include "server/links/Connection.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"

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
