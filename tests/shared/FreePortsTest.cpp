#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "shared/FreePorts.h"

namespace
{

// A few ports of the test's own, drawn from until none is left.
constexpr int kRangePorts = 4;

struct Holder
{
    const char* name;
    // The ports are first drawn by another test process, which holds them
    // while this one draws.
    bool otherProcess;
};

void PrintTo(const Holder& holder, std::ostream* out)
{
    *out << holder.name;
}

class FreePortsOffered : public ::testing::TestWithParam<Holder>
{
  protected:
    // Every port of [low, high] freePortIn offers, until it finds none.
    static std::vector<int> drawAll(int type, int low, int high)
    {
        std::vector<int> ports;
        for (int i = 0; i <= high - low; ++i)
        {
            const int port = FreePorts::freePortIn(type, low, high);
            if (port < 0)
                break;
            ports.push_back(port);
        }
        return ports;
    }

    // What a child process drew of [low, high], while it still holds them;
    // it exits once release is closed.
    static std::vector<int> drawnByChild(int low, int high, pid_t& child, int& release)
    {
        int drawn[2];
        int held[2];
        if (::pipe(drawn) != 0 || ::pipe(held) != 0)
            return {};
        child = ::fork();
        if (child == 0)
        {
            ::close(drawn[0]);
            ::close(held[1]);
            const std::vector<int> ports = drawAll(SOCK_STREAM, low, high);
            const ssize_t bytes = static_cast<ssize_t>(ports.size() * sizeof(int));
            const bool told = ::write(drawn[1], ports.data(), ports.size() * sizeof(int)) == bytes;
            ::close(drawn[1]);
            char byte;
            while (::read(held[0], &byte, 1) > 0)
            {
            }
            ::_exit(told ? 0 : 1);
        }
        ::close(drawn[1]);
        ::close(held[0]);
        release = held[1];
        std::vector<int> ports(kRangePorts);
        const ssize_t got = ::read(drawn[0], ports.data(), ports.size() * sizeof(int));
        ::close(drawn[0]);
        ports.resize(got > 0 ? static_cast<size_t>(got) / sizeof(int) : 0);
        return ports;
    }
};

// A port offered stays taken while its taker lives, in its own process and
// in every other test process, for either type of socket.
TEST_P(FreePortsOffered, APortOfferedIsNotOfferedAgainWhileItsTakerLives)
{
    // A range of this process's and this case's own, so that test
    // processes running at once seldom share it.
    const int low = FreePorts::ephemeralRangeStart() - FreePorts::kAllowedBelowEphemeral +
                    (static_cast<int>(::getpid() % 1000) * 2 + (GetParam().otherProcess ? 1 : 0)) * kRangePorts;
    const int high = low + kRangePorts - 1;

    pid_t child = -1;
    int release = -1;
    const std::vector<int> first =
        GetParam().otherProcess ? drawnByChild(low, high, child, release) : drawAll(SOCK_STREAM, low, high);
    ASSERT_FALSE(first.empty()) << "no port of " << low << "-" << high << " was free";

    const std::vector<int> again[] = {drawAll(SOCK_STREAM, low, high), drawAll(SOCK_DGRAM, low, high)};
    const std::set<int> taken(first.begin(), first.end());
    for (const std::vector<int>& ports : again)
    {
        for (int port : ports)
            EXPECT_EQ(0u, taken.count(port)) << port << " offered twice";
    }

    if (child > 0)
    {
        ::close(release);
        int status = -1;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, FreePortsOffered,
                         ::testing::Values(Holder{"SameProcess", false}, Holder{"OtherProcess", true}),
                         [](const ::testing::TestParamInfo<Holder>& info) { return std::string(info.param.name); });

} // namespace
