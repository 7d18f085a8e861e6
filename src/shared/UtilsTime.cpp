/*
 * Reads the monotonic clock for measuring intervals and the real-time clock for dates, and turns
 * UTC calendar times into nanoseconds since 1970.
 */
#include "shared/Utils.h"

#include <time.h>

#include <cstring>

namespace Utils
{

namespace
{

int64_t clockNs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace

int64_t steadyNowNs()
{
    return clockNs(CLOCK_MONOTONIC);
}

int64_t steadyNowUs()
{
    return steadyNowNs() / 1000;
}

int64_t steadyNowMs()
{
    return steadyNowNs() / 1000000;
}

int64_t monotonicNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t systemNowMs()
{
    // This clock can jump when the system time is set, so it does not suit time-outs.
    return clockNs(CLOCK_REALTIME) / 1000000;
}

int64_t parseUtcTimeNs(const char* text)
{
    if (text == nullptr)
        return -1;
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    // Text left after the seconds fails, so a trailing 'Z' gives -1, while "1970-01-01T00:00:01"
    // gives 1000000000.
    const char* rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &parts);
    if (rest == nullptr || *rest != '\0')
        return -1;
    return static_cast<int64_t>(timegm(&parts)) * 1000000000LL;
}

int64_t makeUtcTimeNs(int year, int month, int day, int hour, int minute, int second)
{
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    // struct tm counts years from 1900 and months from 0.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<int64_t>(timegm(&parts)) * 1000000000LL;
}

} // namespace Utils
