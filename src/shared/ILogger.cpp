/*
 * Holds the global logger pointer and releases the prefix, which must come from malloc because
 * free() takes it.
 */
#include "shared/ILogger.h"

#include <cstdlib>

ILogger* globalLogger = nullptr;

ILogger::~ILogger()
{
    free(_prefix);
    _prefix = nullptr;
}
