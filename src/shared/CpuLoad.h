#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Sys
{

// Weight of the previous smoothed load in each new smoothed value.
constexpr double kCpuLoadSmoothingWeight = 0.8;
// The kernel's aggregate counters: user, nice, system, idle, iowait, irq,
// softirq, steal, guest, guest_nice.
constexpr int kCpuCounterCount = 10;
constexpr const char* kProcStatPath = "/proc/stat";

// System CPU load in percent (0 to 100, two decimals) from the kernel's
// aggregate "cpu" counters, instant and exponentially smoothed.
//
// Owned by the sampling thread; the two loads are atomics any thread may read,
// and a reader may see an instant value newer than the smoothed one.
class CpuLoad
{
  public:
    // statPath names the counter file; tests hand in a fixture.
    explicit CpuLoad(std::string statPath = kProcStatPath);
    virtual ~CpuLoad() = default;

    void sample();
    double getLoad() const { return _load.load(); }
    double getSmoothedLoad() const { return _smoothedLoad.load(); }

  private:
    enum Counter
    {
        kUser,
        kNice,
        kSystem,
        kIdle,
        kIowait,
        kIrq,
        kSoftirq,
        kSteal,
        kGuest,
        kGuestNice
    };

    void readCounters(uint64_t counters[kCpuCounterCount]) const;
    void store(double x);
    void resetLoads();

    const std::string _statPath;
    bool _countersPrimed = false;
    bool _smoothedPrimed = false;
    uint64_t _previous[kCpuCounterCount] = {};
    std::atomic<double> _load{0.0};
    std::atomic<double> _smoothedLoad{0.0};
};

} // namespace Sys
