/*
 * Polls a file's identity or runs a command on a worker thread, and reports changes or output
 * through the callback. start stores the settings before launching the thread, which makes one
 * pass at once and then sleeps on _wake until the interval ends or wake is called. stop clears
 * _running, wakes the worker and waits for its _stopped signal before joining.
 */
#include "shared/ContentWatcher.h"

#include <sys/stat.h>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"

namespace
{
const char* const kTag = "ContentWatcher";
}

ContentWatcher::~ContentWatcher()
{
    // A std::thread destroyed while still joinable ends the process, so the worker is joined here
    // first.
    stop();
}

void ContentWatcher::start(const std::string& text, int intervalSeconds, void* userValue, Callback callback)
{
    _text = text;
    _callback = std::move(callback);
    _intervalSeconds = intervalSeconds;
    _userValue = userValue;
    // Clear both signals: a wait that ends at once consumes a stale one.
    _stopped.waitFor(0);
    _wake.waitFor(0);
    _running.store(true);
    _thread = std::thread(&ContentWatcher::run, this);
}

void ContentWatcher::wake()
{
    if (_running.load())
        _wake.notify();
}

void ContentWatcher::stop()
{
    // exchange lets one stop proceed per start; a second would wait for a signal that the worker
    // no longer sends.
    if (!_running.exchange(false))
        return;
    _wake.notify();
    _stopped.wait();
    if (_thread.joinable())
        _thread.join();
}

void ContentWatcher::run()
{
    setCurrentThreadName("contentWatcher");
    CV_LOGD(kTag, "started for '%s'", _text.c_str());

    FileIdentity lastSeen;
    for (;;)
    {
        if (!_running.load())
        {
            _stopped.notify();
            CV_LOGD(kTag, "completed for '%s", _text.c_str());
            return;
        }
        runPass(lastSeen);
        // Below 1 there is no polling: after the first pass, each further pass needs a wake.
        if (_intervalSeconds < 1)
            _wake.wait();
        else
            _wake.waitFor(_intervalSeconds * 1000);
    }
}

void ContentWatcher::runPass(FileIdentity& lastSeen)
{
    if (!_text.empty() && _text[0] == '@')
    {
        std::string output = Utils::runCommand(globalLogger, kTag, _text.c_str() + 1, kCommandTimeoutMs);
        if (_callback)
            _callback(this, ntChanged, _userValue, reinterpret_cast<const uint8_t*>(output.data()), output.size());
        return;
    }

    struct stat st;
    if (stat(_text.c_str(), &st) != 0)
    {
        CV_LOGW(kTag, "stat() failed for '%s'", _text.c_str());
        return;
    }
    FileIdentity now;
    now.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    now.size = static_cast<int64_t>(st.st_size);
    now.inode = st.st_ino;
    // A file whose modification time is 0 never counts as seen.
    if (now.mtimeNs == 0 || now == lastSeen)
        return;

    // lastSeen starts at zero and takes only non-zero times, so 0 here means that no version has
    // been reported yet.
    bool first = lastSeen.mtimeNs == 0;
    if (first)
        CV_LOGD(kTag, "'%s' changed for the first time", _text.c_str());
    else
        CV_LOGD(kTag, "'%s' changed", _text.c_str());
    lastSeen = now;
    if (_callback)
        _callback(this, first ? ntInitial : ntChanged, _userValue, nullptr, 0);
}
