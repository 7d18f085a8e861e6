#include <gtest/gtest.h>

#include <event2/thread.h>
#include <event2/util.h>

#include "server/IoEventLoops.h"
#include "shared/RecordingLogger.h"

namespace
{

TEST(IoEventLoops, LibeventsOwnMessagesGoThroughTheLogger)
{
    // As the server does before its loops exist: stopping a loop from
    // another thread relies on libevent's locks.
    ASSERT_EQ(0, evthread_use_pthreads());
    RecordingLogger log;
    IoEventLoops loops;
    loops.start(1);
    // A call libevent answers with a warning of its own.
    EXPECT_NE(0, evutil_make_socket_nonblocking(-1));
    EXPECT_TRUE(log.mentions("fcntl(-1, F_GETFL)"));
    loops.exitAndJoin();
}

} // namespace
