/*
 * Checks how the GlobalVars record guards and finally deletes the UrlRetriever objects held in its
 * in-flight and finished collections. Both collections are changed under the record's lock, and
 * deleting the record deletes the fetches still in them. The last test runs a real fetch against a
 * silent loopback server, so that its completion callback needs the lock while the record is being
 * destroyed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "shared/GlobalVars.h"
#include "shared/RecordingLogger.h"
#include "shared/UrlRetriever.h"

TEST(ProcessRecord, LockIsRecursive)
{
    GlobalVars vars;
    std::lock_guard<std::recursive_mutex> outer(vars.getLock());
    // try_lock reports a refusal as a test failure, where lock could hang. The unlock below
    // balances this second acquisition; the guard releases the first.
    ASSERT_TRUE(vars.getLock().try_lock());
    vars.getLock().unlock();
}

TEST(ProcessRecord, DeletesEveryFetchLeftInItsCollectionsOnce)
{
    // Under the sanitizers a fetch left behind is a leak and a second delete a
    // double free.
    GlobalVars* vars = new GlobalVars();
    UrlRetriever* inFlight = new UrlRetriever();
    UrlRetriever* finished = new UrlRetriever();
    // Listed in both collections, so a destructor that deleted each list separately would free it
    // twice.
    UrlRetriever* inBoth = new UrlRetriever();
    {
        std::lock_guard<std::recursive_mutex> guard(vars->getLock());
        vars->getInFlightFetches().insert(inFlight);
        vars->getInFlightFetches().insert(inBoth);
        vars->getFinishedFetches().push_back(finished);
        vars->getFinishedFetches().push_back(inBoth);
    }
    delete vars;
}

TEST(ProcessRecord, FetchCompletingWhileTheRecordGoesNeitherBlocksNorIsDeletedTwice)
{
    RecordingLogger quiet;
    // A loopback server that takes the connection and never answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port; getsockname then reads it back for
    // the URL.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));

    GlobalVars* vars = new GlobalVars();
    std::atomic<int> completions(0);
    UrlRetriever* fetch = new UrlRetriever();
    fetch->setUrl(("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/").c_str());
    fetch->setCompletionCallback(
        [vars, &completions](UrlRetriever* done)
        {
            // What discovery's completion does: move the fetch to the finished list.
            std::lock_guard<std::recursive_mutex> guard(vars->getLock());
            vars->getInFlightFetches().erase(done);
            vars->getFinishedFetches().push_back(done);
            ++completions;
        });
    {
        std::lock_guard<std::recursive_mutex> guard(vars->getLock());
        vars->getInFlightFetches().insert(fetch);
    }
    ASSERT_TRUE(fetch->fetchAsync());

    delete vars;
    // Exactly one completion has to have run by the time delete returns. The callback uses vars
    // and completions, so it must not run any later.
    EXPECT_EQ(1, completions.load());
    close(listener);
}
