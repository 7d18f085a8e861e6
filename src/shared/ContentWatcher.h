#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "shared/OstrelSemaphore.h"

// Watches one file (its status is polled) or one shell command (written with
// a leading '@'; its output is fetched at every pass) on the thread
// "contentWatcher", and reports through a callback on that thread. The
// watcher never reads a file's content itself.
//
// start and stop are called from one controlling thread; the worker owns the
// last-seen file identity. stop must not be called from the callback.
class ContentWatcher
{
  public:
    enum NotificationType_t
    {
        ntInitial = 0, // a watched file is seen for the first time; no data
        ntChanged = 1  // a file changed (no data), or a command ran (its output)
    };

    using Callback = std::function<void(ContentWatcher* watcher, NotificationType_t type, void* userValue,
                                        const uint8_t* data, uint64_t length)>;

    // Time-out of one command pass.
    static constexpr int64_t kCommandTimeoutMs = 15000;

    ContentWatcher() = default;
    ContentWatcher(const ContentWatcher&) = delete;
    ContentWatcher& operator=(const ContentWatcher&) = delete;
    virtual ~ContentWatcher();

    void start(const std::string& text, int intervalSeconds, void* userValue, Callback callback);
    void wake();
    void stop();

  private:
    // What tells one version of a file from another: the modification time
    // to the nanosecond, with the size and inode for rewrites within one tick.
    struct FileIdentity
    {
        int64_t mtimeNs = 0;
        int64_t size = 0;
        ino_t inode = 0;
        bool operator==(const FileIdentity& o) const
        {
            return mtimeNs == o.mtimeNs && size == o.size && inode == o.inode;
        }
    };

    void run();
    void runPass(FileIdentity& lastSeen);

    std::string _text;
    void* _userValue = nullptr;
    int _intervalSeconds = 0;
    std::atomic<bool> _running{false};
    Callback _callback;
    std::thread _thread;
    OstrelSemaphore _stopped;
    OstrelSemaphore _wake;
};
