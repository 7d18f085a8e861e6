#pragma once

#include <cstdint>

// What "main" does once the server runs: keep the process alive in one run
// mode, then stop and delete the server under the hung-shutdown guard.
namespace RunModes
{

// How long the server's stop may take, counted from the start of the guard
// task, before the guard kills the whole process group.
constexpr int64_t kHungShutdownLimitMs = 9999;
// How often the guard looks at shutdownInProgress.
constexpr int kHungShutdownPollMs = 100;
// How often the signal wait looks at stopRequested.
constexpr int kStopSignalPollMs = 1000;

// The wait of the timed run mode, in 64 bits: every positive 32-bit second
// count is waited for in full.
int64_t maxRunWaitMs(int32_t maxRunSecs);

// Runs the mode the command line chose and returns when it ends.
void run(bool interactive, int32_t maxRunSecs);

// Before the server starts: in the run mode that waits for a signal, a
// SIGINT or SIGTERM that comes while the server is still starting is kept
// (stopRequested) and ends the run as soon as it begins, with the full stop,
// instead of killing a process that already serves links.
void catchStopSignalsDuringStart(bool interactive, int32_t maxRunSecs);

// The stop sequence after any run mode: stops and deletes globalServer
// under the guard, then releases the process-wide objects. Answers the exit
// status, 0.
int stopAndRelease();

// SIGINT / SIGTERM handler of the signal wait: ignores further signals of
// that number and sets stopRequested. Async-signal-safe.
void onStopSignal(int signalNumber);

// Returns once stopRequested is set, looking every kStopSignalPollMs.
void waitForStopSignal();

// The guard: returns once shutdownInProgress is cleared; when it is still set
// kHungShutdownLimitMs after the guard started, prints an error and sends
// SIGKILL to the process group.
void hungShutdownMonitor();

} // namespace RunModes
