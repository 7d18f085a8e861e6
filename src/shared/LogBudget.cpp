/*
 * Caps repeated log lines with a fixed window: admitAt opens a new window once the old one has run
 * out, counts the call, and admits it while the count is within the budget. The budget's own
 * notices go through say straight to the logger, so they are never counted themselves.
 */
#include "shared/LogBudget.h"

#include <cstdarg>
#include <cstdio>

#include "shared/Utils.h"

bool LogBudget::admit(const void* source)
{
    return admitAt(source, Utils::steadyNowMs());
}

bool LogBudget::admitAt(const void* source, int64_t nowMs)
{
    // A line the logger would not write uses none of the budget.
    if (_level > LOG_LEVEL_WARNING && (globalLogger == nullptr || !globalLogger->isEnabled(_level)))
        return false;
    int64_t start = _windowStartMs.load();
    // Of the threads that read the same expired start, only the one whose exchange succeeds resets
    // the count and reports.
    if (nowMs - start >= kWindowMs && _windowStartMs.compare_exchange_strong(start, nowMs))
    {
        // After 13 counted calls 10 were admitted, so the line reports 3 more.
        const uint32_t previous = _used.exchange(0);
        if (previous > kLinesPerWindow)
            say("{%p} %u more %s were suppressed", source, previous - kLinesPerWindow, _what);
    }
    const uint32_t used = _used.fetch_add(1) + 1;
    if (used <= kLinesPerWindow)
        return true;
    if (used == kLinesPerWindow + 1)
    {
        say("{%p} more than %u %s within %lld s - suppressing the rest", source, kLinesPerWindow, _what,
            static_cast<long long>(kWindowMs / 1000));
    }
    return false;
}

void LogBudget::say(const char* format, ...) const
{
    const int level = _level > LOG_LEVEL_WARNING ? _level : LOG_LEVEL_WARNING;
    ILogger* logger = globalLogger;
    if (logger == nullptr || !logger->isEnabled(level))
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (level == LOG_LEVEL_WARNING)
        logger->w(_tag, "%s", text);
    else if (level == LOG_LEVEL_INFO)
        logger->i(_tag, "%s", text);
    else
        logger->d(_tag, "%s", text);
}
