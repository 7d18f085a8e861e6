#pragma once

#include <atomic>
#include <cstdint>

#include "shared/ILogger.h"

// Log lines a far end can cause at will (unknown capabilities, refused
// registrations, datagrams nobody can read, messages of a peer that break
// the rules), counted per source so that no sender can flood the log: at
// most kLinesPerWindow in each window of kWindowMs. The first line over the
// budget is replaced by one line saying so; the first line admitted after
// such a window tells how many were left out. A source is a link, or the
// place a line is written for senders that prove no identity (datagrams).
//
// Any thread: the counts are atomic. Two threads starting a new window at
// once may let a line or two more through, never fewer.
class LogBudget
{
  public:
    static constexpr uint32_t kLinesPerWindow = 10;
    static constexpr int64_t kWindowMs = 60000;

    // tag and what (the lines counted, as the suppression lines name them:
    // "warnings caused by this link") are kept, not copied. level is the
    // level of the lines counted: info and debug lines count only while the
    // logger writes them, and the budget's own lines have that level; for
    // warnings and worse its own lines are warnings.
    LogBudget(const char* tag, const char* what, int level = LOG_LEVEL_WARNING) : _tag(tag), _what(what), _level(level)
    {
    }

    // True when the caller logs its line; source names the source in the
    // lines about suppressed ones.
    bool admit(const void* source);
    // The same at a given time on the steady clock.
    bool admitAt(const void* source, int64_t nowMs);

  private:
    void say(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const char* const _tag;
    const char* const _what;
    const int _level;
    std::atomic<int64_t> _windowStartMs{-kWindowMs};
    std::atomic<uint32_t> _used{0};
};
