#pragma once

#include <atomic>
#include <thread>

#include "shared/CpuLoad.h"
#include "shared/OstrelSemaphore.h"

namespace Sys
{

// Sampling intervals: quick at first so that admission has a load value soon
// after start, then relaxed.
constexpr int kProcessMonitorPrimeGapMs = 100;
constexpr int kProcessMonitorFastIntervalMs = 500;
constexpr int kProcessMonitorFastRounds = 10;
constexpr int kProcessMonitorIntervalMs = 5000;

// Refreshes a CpuLoad on its own thread "processMonitor".
//
// start and stop are called from one controlling thread; the worker owns the
// CpuLoad's sampling state; the loads are atomics any thread may read.
class ProcessMonitor
{
  public:
    ProcessMonitor() = default;
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;
    virtual ~ProcessMonitor();

    // Not while a worker exists: stop first.
    void start();
    // Returns at once from the worker's wait, then joins it. Does nothing
    // when not running.
    void stop();

    double getLoad() const { return _cpuLoad.getLoad(); }
    double getSmoothedLoad() const { return _cpuLoad.getSmoothedLoad(); }

  private:
    void run();

    CpuLoad _cpuLoad;
    std::thread _worker;
    std::atomic<bool> _running{false};
    OstrelSemaphore _wake; // only ever notified by stop
};

} // namespace Sys
