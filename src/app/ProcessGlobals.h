#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Corvane;

// Process-wide values of the daemon's life. "main" sets and clears them all;
// the two flags are also read on other threads, hence atomic.

// Longest configuration path kept; a longer one is cut.
constexpr size_t kMaxConfigurationPathLength = 4096;

// The running server; null before it is built and after it is deleted.
extern Corvane* globalServer;
// 32 upper-case hexadecimal digits, new at every start; the value of "${instance}".
extern std::string instanceId;
// Empty means "no configuration file".
extern char configurationFilePath[kMaxConfigurationPathLength + 1];
// Console commands given with -ic:, in command-line order.
extern std::vector<std::string> initialCommands;
// Wall-clock start in milliseconds since the epoch.
extern int64_t processStartMs;
// Monotonic clock at the same moment.
extern int64_t processStartMonotonicMs;

// Set by the stop signal handler; ends the signal wait (and the console).
extern std::atomic<bool> stopRequested;
// True from the start of the stop sequence until the server object is deleted.
extern std::atomic<bool> shutdownInProgress;

// A new instance id: a fresh UUID with every '-', '{' and '}' removed, upper case.
std::string makeInstanceId();

// Deletes globalVars (and with it the certificate store), then the logger,
// clearing each pointer before its object goes.
void releaseGlobals();
