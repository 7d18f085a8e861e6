/*
 * Drives a listener that waits on a named POSIX semaphore in its own thread and calls back once
 * per post. The fixture gives each test a fresh name, plays the posting side through its own
 * sem_open handles and finds the listener's thread through /proc. The callback only raises an
 * atomic counter, which the test thread polls with a time limit, so a lost post fails a test
 * instead of hanging it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "shared/SignalListener.h"

namespace
{

// userData must point to a std::atomic<int> that outlives the listener, because the call comes
// from the listener's thread.
void countCall(void* userData)
{
    static_cast<std::atomic<int>*>(userData)->fetch_add(1);
}

// Waits, bounded, until the counter reaches n.
bool reaches(const std::atomic<int>& counter, int n)
{
    // At most 1000 naps of 10 ms, about 10 seconds; the load after the loop still catches a count
    // reached during the last nap.
    for (int i = 0; i < 1000 && counter.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counter.load() >= n;
}

class SemaphoreFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        static int serial = 0;
        // The process id separates concurrent runs and the serial separates the tests of one
        // process, so they do not share a semaphore.
        _name = "/cvsig-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    }
    void TearDown() override { sem_unlink(_name.c_str()); }

    // Another process's view: open the existing semaphore and post it.
    void postFromOutside(int times)
    {
        // Without O_CREAT the open fails for a name that does not exist, so it cannot hide a
        // listener that never created its semaphore.
        sem_t* s = sem_open(_name.c_str(), 0);
        ASSERT_NE(SEM_FAILED, s) << "errno " << errno;
        for (int i = 0; i < times; ++i)
            sem_post(s);
        sem_close(s);
    }

    bool nameExists()
    {
        sem_t* s = sem_open(_name.c_str(), 0);
        if (s == SEM_FAILED)
            return false;
        sem_close(s);
        return true;
    }

    // The listener thread's kernel id, found by its (15-byte) name.
    pid_t listenerTid()
    {
        // The prefix takes 12 of the 15 characters Linux keeps, so only "/cv" of _name takes part
        // in the match.
        const std::string comm = ("sigListener:" + _name).substr(0, 15);
        pid_t tid = 0;
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr)
            return 0;
        while (dirent* e = readdir(dir))
        {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            std::getline(f, line);
            // A thread that ended since readdir leaves the line empty, which matches nothing.
            if (line == comm)
                tid = static_cast<pid_t>(std::stoi(e->d_name));
        }
        closedir(dir);
        return tid;
    }

    std::string _name;
};

// Unlike SIG_IGN, a handler that does nothing still lets the signal interrupt a blocking call.
void ignoreSignal(int) {}

} // namespace

TEST_F(SemaphoreFixture, CallsBackOncePerPostAndUnlinksTheNameAtStop)
{
    std::atomic<int> calls{0};
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(_name.c_str(), countCall, &calls));
    EXPECT_TRUE(nameExists());

    postFromOutside(3);
    ASSERT_TRUE(reaches(calls, 3));
    postFromOutside(1);
    ASSERT_TRUE(reaches(calls, 4));

    listener.stop();
    EXPECT_EQ(4, calls.load()) << "stop's own wake-up is not a signal";
    EXPECT_FALSE(nameExists());
    listener.stop();
}

TEST_F(SemaphoreFixture, PostsMadeBeforeStartAreDeliveredOnStart)
{
    // The count is 2 before any listener exists, so start has to open this semaphore without
    // resetting it.
    sem_t* s = sem_open(_name.c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(SEM_FAILED, s);
    sem_post(s);
    sem_post(s);
    sem_close(s);

    std::atomic<int> calls{0};
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(_name.c_str(), countCall, &calls));
    EXPECT_TRUE(reaches(calls, 2));
}

TEST_F(SemaphoreFixture, SurvivesASignalInterruptingItsWait)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    // sa_flags stays 0, so without SA_RESTART an interrupted semaphore wait returns EINTR instead
    // of being resumed by the kernel.
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));

    std::atomic<int> calls{0};
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(_name.c_str(), countCall, &calls));
    pid_t tid = 0;
    for (int i = 0; i < 500 && tid == 0; ++i)
    {
        tid = listenerTid();
        if (tid == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(0, tid);

    for (int i = 0; i < 3; ++i)
    {
        // tgkill aims at the listener's thread; kill would let the kernel choose any thread of the
        // process.
        ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), tid, SIGUSR2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(tid, listenerTid()) << "the listener thread ended on signal " << i + 1;
    }
    postFromOutside(1);
    EXPECT_TRUE(reaches(calls, 1));
    listener.stop();
    // The handler belongs to the whole process, so the previous one is put back for later tests.
    sigaction(SIGUSR2, &previous, nullptr);
}

TEST_F(SemaphoreFixture, RestartMovesToTheNewName)
{
    std::atomic<int> calls{0};
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(_name.c_str(), countCall, &calls));
    const std::string first = _name;
    // TearDown will now unlink only the second name; removing the first is up to the restart.
    _name += "-b";
    ASSERT_TRUE(listener.start(_name.c_str(), countCall, &calls));
    sem_t* old = sem_open(first.c_str(), 0);
    EXPECT_EQ(SEM_FAILED, old) << "the previous name is unlinked";
    if (old != SEM_FAILED)
        sem_close(old);
    postFromOutside(1);
    EXPECT_TRUE(reaches(calls, 1));
}

TEST_F(SemaphoreFixture, StopsEvenWhenAnotherListenerTakesItsWakeUp)
{
    // Two daemons with the same node id share the semaphore name: the post
    // with which one stops its own listener may wake the other one instead.
    for (int round = 0; round < 5; ++round)
    {
        std::atomic<int> calls{0};
        Sys::SignalListener first;
        Sys::SignalListener second;
        ASSERT_TRUE(first.start(_name.c_str(), countCall, &calls));
        ASSERT_TRUE(second.start(_name.c_str(), countCall, &calls));
        // Gives both threads time to block in their wait, where the post from first.stop() can
        // wake either of them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first.stop();
        second.stop();
    }
}

TEST(SignalListener, StartFailsOnAnUnusableName)
{
    std::atomic<int> calls{0};
    Sys::SignalListener listener;
    // A name with an inner slash is refused by the platform.
    EXPECT_FALSE(listener.start("/cv/not/allowed", countCall, &calls));
    listener.stop();
}
