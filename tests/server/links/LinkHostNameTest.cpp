#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/NetworkNamespace.h"
#include "server/FakeConnectionOwner.h"
#include "server/LoopbackTls.h"
#include "server/links/Connection.h"

using namespace LoopbackTls;

namespace
{

// The name server of the test's namespace (127.0.0.1:53): holds every
// query until the test releases it, so the test knows that a lookup is
// still pending without timing anything; then answers A queries for the
// served name with 127.0.0.1 and everything else with "no such name".
class HeldNameServer
{
  public:
    explicit HeldNameServer(const std::string& servedName) : _servedName(servedName) {}
    ~HeldNameServer()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            ::close(_fd);
    }
    // In the namespace, before the first lookup.
    bool start()
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        _thread = std::thread([this] { serve(); });
        return true;
    }
    // Queries are answered from now on.
    void release() { _released = true; }
    int queries() const { return _queries; }

  private:
    struct Query
    {
        std::vector<uint8_t> bytes;
        sockaddr_in from;
    };

    void serve()
    {
        std::vector<Query> held;
        for (int i = 0; i < 30 * kWaitMs && !_stop; ++i)
        {
            pollfd p = {_fd, POLLIN, 0};
            if (poll(&p, 1, 1) == 1)
            {
                Query query;
                query.bytes.resize(512);
                socklen_t length = sizeof(query.from);
                const ssize_t n = recvfrom(_fd, query.bytes.data(), query.bytes.size(), 0,
                                           reinterpret_cast<sockaddr*>(&query.from), &length);
                if (n >= 12)
                {
                    query.bytes.resize(static_cast<size_t>(n));
                    held.push_back(query);
                    ++_queries;
                }
            }
            if (!_released)
                continue;
            for (const Query& query : held)
                answer(query);
            held.clear();
        }
    }

    void answer(const Query& query)
    {
        // The question: labels up to the empty one, then type and class.
        std::string name;
        size_t at = 12;
        while (at < query.bytes.size() && query.bytes[at] != 0 && at + 1 + query.bytes[at] <= query.bytes.size())
        {
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(&query.bytes[at + 1]), query.bytes[at]);
            at += 1 + query.bytes[at];
        }
        if (at + 5 > query.bytes.size())
            return;
        const size_t questionEnd = at + 5;
        const bool served = name == _servedName;
        const bool typeA = query.bytes[at + 1] == 0 && query.bytes[at + 2] == 1;
        std::vector<uint8_t> reply(query.bytes.begin(), query.bytes.begin() + static_cast<long>(questionEnd));
        reply[2] = 0x81;                 // an answer, recursion desired
        reply[3] = served ? 0x80 : 0x83; // recursion available; "no such name" unless served
        reply[6] = 0;
        reply[7] = served && typeA ? 1 : 0;
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (served && typeA)
        {
            const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            reply.insert(reply.end(), record, record + sizeof(record));
        }
        sendto(_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from), sizeof(query.from));
    }

    const std::string _servedName;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _released{false};
    std::atomic<int> _queries{0};
    std::thread _thread;
};

// A resolv.conf naming the namespace's own name server.
class ResolverConfiguration
{
  public:
    ResolverConfiguration()
    {
        char path[] = "/tmp/cvresolvXXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return;
        const std::string text = "nameserver 127.0.0.1\n";
        _made = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        _path = path;
    }
    ~ResolverConfiguration()
    {
        if (!_path.empty())
            unlink(_path.c_str());
    }
    bool made() const { return _made; }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
    bool _made = false;
};

// Runs body in a network namespace of its own whose /etc/resolv.conf is
// resolvConf: nothing leaves the machine, and the loops, sockets and lookups
// body starts live there too.
bool inNamespaceWithResolver(const std::string& resolvConf, const std::function<void()>& body, std::string& why)
{
    bool mounted = false;
    const bool ran = NetworkNamespace::run(
        "ip link set lo up",
        [&]
        {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            {
                why = std::string("a mount namespace with its own resolver configuration: ") + strerror(errno);
                return;
            }
            mounted = true;
            body();
        },
        why);
    return ran && mounted;
}

size_t threadCount()
{
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(tasks);
    }
    return count;
}

// Tells when the link is destroyed.
class ProbedConnection : public Connection
{
  public:
    ProbedConnection(std::atomic<bool>& destroyed, SSL_CTX* context, uint64_t id, IConnectionOwner* owner,
                     event_base* base)
        : Connection(context, id, -1, owner, base), _destroyed(destroyed)
    {
    }
    ~ProbedConnection() override { _destroyed = true; }

