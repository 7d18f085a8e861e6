/*
 * Keeps a CPU load figure fresh from a worker thread that samples, then sleeps on _wake. stop
 * clears _running before it notifies, so the woken worker sees the change and leaves.
 */
#include "shared/ProcessMonitor.h"

#include "shared/Platform.h"

namespace Sys
{

ProcessMonitor::~ProcessMonitor()
{
    stop();
}

void ProcessMonitor::start()
{
    // Clears a signal left by an earlier stop, which would cut the first wait short.
    _wake.waitFor(0);
    _running = true;
    _worker = std::thread(&ProcessMonitor::run, this);
}

void ProcessMonitor::stop()
{
    if (!_running)
        return;
    _running = false;
    _wake.notify();
    if (_worker.joinable())
        _worker.join();
}

void ProcessMonitor::run()
{
    setCurrentThreadName("processMonitor");

    _cpuLoad.sample();
    _wake.waitFor(kProcessMonitorPrimeGapMs);
    _cpuLoad.sample();
    if (!_running)
        return;

    for (int round = 0;; ++round)
    {
        _cpuLoad.sample();
        _wake.waitFor(round < kProcessMonitorFastRounds ? kProcessMonitorFastIntervalMs : kProcessMonitorIntervalMs);
        if (!_running)
            return;
    }
}

} // namespace Sys
