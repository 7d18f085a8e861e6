#include "shared/LogBudget.h"

#include "shared/ILogger.h"
#include "shared/Utils.h"

bool LogBudget::admit(const void* source, int64_t nowMs)
{
    int64_t start = _windowStartMs.load();
    if (nowMs - start >= kWindowMs && _windowStartMs.compare_exchange_strong(start, nowMs))
    {
        const uint32_t previous = _used.exchange(0);
        if (previous > kLinesPerWindow)
            CV_LOGW(_tag, "{%p} %u more %s were suppressed", source, previous - kLinesPerWindow, _what);
    }
    const uint32_t used = _used.fetch_add(1) + 1;
    if (used <= kLinesPerWindow)
        return true;
    if (used == kLinesPerWindow + 1)
    {
        CV_LOGW(_tag, "{%p} more than %u %s within %lld s - suppressing the rest", source, kLinesPerWindow, _what,
                static_cast<long long>(kWindowMs / 1000));
    }
    return false;
}

bool LogBudget::admit(const void* source)
{
    return admit(source, Utils::steadyNowMs());
}
