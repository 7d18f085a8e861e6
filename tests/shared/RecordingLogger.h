#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ILogger.h"

// A logger whose five level methods all end in write(), with the level's letter.
class LetterLogger : public ILogger
{
  public:
    void d(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        write('D', tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        write('I', tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        write('W', tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        write('E', tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        write('F', tag, format, args);
        va_end(args);
    }

  protected:
    virtual void write(char level, const char* tag, const char* format, va_list args) = 0;
};

// The process logger of the tests: hands every line to the innermost live
// RecordingLogger, or to the logger it was installed over while none lives.
// Recorders come and go while server threads log, so the global logger
// itself is set once, before any test starts a thread (the test main does
// it); the relay's lock also keeps a recorder alive while a line reaches it.
class RecordingLogRelay : public LetterLogger
{
  public:
    static RecordingLogRelay& instance()
    {
        static RecordingLogRelay relay;
        return relay;
    }
    // Makes the relay the process logger over fallback.
    void install(ILogger* fallback)
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _fallback = fallback != this ? fallback : nullptr;
        }
        globalLogger = this;
    }
    void add(ILogger* recorder)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _recorders.push_back(recorder);
    }
    void remove(ILogger* recorder)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _recorders.erase(std::find(_recorders.begin(), _recorders.end(), recorder));
    }

    bool isEnabled(int level) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        ILogger* target = targetLocked();
        return target != nullptr && target->isEnabled(level);
    }

  private:
    ILogger* targetLocked() { return _recorders.empty() ? _fallback : _recorders.back(); }
    void write(char level, const char* tag, const char* format, va_list args) override
    {
        char text[8192];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(_lock);
        ILogger* target = targetLocked();
        if (target == nullptr)
            return;
        switch (level)
        {
        case 'D':
            target->d(tag, "%s", text);
            break;
        case 'I':
            target->i(tag, "%s", text);
            break;
        case 'W':
            target->w(tag, "%s", text);
            break;
        case 'E':
            target->e(tag, "%s", text);
            break;
        default:
            target->f(tag, "%s", text);
            break;
        }
    }

    // _lock protects the following state.
    std::mutex _lock;
    std::vector<ILogger*> _recorders;
    ILogger* _fallback = nullptr;
};

// Keeps every formatted log line ("<level letter> <tag> <text>") logged
// during its lifetime, through the relay above.
class RecordingLogger : public LetterLogger
{
  public:
    RecordingLogger()
    {
        RecordingLogRelay& relay = RecordingLogRelay::instance();
        relay.add(this);
        // Only where a test replaced the process logger itself.
        if (globalLogger != &relay)
            relay.install(globalLogger);
    }
    ~RecordingLogger() override { RecordingLogRelay::instance().remove(this); }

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
    void write(char level, const char* tag, const char* format, va_list args) override
    {
        char text[8192];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back(std::string(1, level) + " " + tag + " " + text);
    }

    // _lock protects the following state.
    std::mutex _lock;
    std::vector<std::string> _lines;
};
