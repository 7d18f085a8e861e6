/*
 * Counts a link's warnings in windows, each opened by the first call after the last ran out.
 */
#include "server/links/WarningBudget.h"

#include "shared/ILogger.h"

namespace
{
constexpr const char* kTag = "Connection";
}

bool WarningBudget::admit(const void* link, int64_t nowMs)
{
    int64_t start = _windowStartMs.load();
    // Of several threads seeing the window expired, the compare-exchange lets one reset the count.
    if (nowMs - start >= kWindowMs && _windowStartMs.compare_exchange_strong(start, nowMs))
        _used.store(0);
    const uint32_t used = _used.fetch_add(1) + 1;
    if (used <= kWarningsPerWindow)
        return true;
    if (used == kWarningsPerWindow + 1)
    {
        CV_LOGW(kTag, "{%p} more than %u warnings caused by this link within %lld s - suppressing the rest", link,
                kWarningsPerWindow, static_cast<long long>(kWindowMs / 1000));
    }
    return false;
}
