/*
 * Hands commands to a task queue so that at most one per peer id waits there. submit puts the text
 * into a map and queues a task that carries just the peer id; runWaiting takes whatever text the
 * map holds by then, so a newer command replaces a waiting one without a second task. The lock
 * covers the map, not the run of the command.
 */
#include "server/peers/PeerCommands.h"

#include <utility>

#include "server/peers/PeerRules.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

void PeerCommands::submit(const std::string& peerId, const std::string& command, const std::string& shown)
{
    std::lock_guard<std::mutex> guard(_lock);
    auto found = _waiting.find(peerId);
    if (found != _waiting.end())
    {
        found->second = Waiting{command, shown};
        return;
    }
    _waiting.emplace(peerId, Waiting{command, shown});
    // Posted under the lock, so that the task cannot run before its entry
    // is listed; it takes the same lock only when it runs.
    if (!_queue.submit("runPeerRtCommand", [this, peerId]() { runWaiting(peerId); }))
    {
        _waiting.erase(peerId);
        CV_LOGE(kTag, "the command '%s' failed", shown.c_str());
    }
}

void PeerCommands::reset()
{
    std::lock_guard<std::mutex> guard(_lock);
    _waiting.clear();
    _stopping.store(false);
}

void PeerCommands::runWaiting(const std::string& peerId)
{
    Waiting waiting;
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto found = _waiting.find(peerId);
        if (found == _waiting.end())
            return;
        waiting = std::move(found->second);
        // Erased before the command runs, so a submit made meanwhile queues a task of its own.
        _waiting.erase(found);
    }
    if (_stopping.load())
        return;
    CV_LOGD(kTag, "launching '%s'", waiting.shown.c_str());
    Utils::runCommand(globalLogger, kTag, waiting.command.c_str(), PeerRules::kRtCommandTimeoutMs,
                      waiting.shown.c_str(), &_stopping);
}
