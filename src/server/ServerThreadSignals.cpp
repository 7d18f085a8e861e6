/*
 * Blocks three signals on the constructing thread and puts its earlier mask back on destruction.
 */
#include "server/ServerThreadSignals.h"

#include <pthread.h>

sigset_t ScopedServerSignalBlock::workerBlockedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

ScopedServerSignalBlock::ScopedServerSignalBlock()
{
    const sigset_t blocked = workerBlockedSignals();
    _restore = pthread_sigmask(SIG_BLOCK, &blocked, &_previous) == 0;
}

ScopedServerSignalBlock::~ScopedServerSignalBlock()
{
    // _previous holds a mask only if the blocking call succeeded.
    if (_restore)
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}