  private:
    std::atomic<bool>& _destroyed;
};

// An outbound peer link to relay-peer.local, the listener's port.
RefPtr<Connection> outboundLink(Connection* made, int port)
{
    RefPtr<Connection> link = RefPtr<Connection>::adopt(made);
    link->setType(ctPeerOutbound);
    link->setRemoteHost("relay-peer.local");
    link->setRemotePort(port);
    link->setConnectionTimeoutSecs(60);
    return link;
}

// What a test needs in its namespace: the held name server, a listener and a
// loop for the link, the owner it reports to.
struct Scene
{
    explicit Scene(const char* servedName) : names(servedName) {}
    HeldNameServer names;
    FakeConnectionOwner owner;
    SslCtxPtr client = clientContext();
    Listener listener;
    EventLoop loop;
};

// Runs body with a scene whose name server resolves servedName alone; skips
// the test where namespaces are not permitted.
void inScene(const char* servedName, const std::function<void(Scene&)>& body)
{
    ResolverConfiguration resolver;
    ASSERT_TRUE(resolver.made());
    std::string why;
    const bool ran = inNamespaceWithResolver(
        resolver.path(),
        [&]
        {
            Scene scene(servedName);
            ASSERT_TRUE(scene.names.start());
            body(scene);
        },
        why);
    if (!ran)
        GTEST_SKIP() << why;
}

struct LookupCase
{
    const char* name;
    const char* servedName; // the one name the name server resolves
    bool dials;             // the link's name resolves to the listener's address
};

class LocalNameDial : public ::testing::TestWithParam<LookupCase>
{
};

TEST_P(LocalNameDial, StartReturnsBeforeTheLookupAnswersAndTheAnswerDecidesTheDial)
{
    const LookupCase& c = GetParam();
    inScene(c.servedName,
            [&](Scene& scene)
            {
                RefPtr<Connection> link = outboundLink(
                    new Connection(scene.client.get(), 7, -1, &scene.owner, scene.loop.base()), scene.listener.port());
                // Nothing has been answered yet: start did not wait for the lookup.
                ASSERT_TRUE(link->start());
                EXPECT_EQ(0, scene.owner.eventCount("outboundLost", 7));
                scene.names.release();
                // Kept open until the link stopped: its close would end the
                // link's handshake.
                int accepted = -1;
                if (c.dials)
                {
                    accepted = scene.listener.accept();
                    EXPECT_GE(accepted, 0);
                }
                else
                {
                    // The name then goes to the DNS resolver as it is, which fails too.
                    ASSERT_TRUE(scene.owner.waitForEvent("outboundLost", 7));
                }
                // As the peer tracker does on a loss.
                link->stop();
                if (accepted >= 0)
                    ::close(accepted);
                EXPECT_EQ(c.dials ? 0 : 1, scene.owner.eventCount("outboundLost", 7));
            });
}

INSTANTIATE_TEST_SUITE_P(Table, LocalNameDial,
                         testing::Values(LookupCase{"ResolvesToLoopback", "relay-peer.local", true},
                                         LookupCase{"DoesNotResolve", "another-peer.local", false}),
                         [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST(LocalNameLookup, StopWhileTheLookupIsPendingEndsItAndFreesTheLink)
{
    inScene("relay-peer.local",
            [](Scene& scene)
            {
                const size_t threadsBefore = threadCount();
                std::atomic<bool> destroyed{false};
                RefPtr<Connection> link = outboundLink(
                    new ProbedConnection(destroyed, scene.client.get(), 9, &scene.owner, scene.loop.base()),
                    scene.listener.port());
                ASSERT_TRUE(link->start());
                // The lookup's query is held by the name server.
                for (int i = 0; i < kWaitMs && scene.names.queries() == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_GT(scene.names.queries(), 0);
                link->stop();
                link = nullptr;
                EXPECT_TRUE(destroyed) << "a stopped link still held by its lookup";
                // Now the lookup answers with the listener's address: it must
                // not reach the freed link.
                scene.names.release();
                bool lookupEnded = false;
                for (int i = 0; i < kWaitMs && !lookupEnded; ++i)
                {
                    lookupEnded = threadCount() <= threadsBefore;
                    if (!lookupEnded)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_TRUE(lookupEnded);
                EXPECT_EQ(0, scene.owner.eventCount("outboundLost", 9));
                EXPECT_EQ(0, scene.owner.eventCount("outboundEstablished", 9));
            });
}

} // namespace
