/*
 * Decides from one sample of load figures whether a new link may come in. Each check compares one
 * figure with its configured limit, and the first that fails logs a warning and refuses, so the
 * later ones are not evaluated.
 */
#include "server/links/Admission.h"

#include <cstddef>

#include "shared/ILogger.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

uint64_t Admission::linkLimit(const ConfigurationObjects::CorvaneServerLimits& limits)
{
    // Widened before adding, so the sum is formed in 64 bits.
    return static_cast<uint64_t>(limits.maxClients) + limits.maxPeers;
}

bool Admission::admits(const ConfigurationObjects::CorvaneServerLimits& limits, const Sample& sample)
{
    const double cpuThreshold = limits.denyNewConnectionCpuThreshold;
    // Reaching the threshold is enough: a load of 80 is refused at a threshold of 80.
    if (sample.smoothedCpu >= cpuThreshold)
    {
        CV_LOGW(kTag,
                "cannot accept incoming connection: smoothed cpu of %.2f%% (instant %.2f%%) exceeds threshold of "
                "%.2f%%",
                sample.smoothedCpu, sample.instantCpu, cpuThreshold);
        return false;
    }
    // Unlike the link limit, 0 does not switch this off: an empty queue already meets it.
    if (sample.lowPriorityDepth >= limits.lowPriorityQueueThreshold)
    {
        CV_LOGW(kTag, "cannot accept incoming connection: queue low priority depth of %lu exceeds threshold of %lu",
                static_cast<unsigned long>(sample.lowPriorityDepth),
                static_cast<unsigned long>(limits.lowPriorityQueueThreshold));
        return false;
    }
    if (sample.normalPriorityDepth >= limits.normalPriorityQueueThreshold)
    {
        CV_LOGW(kTag, "cannot accept incoming connection: queue normal priority depth of %lu exceeds threshold of %lu",
                static_cast<unsigned long>(sample.normalPriorityDepth),
                static_cast<unsigned long>(limits.normalPriorityQueueThreshold));
        return false;
    }
    const uint64_t limit = linkLimit(limits);
    // With a limit of 120, a link is admitted at 119 and refused at 120.
    if (limit == 0 || sample.linkCount < limit)
        return true;
    CV_LOGW(kTag, "cannot accept incoming connection: maximum connections of %zu meets or exceeds threshold of %zu",
            static_cast<size_t>(sample.linkCount), static_cast<size_t>(limit));
    return false;
}
