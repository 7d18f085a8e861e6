#include <benchmark/benchmark.h>

#include "shared/BufferPool.h"

// Allocate and release one 256-byte message buffer, as the relay does per
// frame, from a pool against the general-purpose heap. The pool is shared by
// every thread of a run, like the server's.

namespace
{

constexpr size_t kMessageBytes = 256;

BufferPool& sharedPool()
{
    static BufferPool pool;
    return pool;
}

void BM_PoolAllocateRelease(benchmark::State& state)
{
    BufferPool& pool = sharedPool();
    for (auto _ : state)
    {
        ReferencedBuffer* b = pool.allocate(nullptr, kMessageBytes);
        b->payload().data()[0] = 1;
        benchmark::DoNotOptimize(b);
        b->release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolAllocateRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_PoolAllocateCopyRelease(benchmark::State& state)
{
    BufferPool& pool = sharedPool();
    unsigned char message[kMessageBytes] = {};
    for (auto _ : state)
    {
        ReferencedBuffer* b = pool.allocate(message, sizeof(message));
        benchmark::DoNotOptimize(b);
        b->release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolAllocateCopyRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_NewDelete(benchmark::State& state)
{
    for (auto _ : state)
    {
        // The same array a fresh buffer gets: one spare byte.
        unsigned char* p = new unsigned char[kMessageBytes + 1];
        p[0] = 1;
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        delete[] p;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDelete)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
