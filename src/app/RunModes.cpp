/*
 * Holds the main thread until the run should end, then takes the server down under a time limit.
 * The signal handler does no more than ignore its signal from then on and set stopRequested, which
 * the waiting loop polls. stopAndRelease() and its guard task share shutdownInProgress in the same
 * way.
 */
#include "app/RunModes.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/Console.h"
#include "app/ProcessGlobals.h"
#include "server/Corvane.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "main";

} // namespace

namespace RunModes
{

int64_t maxRunWaitMs(int32_t maxRunSecs)
{
    // Widened before the multiplication: 2147484 seconds already give 2147484000, above the 32-bit
    // maximum of 2147483647.
    return static_cast<int64_t>(maxRunSecs) * 1000;
}

void onStopSignal(int signalNumber)
{
    signal(signalNumber, SIG_IGN);
    stopRequested.store(true);
}

void waitForStopSignal()
{
    CV_LOGI(kTag, "reached non-interactive running state");
    while (!stopRequested.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopSignalPollMs));
}

void hungShutdownMonitor()
{
    const int64_t startMs = Utils::steadyNowMs();
    while (shutdownInProgress.load())
    {
        if (Utils::steadyNowMs() - startMs > kHungShutdownLimitMs)
        {
            printf("\n\nERROR: killing process due to hung shutdown\n\n!");
            fflush(stdout);
            Utils::killProcessGroup();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kHungShutdownPollMs));
    }
}

void catchStopSignalsDuringStart(bool interactive, int32_t maxRunSecs)
{
    if (interactive || maxRunSecs >= 1)
        return;
    signal(SIGINT, onStopSignal);
    signal(SIGTERM, onStopSignal);
}

void run(bool interactive, int32_t maxRunSecs)
{
    // A positive run time wins over the console: run(true, 5) sleeps five seconds and shows no
    // prompt.
    if (maxRunSecs < 1 && interactive)
    {
        if (runConsole() != Console::Ending::EndOfInput)
            return;
        // Without input the console cannot be left with q: the signals end
        // the run instead of a prompt repeated for ever.
        CV_LOGI(kTag, "end of console input - running in non-interactive mode");
    }
    else
    {
        CV_LOGI(kTag, "running in non-interactive mode");
    }

    if (maxRunSecs < 1)
    {
        // Installed again here because a console run that reached end of input arrives without
        // these handlers.
        signal(SIGINT, onStopSignal);
        signal(SIGTERM, onStopSignal);
        waitForStopSignal();
    }
    else
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(maxRunWaitMs(maxRunSecs)));
    }
}

int stopAndRelease()
{
    CV_LOGD(kTag, "stopping...");
    // Must be set before the guard is submitted, or the guard could find it false and return at
    // once.
    shutdownInProgress.store(true);

    std::unique_ptr<TaskExecutor> stopMonitor(new TaskExecutor());
    stopMonitor->setName("stopMonitor");
    stopMonitor->start(0);
    stopMonitor->submit(
        "startProduct", []() { hungShutdownMonitor(); }, 0, 0, -1);

    Corvane* server = globalServer;
    if (server != nullptr)
    {
        server->stop();
        globalServer = nullptr;
        delete server;
    }

    // Must be cleared before the executor is stopped, since the guard otherwise stays in its loop
    // until the limit.
    shutdownInProgress.store(false);
    CV_LOGD(kTag, "stopped");

    stopMonitor->stop();
    releaseGlobals();
    platformDeinit();
    stopMonitor.reset();
    return 0;
}

} // namespace RunModes
