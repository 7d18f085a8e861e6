// Tasks per second through one TaskExecutor against a plain queue (mutex,
// condition variable, deque of std::function, one worker), from 1 and from 4
// producer threads. Each iteration posts kTasksPerProducer small tasks from
// every producer and waits until the worker has run them all.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/TaskExecutor.h"

namespace
{

constexpr int kTasksPerProducer = 20000;

// The baseline: what a single-worker queue costs with nothing else in it.
class PlainQueue
{
  public:
    PlainQueue() : _worker([this]() { run(); }) {}
    ~PlainQueue()
    {
        {
            std::lock_guard<std::mutex> lock(_lock);
            _stop = true;
        }
        _cond.notify_one();
        _worker.join();
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(_lock);
            _tasks.push_back(std::move(task));
        }
        _cond.notify_one();
    }

  private:
    void run()
    {
        std::unique_lock<std::mutex> lock(_lock);
        for (;;)
        {
            _cond.wait(lock, [this]() { return _stop || !_tasks.empty(); });
            if (_stop)
                return;
            std::function<void()> task = std::move(_tasks.front());
            _tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // _lock protects _tasks and _stop.
    std::mutex _lock;
    std::condition_variable _cond;
    std::deque<std::function<void()>> _tasks;
    bool _stop = false;
    std::thread _worker;
};

// Runs `produce` on `producers` threads and waits until every posted task ran.
template <class Post> void runRound(int producers, uint64_t& counter, Post&& post)
{
    const uint64_t target = counter + static_cast<uint64_t>(producers) * kTasksPerProducer;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back(
            [&]()
            {
                for (int i = 0; i < kTasksPerProducer; ++i)
                    post([&counter]() { ++counter; });
            });
    for (std::thread& t : threads)
        t.join();
    std::promise<void> drained;
    post(
        [&]()
        {
            if (counter == target)
                drained.set_value();
        });
    drained.get_future().wait();
}

void BM_PlainQueue(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    PlainQueue q;
    uint64_t counter = 0; // touched by the worker only
    for (auto _ : state)
        runRound(producers, counter, [&q](auto&& task) { q.post(std::forward<decltype(task)>(task)); });
    state.SetItemsProcessed(state.iterations() * producers * kTasksPerProducer);
}

void BM_TaskExecutor(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    TaskExecutor ex;
    ex.setName("bench");
    ex.start(0);
    uint64_t counter = 0; // touched by the worker only
    for (auto _ : state)
        runRound(producers, counter,
                 [&ex](auto&& task)
                 {
                     if (!ex.submit("benchTask", std::forward<decltype(task)>(task)))
                         std::abort();
                 });
    state.SetItemsProcessed(state.iterations() * producers * kTasksPerProducer);
    ex.stop();
}

} // namespace

BENCHMARK(BM_PlainQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskExecutor)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
