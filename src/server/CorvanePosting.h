#pragma once

#include <string>
#include <utility>

#include "server/Corvane.h"
#include "shared/ILogger.h"

// Count slots of the posts to "cvMainQ".
constexpr int kSlotNone = -1;
constexpr int kSlotStreamPackets = 0;
constexpr int kSlotHouseKeeping = 1;
constexpr int kSlotConnections = 2;
constexpr int kSlotStreams = 3;
constexpr int kSlotRoundtrips = 4;

// Function ids counted by the tasks of "cvMainQ".
constexpr unsigned kFunctionLinksStreamsPeers = 1;
constexpr unsigned kFunctionStreamFanOut = 2;
constexpr unsigned kFunctionRoundtrip = 3;
constexpr unsigned kFunctionApplyPeering = 4;
constexpr unsigned kFunctionTimerTick = 5;
constexpr unsigned kFunctionShow = 6;
constexpr unsigned kFunctionHousekeeping = 7;
constexpr unsigned kFunctionLoopDetectionCheck = 9;

namespace Redaction
{
// The JSON text with every value of key replaced by an empty text; empty
// when the text is not JSON.
std::string withholdJsonKey(const std::string& text, const char* key);
} // namespace Redaction

template <class F> bool Corvane::postToMainQueue(const char* name, F&& task, int flags, int countSlot, bool fatalLine)
{
    // A refused task never reaches the executor: it dies with this call's
    // temporary, and with it every reference it owns.
    if (_cvMainQ.submit(name, std::forward<F>(task), flags, 0, countSlot))
        return true;
    if (fatalLine)
        CV_LOGF("Corvane", "TaskExecutor enqueue failure for %s()", name);
    return false;
}

template <class F> bool Corvane::postWhileRunning(const char* name, F&& task, int flags, int countSlot, bool fatalLine)
{
    return postToMainQueue(
        name,
        [this, work = std::forward<F>(task)]() mutable
        {
            if (_running.load())
                work();
        },
        flags, countSlot, fatalLine);
}
