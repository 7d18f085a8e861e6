#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/ILogger.h"

// Pieces every fuzz target shares. A target aborts (a crash to libFuzzer) the
// moment a parser breaks one of its own promises; the sanitizers catch the
// rest.
namespace FuzzSupport
{

// Formats every line as a real logger would and throws it away: outside text
// that reaches a log line is formatted under the sanitizers, without a run
// drowning in output.
class DiscardingLogger : public ILogger
{
  public:
#define CV_FUZZ_DISCARDING_LEVEL(method)                                                                               \
    void method(const char*, const char* format, ...) override __attribute__((format(printf, 3, 4)))                   \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        char line[1024];                                                                                               \
        vsnprintf(line, sizeof(line), format, args);                                                                   \
        va_end(args);                                                                                                  \
    }
    CV_FUZZ_DISCARDING_LEVEL(d)
    CV_FUZZ_DISCARDING_LEVEL(i)
    CV_FUZZ_DISCARDING_LEVEL(w)
    CV_FUZZ_DISCARDING_LEVEL(e)
    CV_FUZZ_DISCARDING_LEVEL(f)
#undef CV_FUZZ_DISCARDING_LEVEL
};

// Installs the discarding logger, at every level, for the whole process.
inline void installDiscardingLogger()
{
    static DiscardingLogger logger;
    globalLogger = &logger;
}

// Stops the run as a crash with a line saying which promise broke.
[[noreturn]] inline void fail(const char* what)
{
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

inline void check(bool holds, const char* what)
{
    if (!holds)
        fail(what);
}

// Reads a fuzz input front to back: a few leading bytes choose what a target
// does, the rest is the text under test.
class InputReader
{
  public:
    InputReader(const uint8_t* data, size_t size) : _data(data), _size(size) {}

    // The next byte, or 0 once the input is used up.
    uint8_t byte()
    {
        if (_offset >= _size)
            return 0;
        return _data[_offset++];
    }
    // The next count bytes (fewer at the end).
    std::string take(size_t count)
    {
        const size_t n = count < remaining() ? count : remaining();
        std::string text(reinterpret_cast<const char*>(_data + _offset), n);
        _offset += n;
        return text;
    }
    // Everything up to the next separator byte (which is skipped), or to the
    // end: lets one input carry several texts.
    std::string takeUntil(uint8_t separator)
    {
        size_t end = _offset;
        while (end < _size && _data[end] != separator)
            ++end;
        std::string text(reinterpret_cast<const char*>(_data + _offset), end - _offset);
        _offset = end < _size ? end + 1 : end;
        return text;
    }
    std::string rest() { return take(remaining()); }
    const uint8_t* cursor() const { return _data + _offset; }
    size_t remaining() const { return _size - _offset; }

  private:
    const uint8_t* _data;
    size_t _size;
    size_t _offset = 0;
};

// Read sizes drawn from a seed: the same seed always splits an input the
// same way, so a finding replays.
class ReadSizes
{
  public:
    explicit ReadSizes(uint32_t seed) : _state(seed | 1u) {}

    // Mostly small reads (to cut headers and payloads anywhere), sometimes
    // one large enough to hold several frames.
    size_t next()
    {
        _state ^= _state << 13;
        _state ^= _state >> 17;
        _state ^= _state << 5;
        const uint32_t kind = _state & 7u;
        if (kind == 0)
            return 1 + (_state >> 8) % 65536;
        if (kind == 1)
            return 1;
        return 1 + (_state >> 8) % 24;
    }

  private:
    uint32_t _state;
};

} // namespace FuzzSupport
