// The counting operator new below takes its memory from malloc, which GCC
// then reports as mismatched with every inlined operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "discovery/MdnsManager.h"
#include "discovery/PacketSource.h"
#include "discovery/RecordingMdnsSocket.h"
#include "shared/ReferencedBuffer.h"

// Answering one PTR question for the advertised service type, from the
// received datagram to the answer handed to the socket: by multicast (a
// pooled packet queued on the socket) and by unicast (sent to an asker on
// 127.0.0.1). The "allocs" counter is heap allocations per answer.

namespace
{

std::atomic<uint64_t> gAllocations{0};

} // namespace

// Only new is replaced: the library's operator delete gives the memory back
// with free, which matches the malloc here.
void* operator new(size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

namespace
{

// Every question is a second after the last, so that no multicast answer is
// held back by the per-second spacing.
int64_t gNowMs = 0;
int64_t advancingClock()
{
    gNowMs += 1000;
    return gNowMs;
}

class BenchManager : public MdnsManager
{
  protected:
    IDatagramSocketConnection* createSocket() override { return new RecordingMdnsSocket(this, nullptr, true, true); }
};

std::vector<uint8_t> ptrQuestion(uint16_t rclass)
{
    std::vector<uint8_t> m = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const uint8_t name[] = {8,   '_', 'c', 'o', 'r', 'v', 'a', 'n', 'e', 4, '_',
                            't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0};
    m.insert(m.end(), name, name + sizeof(name));
    m.insert(m.end(), {0, 12, static_cast<uint8_t>(rclass >> 8), static_cast<uint8_t>(rclass)});
    return m;
}

void answerPtr(benchmark::State& state, uint16_t rclass)
{
    PacketSource packets;
    RefPtr<BenchManager> manager = makeRef<BenchManager>();
    manager->setClock(&advancingClock);
    manager->setPacketAllocator(&packets);
    manager->setHostName("srv1");
    manager->setServiceName("_corvane._tcp.local.");
    manager->setInterfaceName("lo");
    manager->setPort(7443);
    manager->addTxtRecord("ver", "1.263.9117");
    manager->addTxtRecord("cfsha1", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01");
    manager->addTxtRecord("domain", "example.org");
    if (!manager->start())
    {
        state.SkipWithError("the advertiser did not start");
        return;
    }

    // The asker: a socket on 127.0.0.1 whose queue simply overflows.
    int asker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage from{};
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&from);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    bind(asker, reinterpret_cast<sockaddr*>(in), sizeof(sockaddr_in));
    socklen_t length = sizeof(sockaddr_in);
    getsockname(asker, reinterpret_cast<sockaddr*>(in), &length);

    const std::vector<uint8_t> question = ptrQuestion(rclass);
    // Warm the pools: the first answer fills the pooled packet's array.
    for (int i = 0; i < 4; ++i)
    {
        ReferencedBuffer* buffer = manager->allocatePacketBuffer(0, question.data(), question.size());
        buffer->sideBuffer().assign(reinterpret_cast<const unsigned char*>(&from), sizeof(from));
        manager->onPacketReceived(0, buffer);
    }

    uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state)
    {
        ReferencedBuffer* buffer = manager->allocatePacketBuffer(0, question.data(), question.size());
        buffer->sideBuffer().assign(reinterpret_cast<const unsigned char*>(&from), sizeof(from));
        manager->onPacketReceived(0, buffer);
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - allocationsBefore),
                                                  benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
    manager->stop();
    close(asker);
}

void BM_AnswerPtrMulticast(benchmark::State& state)
{
    answerPtr(state, 0x0001);
}
BENCHMARK(BM_AnswerPtrMulticast);

void BM_AnswerPtrUnicast(benchmark::State& state)
{
    answerPtr(state, 0x8001);
}
BENCHMARK(BM_AnswerPtrUnicast);

} // namespace

BENCHMARK_MAIN();
