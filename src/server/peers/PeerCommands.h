#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class TaskExecutor;

// The commands of round-trip thresholds, run on the reporting queue so that
// "cvMainQ" never waits for one (its watchdog would take a command slower
// than its hang limit for a hung server).
//
// Threads: submit on "cvMainQ"; the commands on the queue's thread; stop and
// reset on the starting thread. _lock guards the waiting commands.
class PeerCommands
{
  public:
    explicit PeerCommands(TaskExecutor& queue) : _queue(queue) {}
    PeerCommands(const PeerCommands&) = delete;
    PeerCommands& operator=(const PeerCommands&) = delete;

    // Runs command through the shell, bounded by PeerRules::kRtCommandTimeoutMs;
    // log lines show shown. At most one command per peer waits: a newer one
    // replaces it, so that a peer slower than its command cannot grow the
    // queue. A queue that refuses the task drops the command with an error line.
    void submit(const std::string& peerId, const std::string& command, const std::string& shown);

    // Cuts a running command short; commands that were waiting do not start.
    void stop() { _stopping.store(true); }
    // Before a start: forgets what waited for a queue that has since stopped
    // (a stopped queue drops tasks without saying so).
    void reset();

  private:
    struct Waiting
    {
        std::string command;
        std::string shown;
    };

    void runWaiting(const std::string& peerId);

    // Constant after construction.
    TaskExecutor& _queue;

    std::atomic<bool> _stopping{false};

    // _lock protects the following state: per peer id, the command that
    // waits for the queue (a task for it is queued while it is listed).
    std::mutex _lock;
    std::unordered_map<std::string, Waiting> _waiting;
};
