/*
 * Drives one DiscoveryManager inside the test process, mostly by handing hand-built datagrams
 * straight to its packet handlers. The manager reads a clock the tests set, so ages and spacings
 * are reached exactly, and tick is what makes it act on the passed time. Results are read from
 * three places: the calls a recording listener collected, the log lines, and the fetch lists in
 * the globals. A small loopback HTTP server plays the device being interrogated, and since fetches
 * finish in the background, their results are polled for. A test configures the manager before it
 * starts it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/DiscoveryConfiguration.h"
#include "discovery/CistechAnnouncement.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/SapAdvert.h"
#include "shared/BufferPool.h"
#include "shared/Digester.h"
#include "shared/GlobalVars.h"
#include "shared/IDiscoveryListener.h"
#include "shared/LogBudget.h"
#include "shared/OstrelSemaphore.h"
#include "shared/RecordingLogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/TaskExecutor.h"
#include "shared/UrlRetriever.h"
#include "shared/Utils.h"

namespace
{

// Shared by the tests in the process and moved forward by several of them, so the fixture sets it
// back before each test.
std::atomic<int64_t> gNowMs{1000000};
int64_t fakeNow()
{
    return gNowMs.load();
}

// Every listener call as "<call> <id>"; a call after the test closed the
// listener is counted as a fault.
class RecordingListener : public IDiscoveryListener
{
  public:
    // The sign after the kind tells the event: plus for discovered, equals for rediscovered, minus
    // for undiscovered. Discovering ABC as a group is stored as "group+ ABC".
    void onAssetDiscovered(const char* id, const char* json) override { record("asset+", id, json); }
    void onAssetRediscovered(const char* id, const char* json) override { record("asset=", id, json); }
    void onAssetUndiscovered(const char* id, const char* json) override { record("asset-", id, json); }
    void onGroupDiscovered(const char* id, const char* json) override { record("group+", id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { record("group=", id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { record("group-", id, json); }
    // There is no id to record, so the entry is "pelorin " with a trailing space. count relies on
    // that space.
    void onForwardPelorinQueryToActiveDiscoveryManager(const char* document) override
    {
        record("pelorin", "", document);
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radio, const char* gateway) override
    {
        record("trellisware", radio, gateway);
    }

    // Returns a copy, so a test can walk the list without the lock while a fetch finishing in the
    // background adds to it.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _calls;
    }
    std::string lastJson()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _lastJson;
    }
    // Empties the call list but keeps the last JSON.
    void clear()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _calls.clear();
    }
    int count(const std::string& kind)
    {
        int n = 0;
        // The space after the kind is part of the comparison, so the kind has to match whole:
        // "group" does not count "group+ ABC", while "group+" does.
        for (const std::string& call : calls())
            n += call.compare(0, kind.size() + 1, kind + " ") == 0 ? 1 : 0;
        return n;
    }
    // Set by a test from the moment on which the manager must be silent. It does not block
    // anything; it only makes record count what still arrives.
    std::atomic<bool> closed{false};
    std::atomic<int> callsAfterClose{0};

  private:
    void record(const char* kind, const char* id, const char* json)
    {
        // A late call is counted and recorded as well, so calls() can still show which one it was.
        if (closed.load())
            ++callsAfterClose;
        std::lock_guard<std::mutex> guard(_lock);
        _calls.push_back(std::string(kind) + " " + id);
        _lastJson = json;
    }
    std::mutex _lock;
    std::vector<std::string> _calls;
    std::string _lastJson;
};

// Fills in just the address and leaves the port 0. It returns the general storage type so that
// IPv4 and other senders travel the same way through datagram().
sockaddr_storage ipv4(const char* address)
{
    sockaddr_storage s{};
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    return s;
}

// A loopback HTTP server that counts connections and either answers every
// request with 200 and a body, or holds every connection without a word.
class DeviceServer
{
  public:
    // The thread is started last, when the listening socket and port are set, because serve uses
    // them without a lock.
    explicit DeviceServer(bool answer) : _answer(answer)
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_listener, reinterpret_cast<sockaddr*>(&in), sizeof(in));
        listen(_listener, 16);
        socklen_t length = sizeof(in);
        // Binding with port 0 lets the kernel choose a free port, so it has to be read back before
        // tests can put it into a location.
        getsockname(_listener, reinterpret_cast<sockaddr*>(&in), &length);
        _port = ntohs(in.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    // The thread is joined before any descriptor is closed, because it still polls the listener
    // and may add to _held. An idle thread notices the stop within one 50 ms poll.
    ~DeviceServer()
    {
        _stop = true;
        _thread.join();
        for (int fd : _held)
            close(fd);
        close(_listener);
    }
    int port() const { return _port; }
    int connections() const { return _connections.load(); }

  private:
    void serve()
    {
        while (!_stop)
        {
            pollfd p{_listener, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int fd = accept(_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Counted before the response goes out. A test that has seen the fetched document
            // reported can therefore compare the number of connections at once, without waiting
            // again.
            ++_connections;
            if (!_answer)
            {
                // The connection stays open and unread until the destructor, so the client sees
                // neither data nor an end and its fetch stays in flight.
                _held.push_back(fd);
                continue;
            }
            std::string request;
            char buffer[2048];
            // Reads until the blank line that ends the request headers. With 100 rounds of at most
            // 50 ms, a client that never finishes its request holds the thread for about five
            // seconds at most.
            for (int rounds = 0; rounds < 100 && request.find("\r\n\r\n") == std::string::npos; ++rounds)
            {
                pollfd r{fd, POLLIN, 0};
                if (poll(&r, 1, 50) != 1)
                    continue;
                ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Content-Length must equal the body: {"doc":1} is 9 bytes.
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"doc\":1}";
            // MSG_NOSIGNAL turns a write to a client that has already gone into an error; without
            // it SIGPIPE could end the whole test process.
            send(fd, response.data(), response.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }

    const bool _answer;
    int _listener = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    // Needs no lock: the serving thread alone fills it, and the destructor reads it after the
    // join.
    std::vector<int> _held;
    std::thread _thread;
};

// Tries up to 1000 times with 10 ms between, about ten seconds, and once more after the last
// sleep. It measures real time, as the fake clock does not move by itself. The predicate may run
// many times and so must not change anything.
template <typename Predicate> bool waitFor(Predicate predicate)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

class Discovery : public ::testing::Test
{
  protected:
    // Prepares a valid configuration but does not apply it, so a test can change settings first
    // and then call configure itself or through startWithoutSockets.
    void SetUp() override
    {
        gNowMs = 1000000;
        configuration.sap.enabled = true;
        // An enabled SAP or Cistech without an interface name is refused by configure, so both get
        // the loopback interface.
        configuration.sap.interfaceName = "lo";
        configuration.cistech.enabled = true;
        configuration.cistech.interfaceName = "lo";
        manager = makeRef<DiscoveryManager>(globals);
        manager->setClock(&fakeNow);
        manager->setListener(&listener);
    }
    void TearDown() override
    {
        // Some tests have already stopped the manager; stopping it twice is something the tests
        // themselves require to work.
        if (manager)
            manager->stop();
        manager = nullptr;
    }

    // Configures and starts with no socket: every method's socket is off, so
    // the handlers are driven directly, as the datagram task drives them.
    void startWithoutSockets()
    {
        // Works on a copy, so the fixture's own configuration stays as the test left it. Pelorin
        // and Trellisware settings are carried over unchanged.
        ConfigurationObjects::DiscoveryConfiguration quiet = configuration;
        quiet.sap.enabled = false;
        quiet.cistech.enabled = false;
        quiet.ssdp.enabled = false;
        ASSERT_TRUE(manager->configure(&quiet));
        ASSERT_TRUE(manager->start());
    }

    // Builds a buffer as the receiving side would deliver it, with the bytes as content and the
    // sender's whole address structure in the side buffer. Callers pass .get() of the returned
    // temporary, which lives until the end of that full expression and therefore through the
    // handler call.
    RefPtr<ReferencedBuffer> datagram(const std::string& bytes, const sockaddr_storage& from)
    {
        RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size()));
        buffer->sideBuffer().assign(reinterpret_cast<const unsigned char*>(&from), sizeof(from));
        return buffer;
    }

    // The digest is made from the given text, so a text other than the receiver's yields a
    // well-formed packet whose digest does not match.
    std::string sapPacket(const std::vector<std::string>& groupLines, const std::string& node = "N1",
                          const std::string& digestText = ConfigurationObjects::kDefaultSapSharedDigestText)
    {
        std::vector<uint8_t> packet;
        std::string body;
        SapAdvert::buildPacket(groupLines, node, "test", digestText, 0, packet, body);
        return std::string(packet.begin(), packet.end());
    }

    std::string cistechPacket(const std::string& text)
    {
        std::string bytes(CistechAnnouncement::kTextOffset, '\0');
        memcpy(&bytes[CistechAnnouncement::kSignatureOffset], CistechAnnouncement::kSignature,
               sizeof(CistechAnnouncement::kSignature));
        return bytes + text;
    }

    // The version is what decides about a new interrogation, the location where it goes, and
    // max-age=30 lets the service live 30000 ms on the fake clock after the notice.
    std::string notice(const std::string& id, int version, const std::string& location)
    {
        return "NOTIFY * HTTP/1.1\r\nX-PELORIN-ID: " + id + "\r\nX-PELORIN-CV: " + std::to_string(version) +
               "\r\nLOCATION: " + location + "\r\nCACHE-CONTROL: max-age=30\r\n\r\n";
    }

    // Globals, pool and listener are declared before manager and so outlive it; the manager is
    // given the globals and a plain pointer to the listener.
    GlobalVars globals;
    BufferPool pool;
    RecordingListener listener;
    ConfigurationObjects::DiscoveryConfiguration configuration;
    RefPtr<DiscoveryManager> manager;
};

} // namespace

TEST_F(Discovery, SapGroupsAreDiscoveredRediscoveredAndExpire)
{
    ASSERT_TRUE(manager->configure(&configuration));
    RecordingLogger log;
    // The advert names one address and port, and the expected JSON carries that pair both as rx
    // and as tx. The id comes out in upper case.
    manager->processSapPacket(datagram(sapPacket({"a=ostrelgroup:abc 5 239.1.1.1 5000"}), ipv4("10.0.0.9")).get());
    EXPECT_EQ(std::vector<std::string>{"group+ ABC"}, listener.calls());
    EXPECT_EQ("{\"id\":\"ABC\",\"rx\":{\"address\":\"239.1.1.1\",\"port\":5000},\"tx\":{\"address\":\"239.1.1.1\","
              "\"port\":5000},\"type\":5}",
              listener.lastJson());

    gNowMs += 20000;
    // The same group with a changed address counts as a rediscovery, not as a second group, and
    // the listener gets the new address.
    manager->processSapPacket(datagram(sapPacket({"a=ostrelgroup:abc 5 239.1.1.2 6000"}), ipv4("10.0.0.9")).get());
    EXPECT_EQ(2, static_cast<int>(listener.calls().size()));
    EXPECT_EQ("group= ABC", listener.calls().back());
    EXPECT_NE(std::string::npos, listener.lastJson().find("239.1.1.2"));

    // Expiry counts from the last advert.
    gNowMs += 29999;
    // The last advert came at 1020000, so at 1049999 the group is 29999 ms old and must stay.
    // Counted from its first advert at 1000000 it would already be gone.
    manager->tick();
    EXPECT_EQ(0, listener.count("group-"));
    gNowMs += 1;
    // At 1050000 the age is exactly 30000 ms, and reaching the limit is enough to expire.
    manager->tick();
    EXPECT_EQ(1, listener.count("group-"));
    EXPECT_EQ(1, log.count('W', "group 'ABC' has disappeared (diff=0)"));
    EXPECT_EQ(0u, manager->groupCount());
}

TEST_F(Discovery, SapAdvertsThatDoNotCheckOutChangeNothing)
{
    ASSERT_TRUE(manager->configure(&configuration));
    RecordingLogger log;
    const std::string line = "a=ostrelgroup:abc 5 239.1.1.1 5000";
    // The three packets here differ from a good one in one respect each: the digest text, an empty
    // node name, and the first header byte. None may reach the listener.
    manager->processSapPacket(
        datagram(sapPacket({line}, "N1", "{00000000-0000-0000-0000-000000000000}"), ipv4("10.0.0.9")).get());
    manager->processSapPacket(datagram(sapPacket({line}, ""), ipv4("10.0.0.9")).get());
    std::string refused = sapPacket({line});
    // In the first SAP header byte the top three bits are the version and the next bit is the
    // address type. 0x30 is still version 1 but marks the origin as IPv6, so the packet fails on
    // its address type.
    refused[0] = 0x30;
    manager->processSapPacket(datagram(refused, ipv4("10.0.0.9")).get());
    EXPECT_TRUE(listener.calls().empty());
    EXPECT_TRUE(log.mentions("digest does not check out"));
    EXPECT_TRUE(log.mentions("inbound sap packet has an invalid or unsupported address type"));

    // The digest text is a setting: nodes sharing another text understand each other.
    configuration.sap.sharedDigestText = "{00000000-0000-0000-0000-000000000000}";
    // A second configure replaces the digest text, so the very packet refused at first is now
    // accepted.
    ASSERT_TRUE(manager->configure(&configuration));
    manager->processSapPacket(
        datagram(sapPacket({line}, "N1", "{00000000-0000-0000-0000-000000000000}"), ipv4("10.0.0.9")).get());
    EXPECT_EQ(std::vector<std::string>{"group+ ABC"}, listener.calls());
}

TEST_F(Discovery, CistechAssetsAreRediscoveredWithTheirFirstJsonAndExpire)
{
    ASSERT_TRUE(manager->configure(&configuration));
    RecordingLogger log;
    const std::string text = "Ch1\"239.2.3.4\"5000";
    manager->processCistechPacket(datagram(cistechPacket(text), ipv4("10.0.0.9")).get());
    // The sender's address is part of the hashed text, so the same channel announced by another
    // sender would be another asset.
    const std::string idText = "Ch1|239.2.3.4|5000@10.0.0.9";
    const std::string id = Crypto::md5Hex(idText.data(), idText.size());
    ASSERT_EQ(std::vector<std::string>{"asset+ " + id}, listener.calls());
    const std::string firstJson = listener.lastJson();
    // The announcement carries one port only. The RTCP port is derived as the next one, 5001 for
    // 5000.
    EXPECT_NE(std::string::npos, firstJson.find("\"rtcpPresenceRx\":{\"address\":\"239.2.3.4\",\"port\":5001}"));

    // The same channel with hyphens is the same asset.
    gNowMs += 10000;
    manager->processCistechPacket(datagram(cistechPacket("Ch1-239.2.3.4-5000"), ipv4("10.0.0.9")).get());
    EXPECT_EQ("asset= " + id, listener.calls().back());
    // The listener gets the JSON made at the first discovery, although the second announcement was
    // written with other separators.
    EXPECT_EQ(firstJson, listener.lastJson());

    gNowMs += 29999;
    // The last announcement came at 1010000. At 1039999 the asset is 29999 ms old and stays; one
    // millisecond later it goes.
    manager->tick();
    EXPECT_EQ(0, listener.count("asset-"));
    gNowMs += 1;
    manager->tick();
    EXPECT_EQ(1, listener.count("asset-"));
    EXPECT_EQ(0u, manager->assetCount());

    // Refused: a sender that is not IPv4, a field over 63 bytes, no signature.
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    manager->processCistechPacket(datagram(cistechPacket(text), v6).get());
    // The name has 64 bytes, one more than a field may have, so this hits the limit from just
    // outside.
    manager->processCistechPacket(
        datagram(cistechPacket(std::string(64, 'n') + "\"239.2.3.4\"5000"), ipv4("10.0.0.9")).get());
    manager->processCistechPacket(datagram(cistechPacket(text).substr(0, 33), ipv4("10.0.0.9")).get());
    EXPECT_EQ(0u, manager->assetCount());
    EXPECT_TRUE(log.mentions("source ip address could not be determined"));
    EXPECT_TRUE(log.mentions("packet does not contain cistech gv1 signature"));
}

TEST_F(Discovery, CapsHoldAndTheirWarningIsRateLimited)
{
    ASSERT_TRUE(manager->configure(&configuration));
    RecordingLogger log;
    std::vector<std::string> lines;
    // The loop runs one past the cap: 4097 groups, g0 to g4096, of which the last finds the table
    // full. The packet goes straight to the handler, so the size limit of a UDP datagram does not
    // matter.
    for (size_t i = 0; i <= DiscoveryManager::kMaxGroups; ++i)
        lines.push_back("a=ostrelgroup:g" + std::to_string(i) + " 1 239.1.1.1 5000");
    manager->processSapPacket(datagram(sapPacket(lines), ipv4("10.0.0.9")).get());
    EXPECT_EQ(DiscoveryManager::kMaxGroups, manager->groupCount());
    const char* warning = "already keeping 4096 discovered groups - ignoring further ones";
    // Counts afresh from the log on each call, so its value grows over the test.
    auto warnings = [&log, warning]()
    {
        int n = 0;
        for (const std::string& line : log.lines())
            n += line.find(warning) != std::string::npos ? 1 : 0;
        return n;
    };
    EXPECT_EQ(1, warnings());
    // A known group is still refreshed; a new one is refused without a word.
    manager->processSapPacket(
        datagram(sapPacket({"a=ostrelgroup:g1 1 239.1.1.1 5000", "a=ostrelgroup:new 1 239.1.1.1 5000"}),
                 ipv4("10.0.0.9"))
            .get());
    // As the last call is the refresh of G1, the new group that followed it in the same packet was
    // not reported.
    EXPECT_EQ("group= G1", listener.calls().back());
    EXPECT_EQ(1, warnings());
    // Moves the clock just far enough for the warning to be allowed again. No tick runs in
    // between, so no group has expired and the table is still full.
    gNowMs += DiscoveryManager::kCapWarningSpacingMs;
    manager->processSapPacket(datagram(sapPacket({"a=ostrelgroup:new 1 239.1.1.1 5000"}), ipv4("10.0.0.9")).get());
    EXPECT_EQ(2, warnings());

    // One announcement more than there is room for, each with its own name and therefore its own
    // asset id. The count has to end at the cap.
    for (size_t i = 0; i <= DiscoveryManager::kMaxAssets; ++i)
        manager->processCistechPacket(
            datagram(cistechPacket("c" + std::to_string(i) + "\"239.2.3.4\"5000"), ipv4("10.0.0.9")).get());
    EXPECT_EQ(DiscoveryManager::kMaxAssets, manager->assetCount());
}

TEST_F(Discovery, StopReportsEverythingOnceAndNothingAfter)
{
    startWithoutSockets();
    manager->processSapPacket(datagram(sapPacket({"a=ostrelgroup:abc 5 239.1.1.1 5000"}), ipv4("10.0.0.9")).get());
    manager->processCistechPacket(datagram(cistechPacket("Ch1\"239.2.3.4\"5000"), ipv4("10.0.0.9")).get());
    // Forgets the two discoveries, so that the counts below cover just what stop reports.
    listener.clear();
    manager->stop();
    EXPECT_EQ(1, listener.count("asset-"));
    EXPECT_EQ(1, listener.count("group-"));
    // From here on any listener call is counted as late: from the second stop, from a tick, or
    // from a datagram delivered afterwards.
    listener.closed = true;
    manager->stop();
    manager->tick();
    // A datagram task queued before stop runs after it.
    manager->onPacketReceived(DiscoveryManager::kContextSap,
                              datagram(sapPacket({"a=ostrelgroup:x 5 239.1.1.1 5000"}), ipv4("10.0.0.9")).get());
    EXPECT_EQ(0, listener.callsAfterClose.load());
}

TEST_F(Discovery, RandomizedIntervalStaysInItsRange)
{
    EXPECT_EQ(0u, DiscoveryManager::randomizedAdvertisingInterval(0));
    // Values are drawn from half the interval up to but not including the whole. For 1 the half
    // would be 0, so 1 is returned as it is; for 2 the range from 1 to below 2 leaves just 1.
    EXPECT_EQ(1u, DiscoveryManager::randomizedAdvertisingInterval(1));
    EXPECT_EQ(1u, DiscoveryManager::randomizedAdvertisingInterval(2));
    // The value is random, so the bounds are checked over many draws.
    for (int i = 0; i < 200; ++i)
    {
        const uint64_t value = DiscoveryManager::randomizedAdvertisingInterval(20000);
        EXPECT_GE(value, 10000u);
        EXPECT_LT(value, 20000u);
    }
}

TEST_F(Discovery, DatagramFloodKeepsTheQueueBounded)
{
    TaskExecutor executor;
    executor.setName("cvMainQ");
    executor.setMaxQueueLength(16);
    executor.start(0);
    OstrelSemaphore release;
    OstrelSemaphore blocked;
    // This task occupies the worker until the test releases it, so that nothing is taken off the
    // queue while the flood runs.
    executor.submit("block",
                    [&]()
                    {
                        blocked.notify();
                        release.wait();
                    });
    // Waits until the task is really running. Before that it would itself sit in the queue and
    // take one of the 16 places.
    blocked.wait();
    manager->setTaskExecutor(&executor);
    startWithoutSockets();
    size_t deepest = 0;
    // 2000 datagrams against a queue of 16: most must be turned away, and the depth is checked
    // after each one and not just at the end.
    for (int i = 0; i < 2000; ++i)
    {
        ReferencedBuffer* buffer = pool.allocate("x", 1);
        manager->onPacketReceived(DiscoveryManager::kContextCistech, buffer);
        deepest = std::max(deepest, executor.queuedTaskCount());
    }
    EXPECT_LE(deepest, 16u);
    // The blocking task has to be let go before the executor is stopped, as its worker would
    // otherwise still be waiting inside it.
    release.notify();
    executor.stop();
    // Every refused datagram gave both references back.
    EXPECT_EQ(1, manager->getRefCount());
}

TEST_F(Discovery, DeviceIsInterrogatedOncePerConfigurationVersion)
{
    DeviceServer device(true);
    startWithoutSockets();
    const std::string location = "http://127.0.0.1:" + std::to_string(device.port()) + "/config";
    // Version 3 is new and fetched; 3 again and the lower 2 cause nothing; 4 is higher and makes
    // the second fetch. The second array holds the running totals.
    const int versions[] = {3, 3, 2, 4};
    const int fetches[] = {1, 1, 1, 2};
    for (size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(versions[i]);
        manager->processSsdpPacket(datagram(notice("dev-1", versions[i], location), ipv4("127.0.0.1")).get());
        // Where no fetch is expected the total already matches and the wait returns at once. A
        // surplus fetch would spoil the exact totals of a later round or the count of finished
        // fetches below.
        ASSERT_TRUE(waitFor([&] { return listener.count("pelorin") == fetches[i]; }));
        EXPECT_EQ(fetches[i], device.connections());
    }
    EXPECT_EQ(1u, manager->serviceCount());
    // Finished fetches wait for the next tick.
    {
        std::lock_guard<std::recursive_mutex> guard(globals.getLock());
        // A fetch that has ended is moved to the finished list and kept there; the next tick
        // clears it. The list is read under the globals' lock.
        EXPECT_EQ(2u, globals.getFinishedFetches().size());
    }
    manager->tick();
    std::lock_guard<std::recursive_mutex> guard(globals.getLock());
    EXPECT_TRUE(globals.getFinishedFetches().empty());
    EXPECT_TRUE(globals.getInFlightFetches().empty());
}

TEST_F(Discovery, LocationOnAnotherHostIsNeverFetched)
{
    DeviceServer device(true);
    startWithoutSockets();
    const std::string port = std::to_string(device.port());
    manager->processSsdpPacket(
        datagram(notice("dev-1", 1, "http://127.0.0.1:" + port + "/config"), ipv4("127.0.0.2")).get());
    // A host name is refused too, even one that would resolve to the sender; the location has to
    // give the address itself.
    manager->processSsdpPacket(datagram(notice("dev-2", 1, "http://localhost:" + port + "/"), ipv4("127.0.0.1")).get());
    manager->processSsdpPacket(
        datagram(notice("dev-3", 1, "http://127.0.0.1@127.0.0.2:" + port + "/"), ipv4("127.0.0.1")).get());
    // The notices are dropped as a whole: the devices are not even kept as services.
    EXPECT_EQ(0u, manager->serviceCount());
    std::lock_guard<std::recursive_mutex> guard(globals.getLock());
    // Looks at the fetch list as well as the connections, since a fetch just started might not
    // have connected yet.
    EXPECT_TRUE(globals.getInFlightFetches().empty());
    EXPECT_EQ(0, device.connections());
}

TEST_F(Discovery, StopDuringSilentFetchesReturnsAtOnceWithoutReporting)
{
    DeviceServer device(false);
    startWithoutSockets();
    RecordingLogger log;
    const std::string location = "http://127.0.0.1:" + std::to_string(device.port()) + "/config";
    // The loop runs one past the limit of four, so the fifth notice finds no free slot.
    for (int i = 0; i <= static_cast<int>(DiscoveryManager::kMaxFetchesInFlight); ++i)
        manager->processSsdpPacket(datagram(notice("dev-" + std::to_string(i), 1, location), ipv4("127.0.0.1")).get());
    // The fifth could not start: it fails at once instead of waiting.
    EXPECT_EQ(1, log.count('E', "pelorin interrogation failed"));
    // Stop must meet fetches that are connected and waiting for an answer, not ones about to
    // start, so all four connections are awaited first.
    ASSERT_TRUE(waitFor([&] { return device.connections() == 4; }));

    // Closed before stop, because the interrogations that stop breaks off must not be reported.
    // There are no assets or groups whose removal would call the listener.
    listener.closed = true;
    // Uses the real clock: the fake one stands still and could not show how long stop takes.
    const int64_t before = Utils::steadyNowMs();
    manager->stop();
    // Far below the fetches' own 5000 ms deadline.
    EXPECT_LT(Utils::steadyNowMs() - before, 1000);
    EXPECT_EQ(0, listener.callsAfterClose.load());
    {
        std::lock_guard<std::recursive_mutex> guard(globals.getLock());
        EXPECT_TRUE(globals.getInFlightFetches().empty());
    }
    manager->tick();
    EXPECT_EQ(0, listener.callsAfterClose.load());
}

TEST_F(Discovery, FetchThatCannotStartFailsTheInterrogation)
{
    DeviceServer device(true);
    configuration.pelorin.enabled = true;
    configuration.pelorin.security.certificate = "not a certificate";
    configuration.pelorin.security.key = "not a key";
    // Keeps the unusable certificate and key in the copy and turns off just the methods, so the
    // fetch has security settings to fail on.
    ConfigurationObjects::DiscoveryConfiguration quiet = configuration;
    quiet.sap.enabled = false;
    quiet.cistech.enabled = false;
    quiet.pelorin.enabled = false; // no sockets; the settings are still used
    ASSERT_TRUE(manager->configure(&quiet));
    ASSERT_TRUE(manager->start());
    RecordingLogger log;
    // The scheme is written in upper case and still has to be taken as HTTPS, which is what brings
    // the certificate and key into use.
    manager->processSsdpPacket(
        datagram(notice("dev-1", 1, "HTTPS://127.0.0.1:" + std::to_string(device.port()) + "/"), ipv4("127.0.0.1"))
            .get());
    // Checked without waiting: the failure has to be logged before processSsdpPacket returns.
    EXPECT_EQ(1, log.count('E', "pelorin interrogation failed"));
    EXPECT_EQ(0, listener.count("pelorin"));
    std::lock_guard<std::recursive_mutex> guard(globals.getLock());
    EXPECT_TRUE(globals.getInFlightFetches().empty());
    // A fetch that did not start ends up among the finished ones like any other, where a tick
    // would clear it.
    EXPECT_EQ(1u, globals.getFinishedFetches().size());
}

TEST_F(Discovery, AssetsGoWithTheDeviceThatHostsThem)
{
    DeviceServer device(true);
    startWithoutSockets();
    RecordingLogger log;
    const std::string location = "http://127.0.0.1:" + std::to_string(device.port()) + "/config";
    // The device's answer as it would be handed back to the manager. The thingInfo id ties both
    // talk groups to the service dev-1 as their host.
    const std::string document =
        R"({"talkGroups":[{"type":1,"id":"g1","name":"one"},{"type":1,"id":"g2","name":"two"}],)"
        R"("thingInfo":{"id":"DEV-1"}})";
    manager->processSsdpPacket(datagram(notice("dev-1", 1, location), ipv4("127.0.0.1")).get());
    // Handed over directly, as the fetched document goes to the listener and not back into the
    // manager. The first pass discovers both groups, the second finds them known.
    manager->processPelorinConfiguration(document.c_str());
    manager->processPelorinConfiguration(document.c_str());
    EXPECT_EQ(2, listener.count("asset+"));
    EXPECT_EQ(2, listener.count("asset="));

    // A new version drops what the old one offered (hosting ids match in any case).
    manager->processSsdpPacket(datagram(notice("dev-1", 2, location), ipv4("127.0.0.1")).get());
    EXPECT_EQ(2, listener.count("asset-"));
    EXPECT_EQ(0u, manager->assetCount());

    // Silence for max-age takes the device and its assets; the device itself
    // is never reported.
    manager->processPelorinConfiguration(document.c_str());
    gNowMs += 30000;
    // The clock has not moved since the version 2 notice, so the added 30000 ms are exactly its
    // max-age.
    manager->tick();
    // Two assets went with the new version and the two rediscovered after it went with the device,
    // four in total.
    EXPECT_EQ(4, listener.count("asset-"));
    EXPECT_EQ(0u, manager->serviceCount());
    // Once at the new version, once at the silence.
    EXPECT_EQ(2, log.count('W', "asset 'g1' has removed due to it's hosting service being removed"));
    EXPECT_TRUE(log.mentions("service 'dev-1' has disappeared"));
    // Two versions cause two fetches. They finish in their own time, so their reports are awaited
    // while the server still exists.
    EXPECT_TRUE(waitFor([&] { return listener.count("pelorin") == 2; }));
}

TEST_F(Discovery, OwnAdvertIsPushedBackWhenAnotherNodeAnnouncesTheGroup)
{
    configuration.sap.advertising.enabled = true;
    configuration.sap.advertising.intervalMs = 20000;
    const std::string line = "a=ostrelgroup:abc 5 239.1.1.1 5000";
    const std::string pushedBack = "advertised group ABC is advertised by another - optimizing our own advertisement";
    // The same steps run twice on one manager. Another node's advert makes it hold back its own,
    // unless alwaysAdvertise is set.
    for (bool always : {false, true})
    {
        SCOPED_TRACE(always);
        configuration.sap.advertising.alwaysAdvertise = always;
        ASSERT_TRUE(manager->configure(&configuration));
        manager->advertiseGroup("ABC", 5, "239.1.1.1", 5000, "239.1.1.1", 5000);
        // Advertising an id again with another type and address replaces the entry or leaves it,
        // but must not add a second one.
        manager->advertiseGroup("ABC", 6, "239.1.1.9", 5000, "239.1.1.9", 5000);
        EXPECT_EQ(1u, manager->advertisedGroupCount());
        // Made anew in each pass, so a line logged in the first cannot satisfy or spoil the check
        // in the second.
        RecordingLogger log;
        manager->processSapPacket(datagram(sapPacket({line}), ipv4("10.0.0.9")).get());
        EXPECT_EQ(!always, log.mentions(pushedBack));
        // Takes the group back so that the next pass begins with none advertised.
        manager->unadvertiseGroup("ABC");
        EXPECT_EQ(0u, manager->advertisedGroupCount());
    }
}

TEST_F(Discovery, RadioPairWhoseFetchesCannotStartFailsOnce)
{
    configuration.trellisware.enabled = true;
    configuration.trellisware.security.certificate = "not a certificate";
    configuration.trellisware.security.key = "not a key";
    // With SAP and Cistech off, Trellisware is the one method left on, and start has to succeed
    // even though its certificate and key are unusable.
    configuration.sap.enabled = false;
    configuration.cistech.enabled = false;
    ASSERT_TRUE(manager->configure(&configuration));
    ASSERT_TRUE(manager->start());
    RecordingLogger log;
    // The radio and its gateway are asked in two fetches. Neither can start, yet the pair is one
    // interrogation and must give one error, while both fetches are found in the finished list.
    manager->platformServiceDiscovered(
        "radio-1", R"({"id":"radio-1","type":"_cheetahs._tcp","name":"r","address":{"address":"127.0.0.1","port":0}})");
    EXPECT_EQ(1, log.count('E', "trellisware interrogation failed"));
    EXPECT_EQ(0, listener.count("trellisware"));
    std::lock_guard<std::recursive_mutex> guard(globals.getLock());
    EXPECT_TRUE(globals.getInFlightFetches().empty());
    EXPECT_EQ(2u, globals.getFinishedFetches().size());
}

TEST_F(Discovery, ConfigureRefusesMissingSettingsAndStartSaysWhatIsOff)
{
    struct Case
    {
        const char* name;
        // A plain function pointer, which the lambdas below fit because they capture nothing.
        void (*change)(ConfigurationObjects::DiscoveryConfiguration&);
        const char* error; // null: accepted
    };
    // Each case but the last changes the fixture's valid configuration so that one needed setting
    // is missing. Complete leaves it alone and shows that the starting point is accepted, so a
    // refusal comes from the change.
    const Case cases[] = {
        {"PelorinWithoutCertificate",
         [](ConfigurationObjects::DiscoveryConfiguration& c)
         {
             c.pelorin.enabled = true;
             c.pelorin.security.key = "k";
         },
         "no X.509 certificate provided for pelorin"},
        {"PelorinWithoutKey",
         [](ConfigurationObjects::DiscoveryConfiguration& c)
         {
             c.pelorin.enabled = true;
             c.pelorin.security.certificate = "c";
         },
         "no X.509 private key provided for pelorin"},
        {"SsdpWithoutInterface", [](ConfigurationObjects::DiscoveryConfiguration& c) { c.ssdp.enabled = true; },
         "no interfaceName provided for ssdp"},
        {"SapWithoutInterface", [](ConfigurationObjects::DiscoveryConfiguration& c) { c.sap.interfaceName.clear(); },
         "no interfaceName provided for sap"},
        {"CistechWithoutInterface",
         [](ConfigurationObjects::DiscoveryConfiguration& c) { c.cistech.interfaceName.clear(); },
         "no interfaceName provided for cistech"},
        {"TrelliswareWithoutCertificate",
         [](ConfigurationObjects::DiscoveryConfiguration& c) { c.trellisware.enabled = true; },
         "no X.509 certificate provided for trellisware"},
        {"Complete", [](ConfigurationObjects::DiscoveryConfiguration&) {}, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps the changes from adding up.
        ConfigurationObjects::DiscoveryConfiguration changed = configuration;
        c.change(changed);
        RecordingLogger log;
        // Both sides are truth values: a case without an error text must be accepted, any other
        // refused.
        EXPECT_EQ(c.error == nullptr, manager->configure(&changed));
        if (c.error != nullptr)
        {
            EXPECT_EQ(1, log.count('E', c.error));
        }
    }
    RecordingLogger log;
    // A null configuration is refused like an incomplete one but logged as a warning, not as an
    // error.
    EXPECT_FALSE(manager->configure(nullptr));
    EXPECT_EQ(1, log.count('W', "no configuration provided"));

    startWithoutSockets();
    for (const char* line :
         {"pelorin discovery has been disabled", "ssdp discovery has been disabled", "sap discovery has been disabled",
          "cistech gv1 discovery has been disabled", "trellisware discovery has been disabled"})
        EXPECT_EQ(1, log.count('I', line)) << line;
    // Starting again succeeds without doing the work twice: the count of the line stays at 1.
    EXPECT_TRUE(manager->start());
    EXPECT_EQ(1, log.count('I', "sap discovery has been disabled"));
}

// Anyone on the network can send adverts and notices the manager cannot
// use; however many come, the lines they cause stay within their budgets,
// with one line each saying the rest is suppressed. (Last in this file: the
// interrogation failures share one budget in the process.)
TEST_F(Discovery, FloodsOfAdvertsAndNoticesStayWithinTheirBudgets)
{
    DeviceServer device(false);
    startWithoutSockets();
    const std::string location = "http://127.0.0.1:" + std::to_string(device.port()) + "/config";
    // Fetches that never end hold every interrogation slot.
    for (int i = 0; i < static_cast<int>(DiscoveryManager::kMaxFetchesInFlight); ++i)
        manager->processSsdpPacket(datagram(notice("dev-" + std::to_string(i), 1, location), ipv4("127.0.0.1")).get());
    // The slots count as taken once all the connections stand; the server does not answer them, so
    // they stay taken for the floods.
    ASSERT_TRUE(
        waitFor([&] { return device.connections() == static_cast<int>(DiscoveryManager::kMaxFetchesInFlight); }));

    // One row per kind of flood: what to send in round i, the level and text of each line it must
    // cause, and how many budgets run out, which is the number of suppression lines expected.
    const struct
    {
        const char* name;
        std::function<void(int)> send;
        std::vector<std::pair<char, std::string>> lines;
        int suppressions;
    } floods[] = {
        {"SapLinesNobodyUnderstands",
         [&](int)
         {
             std::vector<std::string> lines;
             // 100 unusable lines per packet and 200 packets make 20000 occasions to log, all
             // drawing on one budget.
             for (int k = 0; k < 100; ++k)
                 lines.push_back("x=line " + std::to_string(k));
             manager->processSapPacket(datagram(sapPacket(lines), ipv4("10.0.0.9")).get());
         },
         {{'W', "cannot understand sap/sdp"}},
         1},
        {"SsdpNoticesWhileFetchesRun",
         [&](int i) {
             // A new id each time makes a new device that needs interrogating. With no slot free,
             // each notice leads to two different lines with a budget each, hence two
             // suppressions.
             manager->processSsdpPacket(
                 datagram(notice("flood-" + std::to_string(i), 1, location), ipv4("127.0.0.1")).get());
         },
         {{'W', "device interrogations are already running"}, {'E', "pelorin interrogation failed"}},
         2},
    };
    for (const auto& flood : floods)
    {
        SCOPED_TRACE(flood.name);
        RecordingLogger log;
        for (int i = 0; i < 200; ++i)
            flood.send(i);
        size_t bytes = 0;
        int suppressions = 0;
        int debug = 0;
        for (const std::string& line : log.lines())
        {
            // The extra byte stands for the line end.
            bytes += line.size() + 1;
            // The debug lines' budget may have run out before the flood.
            if (line[0] == 'D')
                ++debug;
            else if (line.find("suppressing the rest") != std::string::npos)
                ++suppressions;
        }
        // One more than the budget, since the debug line announcing suppression is counted here
        // too and not among the suppressions.
        EXPECT_GE(static_cast<int>(LogBudget::kLinesPerWindow) + 1, debug);
        for (const auto& caused : flood.lines)
        {
            int n = 0;
            for (const std::string& line : log.lines())
                n += line[0] == caused.first && line.find(caused.second) != std::string::npos ? 1 : 0;
            // Checked from both sides: no more lines than a window allows, but at least one, so
            // that a flood is not passed over in silence.
            EXPECT_GE(static_cast<int>(LogBudget::kLinesPerWindow), n) << caused.second;
            EXPECT_LT(0, n) << caused.second;
        }
        EXPECT_EQ(flood.suppressions, suppressions) << ::testing::PrintToString(log.lines());
        // Bounds the whole output of 200 rounds, including debug lines and lines the row does not
        // name.
        EXPECT_LT(bytes, 12288u);
    }
    listener.closed = true;
}
