#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>

#include "common/NetworkNamespace.h"
#include "server/CorvaneTestAccess.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"
#include "server/media/MediaOutbox.h"
#include "shared/BufferPool.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"
#include "shared/ReferencedBuffer.h"

namespace
{

// Datagrams leave through v0 for a neighbour fixed in place, and v0's queue
// lets a byte out every few milliseconds: every datagram sent stays charged
// to the socket, and a small send buffer is full after a handful of them, as
// a sender faster than its link fills it.
constexpr const char* kSlowLink = "ip link set lo up && ip link add v0 type veth peer name v1 && "
                                  "ip addr add 10.78.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
                                  "ip neigh replace 10.78.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent && "
                                  "tc qdisc add dev v0 root tbf rate 1kbit burst 2kb limit 10mb";

// The UDP counter of send attempts the kernel refused for want of buffer
// space, in the calling thread's network namespace.
long refusedSends()
{
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values))
    {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
        {
            if (name == "SndbufErrors")
                return std::stol(value);
        }
    }
    return -1;
}

// An i/o loop of the test's own; its base outlives it, for what is bound to it.
struct Loop
{
    explicit Loop(event_base* base) : _base(base)
    {
        _thread = std::thread([this]() { event_base_loop(_base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    ~Loop()
    {
        event_base_loopexit(_base, nullptr);
        _thread.join();
    }

  private:
    event_base* const _base;
    std::thread _thread;
};

TEST(MediaOutbox, AFullSendBufferCostsOneRefusedCallAndABudgetOfLines)
{
    std::string why;
    const bool ran = NetworkNamespace::run(
        kSlowLink,
        [&]()
        {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            const int smallest = 1;
            ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)));
            uint8_t key[MediaCrypto::kKeyBytes] = {7};
            MediaCrypto crypto;
            ASSERT_TRUE(crypto.setUpWithKey(1, key, nullptr, 0));
            sockaddr_storage to = {};
            sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(to);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(9);
            inet_pton(AF_INET, "10.78.0.2", &v4.sin_addr);

            const long refusedBefore = refusedSends();
            ASSERT_LE(0, refusedBefore);
            RecordingLogger log;
            BufferPool pool;
            evthread_use_pthreads();
            event_base* base = event_base_new();
            ASSERT_NE(nullptr, base);
            {
                MediaOutbox outbox(base, crypto.newEncryptor());
                std::unique_ptr<Loop> loop(new Loop(base));
                outbox.setSocket(std::make_shared<MediaSendSocket>(fd));
                const std::vector<uint8_t> frame(200, 0x5A);
                ReferencedBuffer* body = pool.allocate(frame.data(), frame.size());
                // Ten batches in one drain.
                constexpr size_t kDatagrams = 10 * MediaOutbox::kSendBatch;
                for (size_t i = 0; i < kDatagrams; ++i)
                    outbox.stage(*body, 42, 0x1234, static_cast<uint32_t>(i + 1), MediaDatagram::kOpMedia, to,
                                 sizeof(sockaddr_in));
                body->release();
                outbox.publish();
                EXPECT_TRUE(eventually([&]() { return outbox.queuedCount() == 0; }));
            }
            event_base_free(base);

            // The buffer filled (or the case shows nothing), and the loop
            // stopped calling once it had: one refusal ends the partial call,
            // one the call that found no room.
            const long refused = refusedSends() - refusedBefore;
            ASSERT_GE(refused, 1);
            EXPECT_LE(refused, 2);
            int lines = 0, withErrno = 0, suppressions = 0;
            for (const std::string& line : log.lines())
            {
                const bool failure = line.find("sendto() failed for streamed udp packet to ci=42") != std::string::npos;
                lines += failure ? 1 : 0;
                withErrno += failure && line.find("errno=11") != std::string::npos ? 1 : 0;
                suppressions += line.find("failed media datagram sends") != std::string::npos &&
                                        line.find("suppressing the rest") != std::string::npos
                                    ? 1
                                    : 0;
            }
            EXPECT_EQ(static_cast<int>(LogBudget::kLinesPerWindow), lines);
            EXPECT_EQ(lines, withErrno);
            EXPECT_EQ(1, suppressions);
        },
        why);
    if (!ran)
        GTEST_SKIP() << "network namespaces are not available here: " << why;
}

} // namespace
