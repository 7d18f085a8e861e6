#include "server/IoEventLoops.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <event2/event.h>

#include "shared/ILogger.h"
#include "shared/Platform.h"

namespace
{

constexpr const char* kTag = "Corvane";
// "iod-" and a pointer text fit in it; the platform cuts thread names to 15.
constexpr size_t kThreadNameSize = 64;
// libevent's own messages (an accept that fails, a bad descriptor) carry this tag.
constexpr const char* kLibeventTag = "libevent";

void libeventLogLine(int severity, const char* message)
{
    const char* text = message != nullptr ? message : "";
    switch (severity)
    {
    case EVENT_LOG_DEBUG:
        CV_LOGD(kLibeventTag, "%s", text);
        break;
    case EVENT_LOG_MSG:
        CV_LOGI(kLibeventTag, "%s", text);
        break;
    case EVENT_LOG_WARN:
        CV_LOGW(kLibeventTag, "%s", text);
        break;
    default:
        CV_LOGE(kLibeventTag, "%s", text);
        break;
    }
}

// A loop's base. Its epoll changes wait in a list until the loop next polls,
// so an interest added and dropped again within one turn costs no system call:
// a link's frames are written in the turn they were queued in
// (Connection::flushOutputNow), and the write interest the transport takes
// for them is gone again before the loop polls. A change that reaches epoll
// after its descriptor was closed elsewhere fails and is ignored by libevent.
// The list is unsafe only for descriptors cloned with dup(), which the server
// never hands to a loop.
event_base* newLoopBase()
{
    event_config* config = event_config_new();
    if (config == nullptr)
        return nullptr;
    event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    event_base* base = event_base_new_with_config(config);
    event_config_free(config);
    return base;
}

} // namespace

void IoEventLoops::routeLibraryLogging()
{
    // Without this libevent writes straight to standard error, past the
    // logger and its level, as fast as a failing call repeats.
    event_set_log_callback(libeventLogLine);
}

IoEventLoops::~IoEventLoops()
{
    exitAndJoin();
    freeBases();
}

void IoEventLoops::start(int count)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (!_records.empty())
        return;
    if (count < 1)
        count = 1;
    routeLibraryLogging();

    for (int i = 0; i < count; ++i)
    {
        std::unique_ptr<Record> record(new Record());
        record->index = static_cast<size_t>(i);
        record->base = newLoopBase();
        if (record->base == nullptr)
        {
            printf("Couldn't open event base\n");
            fflush(stdout);
            exit(1);
        }
        record->outbox.reset(new LinkOutbox(record->base));
        _records.push_back(std::move(record));
    }

    // A SIGHUP is logged and otherwise ignored: ending a loop here would leave
    // the listener and every link on it without i/o for the rest of the run.
    _sighupEvent = event_new(_records[0]->base, SIGHUP, EV_SIGNAL | EV_PERSIST, signal_cb, _records[0]->base);
    if (_sighupEvent != nullptr)
        event_add(_sighupEvent, nullptr);

    for (std::unique_ptr<Record>& record : _records)
        record->thread = std::thread(&IoEventLoops::ioEventLoopThread, record->base);
}

void IoEventLoops::exitAndJoin()
{
    std::vector<std::thread*> threads;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (std::unique_ptr<Record>& record : _records)
        {
            event_base_loopexit(record->base, nullptr);
            threads.push_back(&record->thread);
        }
    }
    // Joined without the lock: a loop's callback may ask for a base meanwhile.
    for (std::thread* thread : threads)
    {
        if (thread->joinable())
            thread->join();
    }
}

void IoEventLoops::freeBases()
{
    std::lock_guard<std::mutex> guard(_lock);
    if (_sighupEvent != nullptr)
    {
        event_del(_sighupEvent);
        event_free(_sighupEvent);
        _sighupEvent = nullptr;
    }
    for (std::unique_ptr<Record>& record : _records)
    {
        if (record->thread.joinable())
            record->thread.join();
        // Frames still queued are released with their links' references;
        // its event goes before the base.
        record->outbox.reset();
        event_base_free(record->base);
        record->base = nullptr;
    }
    _records.clear();
}

event_base* IoEventLoops::getLeastLoadedEventBase()
{
    std::lock_guard<std::mutex> guard(_lock);
    Record* chosen = nullptr;
    for (std::unique_ptr<Record>& record : _records)
    {
        if (chosen == nullptr || record->users < chosen->users)
            chosen = record.get();
    }
    if (chosen == nullptr)
        return nullptr;
    ++chosen->users;
    return chosen->base;
}

LinkOutbox* IoEventLoops::outboxFor(event_base* base)
{
    std::lock_guard<std::mutex> guard(_lock);
    for (std::unique_ptr<Record>& record : _records)
    {
        if (record->base == base)
            return record->outbox.get();
    }
    return nullptr;
}

size_t IoEventLoops::size()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _records.size();
}

event_base* IoEventLoops::baseAt(size_t index)
{
    std::lock_guard<std::mutex> guard(_lock);
    return index < _records.size() ? _records[index]->base : nullptr;
}

int IoEventLoops::userCountAt(size_t index)
{
    std::lock_guard<std::mutex> guard(_lock);
    return index < _records.size() ? _records[index]->users : -1;
}

void IoEventLoops::ioEventLoopThread(event_base* base)
{
    char name[kThreadNameSize];
    snprintf(name, sizeof(name), "iod-%p", static_cast<void*>(base));
    setCurrentThreadName(name);
    CV_LOGD(kTag, "starting i/o event loop for %p", static_cast<void*>(base));
    event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
    CV_LOGD(kTag, "ended i/o event loop for %p", static_cast<void*>(base));
}

void IoEventLoops::signal_cb(int, short, void*)
{
    CV_LOGD(kTag, "signal_cb");
}
