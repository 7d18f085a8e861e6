#pragma once

#include <signal.h>

// The process signals that only the start-up thread may take: SIGHUP, SIGINT
// and SIGTERM. Every thread the server starts inherits them blocked, so that
// the kernel delivers them to "main" (whose wait loop and libevent's signal
// pipe handle them) and never to a worker that does not expect them.
//
// Blocks them on the calling thread for the guard's life; threads created
// meanwhile keep the blocked mask for good. The caller's mask is restored on
// destruction.
class ScopedServerSignalBlock
{
  public:
    ScopedServerSignalBlock();
    ~ScopedServerSignalBlock();
    ScopedServerSignalBlock(const ScopedServerSignalBlock&) = delete;
    ScopedServerSignalBlock& operator=(const ScopedServerSignalBlock&) = delete;

    // The set a worker thread must block.
    static sigset_t workerBlockedSignals();

  private:
    sigset_t _previous;
    bool _restore = false;
};
