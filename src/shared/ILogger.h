#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Log levels: a message of level L is written when the logger is enabled and
// its current level is L or higher.
enum LogLevel : int
{
    LOG_LEVEL_FATAL = 0,
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4
};

// The process-wide logging interface. The switches need no lock, but console
// commands change level and syslog copy while other threads log, so they are
// relaxed atomics rather than plain fields.
class ILogger
{
  public:
    ILogger() = default;
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;
    virtual ~ILogger();

    virtual bool isEnabled(int level) { return getEnabled() && getLevel() >= level; }
    virtual void setLevel(int level) { _level.store(level, std::memory_order_relaxed); }
    virtual int getLevel() { return _level.load(std::memory_order_relaxed); }
    virtual void setSyslog(bool on) { _syslog.store(on, std::memory_order_relaxed); }
    virtual bool getSyslog() { return _syslog.load(std::memory_order_relaxed); }
    virtual void enable() { _enabled.store(true, std::memory_order_relaxed); }
    virtual void disable() { _enabled.store(false, std::memory_order_relaxed); }
    virtual bool getEnabled() { return _enabled.load(std::memory_order_relaxed); }
    virtual void setOutputFd(int fd) { _outputFd.store(fd, std::memory_order_relaxed); }
    virtual int getOutputFd() { return _outputFd.load(std::memory_order_relaxed); }

    virtual void d(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void i(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void w(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void e(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void f(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;

    virtual void flush() {}

  protected:
    std::atomic<int> _level{LOG_LEVEL_DEBUG};
    std::atomic<bool> _syslog{false};
    char* _prefix = nullptr; // inserted after the tag; owned, freed by the destructor
    std::atomic<bool> _enabled{true};
    std::atomic<int> _outputFd{-1}; // -1: standard output; otherwise framed lines go here
    bool _filtering = false;

    // _filterLock protects the following state.
    std::mutex _filterLock;
    std::vector<std::string> _filterTexts;
};

// Null before start-up creates the logger and after it is destroyed.
extern ILogger* globalLogger;

// Every log call goes through these: the level is tested before any argument
// is evaluated, so a disabled level costs one virtual call.
#define CV_LOG_AT(lvl, method, tag, ...)                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        ILogger* cvLogger_ = globalLogger;                                                                             \
        if (cvLogger_ != nullptr && cvLogger_->isEnabled(lvl))                                                         \
            cvLogger_->method(tag, __VA_ARGS__);                                                                       \
    } while (0)

#define CV_LOGF(tag, ...) CV_LOG_AT(LOG_LEVEL_FATAL, f, tag, __VA_ARGS__)
#define CV_LOGE(tag, ...) CV_LOG_AT(LOG_LEVEL_ERROR, e, tag, __VA_ARGS__)
#define CV_LOGW(tag, ...) CV_LOG_AT(LOG_LEVEL_WARNING, w, tag, __VA_ARGS__)
#define CV_LOGI(tag, ...) CV_LOG_AT(LOG_LEVEL_INFO, i, tag, __VA_ARGS__)
#define CV_LOGD(tag, ...) CV_LOG_AT(LOG_LEVEL_DEBUG, d, tag, __VA_ARGS__)
