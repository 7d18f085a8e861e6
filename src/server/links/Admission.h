#pragma once

#include <cstdint>

#include "config/TransportSettings.h"

// The admission rule for new links, apart from where its inputs come from.
namespace Admission
{

// What the check reads: the process monitor's CPU loads (percent), the main
// executor's recorded queue depths and the number of links in the table.
struct Sample
{
    double smoothedCpu = 0;
    double instantCpu = 0;
    uint64_t lowPriorityDepth = 0;
    uint64_t normalPriorityDepth = 0;
    uint64_t linkCount = 0;
};

// The most links of every kind the table may hold; 0 means no limit.
uint64_t linkLimit(const ConfigurationObjects::CorvaneServerLimits& limits);

// True when a new link may be admitted. The checks run in the order CPU,
// low-priority depth, normal depth, link count; the first refusal wins and
// writes its warning. maxClients + maxPeers of 0 means no link limit.
bool admits(const ConfigurationObjects::CorvaneServerLimits& limits, const Sample& sample);

} // namespace Admission
