#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ILogger.h"

// Keeps every formatted log line ("<level letter> <tag> <text>") and installs
// itself as the global logger for its lifetime.
class RecordingLogger : public ILogger
{
  public:
    RecordingLogger() : _previous(globalLogger) { globalLogger = this; }
    ~RecordingLogger() override { globalLogger = _previous; }

    void d(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record('D', tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record('I', tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record('W', tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record('E', tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record('F', tag, format, args);
        va_end(args);
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _lines.clear();
    }
    // Lines whose text (after level and tag) equals text exactly.
    int count(char level, const std::string& text)
    {
        int n = 0;
        for (const std::string& line : lines())
        {
            size_t space = line.find(' ', 2);
            if (line[0] == level && space != std::string::npos && line.compare(space + 1, std::string::npos, text) == 0)
                ++n;
        }
        return n;
    }
    bool mentions(const std::string& fragment)
    {
        for (const std::string& line : lines())
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }

  private:
    void record(char level, const char* tag, const char* format, va_list args)
    {
        char text[8192];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back(std::string(1, level) + " " + tag + " " + text);
    }

    ILogger* _previous;
    // _lock protects the following state.
    std::mutex _lock;
    std::vector<std::string> _lines;
};
