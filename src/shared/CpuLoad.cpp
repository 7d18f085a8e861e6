/*
 * Turns two successive readings of the kernel's cumulative CPU counters into a load percentage.
 * sample reads the counters, subtracts the previous reading and passes the busy share to store,
 * which rounds it and folds it into the smoothed value. The first sample just records a baseline,
 * so a load can appear from the second on. Idle and iowait time count as not busy.
 */
#include "shared/CpuLoad.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Sys
{

namespace
{

// Lines of the counter file longer than this are read in pieces; the "cpu"
// line is far shorter.
constexpr size_t kStatLineMax = 1022;

double roundTo2Decimals(double x)
{
    return std::round(x * 100.0) / 100.0;
}

} // namespace

CpuLoad::CpuLoad(std::string statPath) : _statPath(std::move(statPath)) {}

void CpuLoad::readCounters(uint64_t counters[kCpuCounterCount]) const
{
    for (int i = 0; i < kCpuCounterCount; ++i)
        counters[i] = 0;

    FILE* f = std::fopen(_statPath.c_str(), "r");
    // The counters stay zero, which sample takes as counters that went back if the previous
    // reading was not zero.
    if (f == nullptr)
        return;

    char line[kStatLineMax + 2];
    while (std::fgets(line, sizeof(line), f) != nullptr)
    {
        char* save = nullptr;
        char* token = strtok_r(line, " \n", &save);
        // The match is exact, so per-processor lines such as "cpu0" are passed over.
        if (token == nullptr || std::strcmp(token, "cpu") != 0)
            continue;
        for (int i = 0; i < kCpuCounterCount; ++i)
        {
            token = strtok_r(nullptr, " \n", &save);
            if (token == nullptr)
                break;
            counters[i] = std::strtoull(token, nullptr, 10);
        }
        break;
    }
    std::fclose(f);
}

void CpuLoad::sample()
{
    uint64_t now[kCpuCounterCount];
    readCounters(now);

    if (_countersPrimed)
    {
        bool wentBack = false;
        for (int i = 0; i < kCpuCounterCount; ++i)
            wentBack = wentBack || now[i] < _previous[i];

        if (wentBack)
        {
            resetLoads();
        }
        else
        {
            uint64_t d[kCpuCounterCount];
            for (int i = 0; i < kCpuCounterCount; ++i)
                d[i] = now[i] - _previous[i];
            // The kernel already counts guest time inside user and system.
            uint64_t user = d[kUser] >= d[kGuest] ? d[kUser] - d[kGuest] : d[kUser];
            uint64_t system = d[kSystem] >= d[kGuestNice] ? d[kSystem] - d[kGuestNice] : d[kSystem];
            uint64_t busy = user + d[kNice] + system + d[kIrq] + d[kSoftirq] + d[kSteal];
            uint64_t total = busy + d[kIdle] + d[kIowait];
            // Two readings with no tick between them give a total of 0; the loads then keep their
            // values.
            if (total != 0)
                store(static_cast<double>(busy) / static_cast<double>(total) * 100.0);
        }
    }

    std::memcpy(_previous, now, sizeof(_previous));
    _countersPrimed = true;
}

void CpuLoad::store(double x)
{
    if (x < 0.0 || std::isnan(x) || std::isinf(x))
        return;

    double instant = x > 100.0 ? 100.0 : roundTo2Decimals(x);
    _load.store(instant);

    if (_smoothedPrimed)
    {
        // A smoothed 50 followed by an instant 100 gives 50 * 0.8 + 100 * 0.2 = 60.
        double s = _smoothedLoad.load() * kCpuLoadSmoothingWeight + instant * (1.0 - kCpuLoadSmoothingWeight);
        _smoothedLoad.store(s > 100.0 ? 100.0 : roundTo2Decimals(s));
    }
    else
    {
        _smoothedLoad.store(instant);
        _smoothedPrimed = true;
    }
}

void CpuLoad::resetLoads()
{
    _load.store(0.0);
    _smoothedLoad.store(0.0);
    // The next stored load then starts the smoothing afresh instead of being averaged with the 0.
    _smoothedPrimed = false;
}

} // namespace Sys
