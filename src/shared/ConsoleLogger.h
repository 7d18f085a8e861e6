#pragma once

#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>

// The process-wide logger. The calling thread formats each line under the
// format lock into one shared buffer and posts a copy to the logger's own
// worker thread "logger", which writes lines in the order their calls took
// the lock: to standard output (coloured, with an emoji marker, or plain), or
// framed as 0x02 line 0x03 on a given descriptor, and optionally to syslog.
// A caller never waits for output: when output stalls and the queue is full,
// its line is dropped and counted, and the worker reports the count in one
// line once a write completes again.
class ConsoleLogger : public ILogger
{
  public:
    // Receives every formatted line instead of the output worker.
    using OutputHook = void (*)(int level, const char* tag, const char* line);

    // At most this many lines wait for output; beyond that lines are dropped
    // (and counted) rather than blocking callers.
    static constexpr size_t kMaxQueuedLines = 8192;
    // Size of the shared line buffer; a line (head and message) holds at most
    // kLineBufferSize - 1 characters and is cut there.
    static constexpr size_t kLineBufferSize = 32768;
    // How long destruction waits for queued lines to be written. Output that
    // stalls longer (a pipe nobody reads) must not hold the process at exit:
    // what is left is then dropped and counted.
    static constexpr int kExitDrainMs = 3000;

    explicit ConsoleLogger(const char* ident);
    ~ConsoleLogger() override;

    // Stops the output worker; lines still queued are discarded unwritten.
    void disable() override;

    void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    // Returns once any log call in progress has handed its line to the
    // output worker; does not wait for queued lines to be written.
    void flush() override;

    bool isFiltered(const char* tag, const char* format);
    void openSyslog();
    void closeSyslog();
    void setUseColors(bool on) { _useColors = on; }
    void setUseEmoji(bool on) { _useEmoji = on; }
    void setOutputHook(OutputHook hook);
    void syslogLine(int level, const char* text);

    // Rounds microseconds to the nearest millisecond (ties to even); a result
    // of 1000 carries into seconds and gives 0.
    static int roundMilliseconds(long& seconds, long microseconds);

  protected:
    // Writes the line head at the start of the line buffer; returns its length.
    int formatLineHead(const char* letter, const char* tag);
    // Writes one line to standard output or, framed, to the output
    // descriptor. Serialised with every other writeLine call.
    void writeLine(int level, const char* colour, const char* emoji, const char* line);

  private:
    void log(int level, const char* tag, const char* format, va_list args) __attribute__((format(printf, 4, 0)));
    // On the worker, after a write returned: reports the lines dropped since
    // the last report, if any.
    void reportDroppedLines();
    void writeFramed(int fd, const char* line);
    // Destruction, after the drain ran out of time: interrupts the worker's
    // write until it has run (and dropped) what was queued.
    void abandonOutput();

    // _formatLock protects the following state and serialises the start and
    // stop of the output worker.
    std::mutex _formatLock;
    OutputHook _outputHook = nullptr;
    std::unique_ptr<char[]> _lineBuffer;

    std::string _ident; // syslog keeps a pointer to it
    bool _useColors = true;
    bool _useEmoji = false;
    bool _syslogOpened = false;

    // _outputLock keeps whole lines together between the worker and
    // writeLine callers outside it.
    std::mutex _outputLock;

    // Lines refused since the worker last reported; callers add, the worker
    // takes.
    std::atomic<uint64_t> _droppedLines{0};

    // Set by destruction when the drain ran out of time: the worker then
    // writes nothing more, and a write it is blocked in is interrupted.
    std::atomic<bool> _abandonOutput{false};
    // The worker's thread, for that interruption: set by each output task
    // while it runs, 0 between tasks.
    std::atomic<pthread_t> _writerThread{0};
    // Lines given up at exit.
    std::atomic<uint64_t> _abandonedLines{0};

    // The executor "logger": bounded at kMaxQueuedLines, no slow-task
    // threshold and no watchdog, so it never logs under its own queue lock.
    TaskExecutor _output;
};
