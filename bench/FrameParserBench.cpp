#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "server/wire/FrameParser.h"
#include "shared/BufferPool.h"
#include "shared/ReferencedBuffer.h"

// Frames per second through a link's frame parser: a large buffer of stream
// messages (opcode 9, 200-byte payload) fed in reads of the given size, each
// frame copied into a pooled buffer and handed on, as a link's read does.

namespace
{

constexpr size_t kPayloadBytes = 200;
constexpr size_t kFramesPerBuffer = 100000;

std::vector<uint8_t> streamMessages()
{
    std::vector<uint8_t> all;
    all.reserve(kFramesPerBuffer * (10 + kPayloadBytes));
    for (size_t i = 0; i < kFramesPerBuffer; ++i)
    {
        const uint8_t header[10] = {1, 0, 0, 9, 0, 0, 0, 0, 0, static_cast<uint8_t>(kPayloadBytes)};
        all.insert(all.end(), header, header + sizeof(header));
        all.push_back(0x00);
        all.push_back(0x01); // stream token
        all.insert(all.end(), kPayloadBytes - 2, static_cast<uint8_t>(i));
    }
    return all;
}

// Releases each frame at once, as the server's task would after fan-out.
class CountingSink : public IFrameSink
{
  public:
    uint64_t frames = 0;
    bool onFrame(ReferencedBuffer* frame) override
    {
        ++frames;
        frame->release();
        return true;
    }
};

void BM_ParseStreamMessages(benchmark::State& state)
{
    static const std::vector<uint8_t> input = streamMessages();
    const size_t readSize = static_cast<size_t>(state.range(0));
    BufferPool pool;
    FrameParser parser(&pool, nullptr);
    CountingSink sink;
    for (auto _ : state)
    {
        for (size_t offset = 0; offset < input.size(); offset += readSize)
            parser.feed(input.data() + offset, std::min(readSize, input.size() - offset), sink);
    }
    benchmark::DoNotOptimize(sink.frames);
    state.SetItemsProcessed(static_cast<int64_t>(sink.frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

} // namespace

// 8192: a link's read size; 1000: reads that split most frames.
BENCHMARK(BM_ParseStreamMessages)->Arg(8192)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
