#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include "config/CorvaneServer.h"
#include "server/FakeConnectionOwner.h"
#include "server/LoopbackTls.h"
#include "server/QueueGate.h"
#include "server/WireBytes.h"
#include "server/links/Connection.h"
#include "server/tls/ServerTls.h"
#include "server/websocket/WebSocketClient.h"
#include "server/websocket/WebSockets.h"
#include "shared/FreePorts.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"
#include "shared/TaskExecutor.h"
#include "shared/TestCertsHelpers.h"

using namespace LoopbackTls;
using namespace WebSocketClient;
using WireBytes::wireFrame;

namespace
{

// The ports this process listens on over TCP (IPv4 and IPv6).
std::multiset<int> ownListeningPorts()
{
    std::set<std::string> inodes;
    if (DIR* fds = opendir("/proc/self/fd"))
    {
        while (dirent* entry = readdir(fds))
        {
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
        }
        closedir(fds);
    }
    std::multiset<int> ports;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"})
    {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode) != 0)
                ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// The descriptors this process holds.
size_t openDescriptors()
{
    size_t count = 0;
    if (DIR* fds = opendir("/proc/self/fd"))
    {
        while (dirent* entry = readdir(fds))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(fds);
    }
    return count - 1; // the directory being read
}

// The CPU time (clock ticks, user and system) this process's threads named
// name have used; -1 when there is none.
long threadCpuTicks(const std::string& name)
{
    long ticks = -1;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return ticks;
    while (dirent* entry = readdir(tasks))
    {
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != name)
            continue;
        // After the name: state, then fields 4 to 13, then utime and stime.
        std::istringstream fields(stat.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i)
            fields >> skip;
        long user = 0, system = 0;
        fields >> user >> system;
        ticks = (ticks < 0 ? 0 : ticks) + user + system;
    }
    closedir(tasks);
    return ticks;
}

// The server's side of links: forwards the links' transport requests to the
// transport under test.
class TransportOwner : public FakeConnectionOwner
{
  public:
    WebSockets* transport = nullptr;
    void onRequestSendToWebSocket(uint64_t id, ReferencedBuffer* frame) override { transport->send(id, frame); }
    void onRequestCloseWebSocket(uint64_t id) override { transport->close(id); }
    bool onRequestConnectWebSocket(IConnection* link, bool useTls) override { return transport->connect(link, useTls); }
};

class FakeHost : public IWebSocketHost
{
  public:
    explicit FakeHost(TransportOwner& owner) : _owner(owner) {}

    bool refuse = false;

    RefPtr<IConnection> admitWebSocketLink() override
    {
        if (refuse)
            return nullptr;
        RefPtr<IConnection> link;
        {
            std::lock_guard<std::mutex> guard(_lock);
            link = RefPtr<IConnection>::adopt(new Connection(nullptr, _nextId++, -1, &_owner, nullptr));
            link->setType(ctClient);
            link->start();
            admitted.push_back(link);
        }
        _changed.notify_all();
        return link;
    }
    void onOutboundWebSocketEstablished(IConnection& link) override { note(established, link.getId()); }
    void onWebSocketLinkDown(IConnection& link) override
    {
        note(down, link.getId());
        link.close();
    }

    bool waitFor(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), pred);
    }
    RefPtr<IConnection> firstAdmitted()
    {
        if (!waitFor([&] { return !admitted.empty(); }))
            return nullptr;
        std::lock_guard<std::mutex> guard(_lock);
        return admitted.front();
    }
    int count(const std::map<uint64_t, int>& events, uint64_t id)
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto found = events.find(id);
        return found != events.end() ? found->second : 0;
    }
    size_t admittedCount()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return admitted.size();
    }
    void stopAll()
    {
        std::vector<RefPtr<IConnection>> links;
        {
            std::lock_guard<std::mutex> guard(_lock);
            links.swap(admitted);
        }
        for (auto& link : links)
            link->stop();
    }

    // _lock protects the following state.
    std::mutex _lock;
    std::vector<RefPtr<IConnection>> admitted;
    std::map<uint64_t, int> established;
    std::map<uint64_t, int> down;

  private:
    void note(std::map<uint64_t, int>& events, uint64_t id)
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            ++events[id];
        }
        _changed.notify_all();
    }

    TransportOwner& _owner;
    uint64_t _nextId = 100;
    std::condition_variable _changed;
};

// A client context presenting identity (with its issuer as chain) or none.
SslCtxPtr clientContextWith(const TestCerts::Identity* identity, const TestCerts::Identity* issuer)
{
    SslCtxPtr context = clientContext();
    if (identity != nullptr)
    {
        SSL_CTX_use_certificate(context.get(), identity->certificate.get());
        SSL_CTX_use_PrivateKey(context.get(), identity->key.get());
        if (issuer != nullptr)
        {
            X509_up_ref(issuer->certificate.get());
            SSL_CTX_add_extra_chain_cert(context.get(), issuer->certificate.get());
        }
    }
    return context;
}

class WebSocketTransport : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const TestCerts::Pki& pki = TestCerts::pki();
        _configuration.websocket.enabled = true;
        _configuration.websocket.listenPort = FreePorts::freeTcpPort();
        _configuration.websocket.certificate.certificate = pki.leaf.certificatePem + pki.intermediate.certificatePem;
        _configuration.websocket.certificate.key = pki.leaf.keyPem;
        _configuration.tls.caCertificates = {pki.root.certificatePem};
        _tls.configure(_configuration.tls);
        _tls.loadCaCertificatesAndCrlSerials(_configuration.tls);
        _mainQueue.setName("cvMainQ");
        _mainQueue.start(0);
        _owner.transport = &_transport;
    }
    void TearDown() override
    {
        // The transport first: a link stopped later asks nothing of it.
        _transport.stop();
        _mainQueue.submitAndWait("drain", [] {});
        for (auto& link : _outbound)
            link->stop();
        _host.stopAll();
        _mainQueue.stop();
    }

    // A client of the listening vhost, upgraded; null when refused.
    std::unique_ptr<Client> connectClient(SSL_CTX* context)
    {
        std::unique_ptr<Client> client(new Client(_configuration.websocket.listenPort, context));
        if (!client->handshake() || !client->upgrade())
            return nullptr;
        return client;
    }

    // The first admitted link, once the admission's task has finished with it.
    RefPtr<IConnection> admittedLink()
    {
        RefPtr<IConnection> link = _host.firstAdmitted();
        _mainQueue.submitAndWait("barrier", [] {});
        return link;
    }

    // Starts the port without TLS and connects one client: the client and its
    // admitted link.
    void plainClientAndLink(std::unique_ptr<Client>& client, RefPtr<IConnection>& link)
    {
        _configuration.websocket.requireTls = false;
        _transport.start();
        client = connectClient(nullptr);
        ASSERT_NE(nullptr, client);
        link = admittedLink();
        ASSERT_TRUE(link);
    }

    ConfigurationObjects::CorvaneServer _configuration;
    ServerTls _tls;
    TaskExecutor _mainQueue;
    TransportOwner _owner;
    FakeHost _host{_owner};
    WebSockets _transport{_configuration, _tls, _mainQueue, _host};
    std::vector<RefPtr<Connection>> _outbound;
};

struct ListenCase
{
    const char* name;
    bool requireTls;
    bool listen;
};

class Listening : public WebSocketTransport, public ::testing::WithParamInterface<ListenCase>
{
};

TEST_P(Listening, ExactlyTheConfiguredPortListens)
{
    const ListenCase& c = GetParam();
    _configuration.websocket.requireTls = c.requireTls;
    if (!c.listen)
        _configuration.websocket.listenPort = 0;
    const std::multiset<int> before = ownListeningPorts();
    _transport.start();
    ASSERT_TRUE(_transport.isRunning());
    std::multiset<int> added = ownListeningPorts();
    for (int port : before)
        added.erase(added.find(port));
    if (c.listen)
        EXPECT_EQ(std::multiset<int>{_configuration.websocket.listenPort}, added);
    else
        EXPECT_TRUE(added.empty());
    if (c.listen)
    {
        // The listener speaks TLS exactly when required.
        SslCtxPtr context = clientContext();
        EXPECT_NE(nullptr, connectClient(c.requireTls ? context.get() : nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Listening,
                         testing::Values(ListenCase{"TlsOnPort", true, true}, ListenCase{"PlainOnPort", false, true},
                                         ListenCase{"TlsNoPort", true, false}, ListenCase{"PlainNoPort", false, false}),
                         [](const testing::TestParamInfo<ListenCase>& info) { return info.param.name; });

// Whether a TCP connect to the loopback address of family reaches port.
bool acceptsOnLoopback(int family, int port)
{
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_storage address = {};
    socklen_t length = 0;
    if (family == AF_INET6)
    {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        length = sizeof(*in6);
    }
    else
    {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*in);
    }
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return connected;
}

struct BindCase
{
    const char* name;
    int ipFamily;
    const char* interfaceName;
    bool onIpv4;
    bool onIpv6;
};

class Binding : public WebSocketTransport, public ::testing::WithParamInterface<BindCase>
{
};

// The port is open where the TLS listener's is, and nowhere else.
TEST_P(Binding, ThePortListensWhereTheTlsListenerListens)
{
    const BindCase& c = GetParam();
    _configuration.ipFamily = c.ipFamily;
    _configuration.interfaceName = c.interfaceName;
    _transport.start();
    ASSERT_TRUE(_transport.isRunning());
    const int port = _configuration.websocket.listenPort;
    EXPECT_EQ(c.onIpv4, acceptsOnLoopback(AF_INET, port));
    EXPECT_EQ(c.onIpv6, acceptsOnLoopback(AF_INET6, port));
}

INSTANTIATE_TEST_SUITE_P(Table, Binding,
                         testing::Values(BindCase{"Ipv4OnLoopback", 4, "lo", true, false},
                                         BindCase{"Ipv4Everywhere", 4, "", true, false},
                                         BindCase{"Ipv6OnLoopback", 6, "lo", false, true}),
                         [](const testing::TestParamInfo<BindCase>& info) { return info.param.name; });

TEST_F(WebSocketTransport, VerifiedClientExchangesFramesWithItsOwnKeyingMaterial)
{
    _configuration.websocket.requireClientCertificate = true;
    _transport.start();
    const TestCerts::Pki& pki = TestCerts::pki();
    SslCtxPtr context = clientContextWith(&pki.leaf, &pki.intermediate);
    std::unique_ptr<Client> client = connectClient(context.get());
    ASSERT_NE(nullptr, client);
    RefPtr<IConnection> link = admittedLink();
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isAcceptedWebSocket());
    EXPECT_TRUE(link->getUseTlsForWebSocket());

    uint8_t material[32];
    static const char kLabel[] = "EXTRACTOR-tervalon-cvtls";
    ASSERT_EQ(1, SSL_export_keying_material(client->session(), material, sizeof(material), kLabel, sizeof(kLabel) - 1,
                                            nullptr, 0, 0));
    EXPECT_EQ(Bytes(material, material + 32), Bytes(link->getKeyingMaterial(), link->getKeyingMaterial() + 32));

    // One frame in one message, one split over two messages, and one in a
    // message several times the size of a connection's receive buffer.
    const Bytes first = wireFrame(9, 1, {0x00, 0x05, 'a', 'b'});
    const Bytes second = wireFrame(9, 2, Bytes(3000, 0x5a));
    const Bytes third = wireFrame(9, 3, Bytes(20000, 0x6b));
    ASSERT_TRUE(client->write(clientMessage(first)));
    ASSERT_TRUE(client->write(clientMessage(Bytes(second.begin(), second.begin() + 7))));
    ASSERT_TRUE(client->write(clientMessage(Bytes(second.begin() + 7, second.end()))));
    ASSERT_TRUE(client->write(clientMessage(third)));
    const uint64_t id = link->getId();
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(id) == 3; }, kWaitMs));
    const auto received = _owner.receivedCopy();
    EXPECT_EQ(hostOrder(first), received[0].frame);
    EXPECT_EQ(hostOrder(second), received[1].frame);
    EXPECT_EQ(hostOrder(third), received[2].frame);

    for (const Bytes& wire : {wireFrame(9, 4, Bytes(100, 1)), wireFrame(9, 5, Bytes(70000, 2))})
    {
        ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
        link->enqueue(frame);
        frame->release();
        bool masked = true;
        EXPECT_EQ(wire, client->readMessage(masked));
        EXPECT_FALSE(masked);
    }
}

TEST_F(WebSocketTransport, ReaderThatStopsReadingHitsTheLinksOutputLimit)
{
    _configuration.websocket.requireTls = false;
    _transport.start();
    std::unique_ptr<Client> client = connectClient(nullptr);
    ASSERT_NE(nullptr, client);
    RefPtr<IConnection> admitted = admittedLink();
    ASSERT_TRUE(admitted);
    Connection* link = static_cast<Connection*>(admitted.get());
    const size_t limit = 256 * 1024;
    link->setOutputLimit(limit, 60000);
    // Far more than the socket buffers hold: the rest waits in the
    // transport, counted against the link.
    const Bytes wire = wireFrame(9, 1, Bytes(30000, 0x42));
    for (int i = 0; i < 800 && link->getDroppedStreamMessages() == 0; ++i)
    {
        ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
        link->enqueue(frame);
        frame->release();
    }
    EXPECT_GT(link->getDroppedStreamMessages(), 0u);
    EXPECT_LT(link->getPendingOutputBytes(), limit + wire.size() * 2);
    // What was queued still reaches a reader that starts again.
    bool masked = true;
    EXPECT_EQ(wire, client->readMessage(masked));
    EXPECT_EQ(0, _host.count(_host.down, link->getId()));
}

struct RefusedCase
{
    const char* name;
    bool presentCertificate;
    bool knownCa;
};

class RefusedClients : public WebSocketTransport, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedClients, HandshakeFailsAndNoLinkIsMade)
{
    const RefusedCase& c = GetParam();
    _configuration.websocket.requireClientCertificate = true;
    _transport.start();
    TestCerts::CertificateSpec caSpec;
    caSpec.subject = {{"CN", "unknown ca"}};
    caSpec.profile = TestCerts::Profile::Ca;
    const TestCerts::Identity unknownCa = TestCerts::makeCertificate(caSpec, nullptr);
    TestCerts::CertificateSpec leafSpec;
    leafSpec.subject = {{"CN", "localhost"}};
    const TestCerts::Identity stranger = TestCerts::makeCertificate(leafSpec, &unknownCa);
    SslCtxPtr context = clientContextWith(c.presentCertificate ? &stranger : nullptr, &unknownCa);
    EXPECT_EQ(nullptr, connectClient(context.get()));
    EXPECT_EQ(0u, _host.admittedCount());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedClients,
                         testing::Values(RefusedCase{"NoCertificate", false, false},
                                         RefusedCase{"UnknownCa", true, false}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(WebSocketTransport, RefusedFrameClosesTheLinkAndReportsItOnce)
{
    std::unique_ptr<Client> client;
    RefPtr<IConnection> link;
    ASSERT_NO_FATAL_FAILURE(plainClientAndLink(client, link));
    EXPECT_FALSE(link->getUseTlsForWebSocket());
    Bytes badVersion = wireFrame(9, 1, {1, 2});
    badVersion[0] = 7;
    ASSERT_TRUE(client->write(clientMessage(badVersion)));
    const uint64_t id = link->getId();
    ASSERT_TRUE(_host.waitFor([&] { return _host.down.count(id) != 0; }));
    // The far end sees its connection end.
    EXPECT_TRUE(client->readMessage().empty());
    EXPECT_EQ(1, _host.count(_host.down, id));
    EXPECT_TRUE(_owner.waitForEvent("closed", id, kWaitMs));
}

// Valid wire frames of exactly total bytes together.
Bytes framesOf(size_t total, size_t& count)
{
    constexpr size_t kPayload = 30000;
    Bytes out;
    count = 0;
    while (out.size() < total)
    {
        const size_t left = total - out.size();
        const size_t payload = left >= kPayload + 10 + 12 ? kPayload : left - 10;
        const Bytes frame = wireFrame(9, static_cast<uint16_t>(++count), Bytes(payload, 0x42));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

struct MessageCase
{
    const char* name;
    size_t frameBytes; // valid wire frames carried, in all
    size_t fragments;  // websocket frames the message is sent in (1: unfragmented)
    bool closes;
};

void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << c.name;
}

class FarEndMessages : public WebSocketTransport, public ::testing::WithParamInterface<MessageCase>
{
};

// The websocket port holds the far end to the same message limit as the
// upgrade path, judged before the message is read.
TEST_P(FarEndMessages, OverTheLimitClosesTheLink)
{
    const MessageCase& c = GetParam();
    std::unique_ptr<Client> client;
    RefPtr<IConnection> link;
    ASSERT_NO_FATAL_FAILURE(plainClientAndLink(client, link));
    const uint64_t id = link->getId();

    size_t frames = 0;
    const Bytes carried = framesOf(c.frameBytes, frames);
    const size_t piece = (carried.size() + c.fragments - 1) / c.fragments;
    for (size_t at = 0, n = 0; at < carried.size(); at += piece, ++n)
    {
        const size_t end = std::min(carried.size(), at + piece);
        const Bytes wire =
            clientFrame(end == carried.size(), n == 0 ? WebSocketFrames::kOpBinary : WebSocketFrames::kOpContinuation,
                        Bytes(carried.begin() + at, carried.begin() + end), true);
        // Sent in slices: once the link is closed the rest goes nowhere.
        bool written = true;
        for (size_t sent = 0; written && sent < wire.size(); sent += 65536)
            written = client->write(Bytes(wire.begin() + sent, wire.begin() + std::min(wire.size(), sent + 65536)));
        if (!written)
            break;
    }

    if (!c.closes)
    {
        ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(id) == frames; }, kWaitMs));
        EXPECT_EQ(0, _host.count(_host.down, id));
        return;
    }
    ASSERT_TRUE(_host.waitFor([&] { return _host.down.count(id) != 0; }));
    EXPECT_TRUE(client->readMessage().empty());
    EXPECT_EQ(1, _host.count(_host.down, id));
    // Judged from the header: nothing of a message over the limit in one
    // frame reaches the parser.
    const size_t received = _owner.receivedCopy().size();
    if (c.fragments == 1)
    {
        EXPECT_EQ(0u, received);
    }
    EXPECT_LE(received * 30010, WebSocketFrames::kMaxMessageBytes);
}

INSTANTIATE_TEST_SUITE_P(Table, FarEndMessages,
                         testing::Values(MessageCase{"AtTheLimit", 65536, 1, false},
                                         MessageCase{"OneByteOverTheLimit", 65537, 1, true},
                                         MessageCase{"SixteenMebibytesOfValidFrames", 16u << 20, 1, true},
                                         MessageCase{"FragmentedMebibyte", 1u << 20, 64, true}),
                         [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

struct FarEndFrameCase
{
    const char* name;
    Bytes sent;   // after the upgrade
    Bytes answer; // what the server writes back before anything else
    bool ends;    // the link is reported down and the connection closed
    // Whole wire frames sent before the frame that ends the link.
    size_t framesBefore = 0;
};

void PrintTo(const FarEndFrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class FarEndFrames : public WebSocketTransport, public ::testing::WithParamInterface<FarEndFrameCase>
{
};

// The port follows RFC 6455 as a server: a frame RFC 6455 forbids (an
// unmasked one among them) fails the connection with a close frame carrying
// the status code, before anything of it reaches the frame parser; a ping is
// answered with a pong, and a close with a close carrying its status code.
TEST_P(FarEndFrames, AnswerOrEndTheLink)
{
    const FarEndFrameCase& c = GetParam();
    std::unique_ptr<Client> client;
    RefPtr<IConnection> link;
    ASSERT_NO_FATAL_FAILURE(plainClientAndLink(client, link));
    const uint64_t id = link->getId();

    ASSERT_TRUE(client->write(c.sent));
    EXPECT_EQ(c.answer, client->read(c.answer.size()));
    if (c.ends)
    {
        ASSERT_TRUE(_host.waitFor([&] { return _host.down.count(id) != 0; }));
        EXPECT_TRUE(client->read(1).empty()) << "the connection ends";
        EXPECT_EQ(1, _host.count(_host.down, id));
        _mainQueue.submitAndWait("barrier", [] {});
        EXPECT_EQ(c.framesBefore, _owner.receivedCopy().size());
        return;
    }
    // The link goes on.
    ASSERT_TRUE(client->write(clientMessage(wireFrame(9, 2, {0x00, 0x05, 'o', 'k'}))));
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(id) == 1; }, kWaitMs));
    EXPECT_EQ(0, _host.count(_host.down, id));
}

// The close frame that fails a connection with code.
Bytes closeWith(uint16_t code)
{
    return {0x88, 0x02, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

// A masked frame with first byte first and payload (masked under
// 0x01020304 here), its length in the shortest form.
Bytes maskedFrame(uint8_t first, const Bytes& payload)
{
    Bytes out{first};
    if (payload.size() <= 125)
        out.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    else
        out.insert(out.end(),
                   {0x80 | 126, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())});
    const uint8_t key[4] = {1, 2, 3, 4};
    out.insert(out.end(), key, key + 4);
    for (size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<uint8_t>(payload[i] ^ key[i & 3]));
    return out;
}

Bytes joined(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A first fragment of 45090 bytes of whole wire frames, then only the header
// of a continuation declaring 24910 bytes: 70000 together, judged before the
// continuation's payload comes.
FarEndFrameCase continuationHeaderOverTheLimit()
{
    size_t frames = 0;
    const Bytes first = clientFrame(false, WebSocketFrames::kOpBinary, framesOf(45090, frames), true);
    return {"FragmentsOverTheLimitByTheContinuationsHeader", joined(first, {0x80, 0x80 | 126, 0x61, 0x4e, 1, 2, 3, 4}),
            closeWith(1009), true, frames};
}

INSTANTIATE_TEST_SUITE_P(
    Table, FarEndFrames,
    testing::Values(
        FarEndFrameCase{"UnmaskedFrame",
                        clientFrame(true, WebSocketFrames::kOpBinary, wireFrame(9, 1, {0x00, 0x05, 'u', 'n'}), false),
                        closeWith(1002), true},
        FarEndFrameCase{"PingAnsweredWithPong", maskedFrame(0x89, {'h', 'i'}), {0x8a, 0x02, 'h', 'i'}, false},
        FarEndFrameCase{"CloseAnsweredWithClose", maskedFrame(0x88, {0x03, 0xe8}), closeWith(1000), true},
        FarEndFrameCase{"CloseWithApplicationCodeAnswered", maskedFrame(0x88, {0x0f, 0xa0}), closeWith(4000), true},
        FarEndFrameCase{"PingOver125Bytes", maskedFrame(0x89, Bytes(200, 'p')), closeWith(1002), true},
        FarEndFrameCase{"PingWithoutFin", maskedFrame(0x09, {'h', 'i'}), closeWith(1002), true},
        FarEndFrameCase{"Rsv1Set", maskedFrame(0xc2, wireFrame(9, 1, {0x00, 0x05, 'r', 's'})), closeWith(1002), true},
        FarEndFrameCase{"Rsv3Set", maskedFrame(0x92, wireFrame(9, 1, {0x00, 0x05, 'r', 's'})), closeWith(1002), true},
        FarEndFrameCase{"ReservedDataOpcode3", maskedFrame(0x83, {}), closeWith(1002), true},
        FarEndFrameCase{"ReservedControlOpcodeB", maskedFrame(0x8b, {}), closeWith(1002), true},
        FarEndFrameCase{"ContinuationWithNothingToContinue", maskedFrame(0x80, {'x'}), closeWith(1002), true},
        FarEndFrameCase{"DataFrameInsideUnfinishedMessage", joined(maskedFrame(0x02, {}), maskedFrame(0x82, {})),
                        closeWith(1002), true},
        // 5 bytes in the 16-bit form.
        FarEndFrameCase{"LengthNotInShortestForm",
                        {0x82, 0x80 | 126, 0x00, 0x05, 1, 2, 3, 4, 1, 2, 3, 4, 5},
                        closeWith(1002),
                        true},
        FarEndFrameCase{"CloseCode999", maskedFrame(0x88, {0x03, 0xe7}), closeWith(1002), true},
        FarEndFrameCase{"CloseCode1005", maskedFrame(0x88, {0x03, 0xed}), closeWith(1002), true},
        FarEndFrameCase{"CloseCode5000", maskedFrame(0x88, {0x13, 0x88}), closeWith(1002), true},
        FarEndFrameCase{"CloseWithOneByteBody", maskedFrame(0x88, {0x03}), closeWith(1002), true},
        // Judged from the header: 65537 bytes in the 64-bit form, none sent.
        FarEndFrameCase{
            "MessageOverTheLimit", {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4}, closeWith(1009), true},
        continuationHeaderOverTheLimit(),
        FarEndFrameCase{"TextMessageThatIsNoFrame", maskedFrame(0x81, bytesOf("hello, frame parser")), closeWith(1007),
                        true}),
    [](const testing::TestParamInfo<FarEndFrameCase>& info) { return info.param.name; });

struct UpgradeCase
{
    const char* name;
    std::string request;
    bool upgrades;
    bool namesProtocol; // the answer has the subprotocol header
    // Refused with 426 naming the version the port speaks, not silently.
    bool upgradeRequired = false;
};

void PrintTo(const UpgradeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpgradeRequests : public WebSocketTransport, public ::testing::WithParamInterface<UpgradeCase>
{
};

// A valid upgrade is answered with the accept value of its key (and the
// subprotocol when the far end named it); anything else ends the connection
// without an answer and without a link.
TEST_P(UpgradeRequests, AnsweredOrRefused)
{
    const UpgradeCase& c = GetParam();
    _configuration.websocket.requireTls = false;
    _transport.start();
    Client client(_configuration.websocket.listenPort, nullptr);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write(c.request));
    const std::string head = readHttpHead(
        [&client](char& one)
        {
            const Bytes got = client.read(1);
            one = got.empty() ? '\0' : static_cast<char>(got[0]);
            return !got.empty();
        });
    if (!c.upgrades)
    {
        if (c.upgradeRequired)
        {
            EXPECT_EQ(0u, head.find("HTTP/1.1 426 ")) << head;
            EXPECT_NE(std::string::npos, head.find("\r\nSec-WebSocket-Version: 13\r\n")) << head;
        }
        else
        {
            EXPECT_EQ("", head);
        }
        EXPECT_TRUE(client.read(1).empty());
        _mainQueue.submitAndWait("barrier", [] {});
        EXPECT_EQ(0u, _host.admittedCount());
        return;
    }
    std::string lower = head;
    for (char& ch : lower)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(switchesProtocols(head)) << head;
    EXPECT_NE(std::string::npos, lower.find("\r\nupgrade: websocket\r\n")) << head;
    EXPECT_NE(std::string::npos, lower.find("\r\nconnection: upgrade\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n")) << head;
    EXPECT_EQ(c.namesProtocol, head.find("\r\nSec-WebSocket-Protocol: tvs-corvane-v1\r\n") != std::string::npos)
        << head;
    EXPECT_TRUE(admittedLink());
}

const std::string kUpgradeHeaders = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, UpgradeRequests,
    testing::Values(
        UpgradeCase{"SubprotocolNamed", kUpgradeRequest, true, true},
        UpgradeCase{"SubprotocolAmongOthers",
                    "GET / HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders +
                        "Sec-WebSocket-Protocol: chat, tvs-corvane-v1\r\n\r\n",
                    true, true},
        UpgradeCase{"NoSubprotocol", "GET / HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders + "\r\n", true, false},
        UpgradeCase{"TokensInAnyCase",
                    "GET /tvs-corvane-v1 HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
                    "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                    true, false},
        UpgradeCase{"OtherSubprotocolOnly",
                    "GET / HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders + "Sec-WebSocket-Protocol: chat\r\n\r\n", false,
                    false},
        UpgradeCase{"Version8", "GET / HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders + "Sec-WebSocket-Version: 8\r\n\r\n",
                    false, false, true},
        UpgradeCase{"VersionList",
                    "GET / HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders + "Sec-WebSocket-Version: 13, 8\r\n\r\n", false,
                    false, true},
        UpgradeCase{"NoKey", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false,
                    false},
        UpgradeCase{"NoHost", "GET / HTTP/1.1\r\n" + kUpgradeHeaders + "\r\n", false, false},
        UpgradeCase{"PlainGet", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, false},
        UpgradeCase{"HeadOverTheLimit",
                    "GET / HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders +
                        "X-Filler: " + std::string(WebSockets::kMaxRequestHeadBytes, 'a') + "\r\n\r\n",
                    false, false}),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

struct PingFloodCase
{
    const char* name;
    size_t pingBytes;
    size_t pingsPerWrite;
    size_t writesPerClient;
    // The server fails the connection at the first ping: later writes may
    // find it gone.
    bool refused;
};

void PrintTo(const PingFloodCase& c, std::ostream* os)
{
    *os << c.name;
}

class PingFloods : public WebSocketTransport, public ::testing::WithParamInterface<PingFloodCase>
{
};

// Clients that ping without end and read nothing are owed pongs their
// sockets do not take: the server keeps reading them, keeps no more pongs
// than a bound, and once the clients are gone their descriptors are closed
// and the service thread idles.
TEST_P(PingFloods, ClientsThatNeverReadLeaveNothingBehind)
{
    const PingFloodCase& c = GetParam();
    _configuration.websocket.requireTls = false;
    _transport.start();
    _mainQueue.submitAndWait("barrier", [] {});
    const size_t baseline = openDescriptors();

    constexpr size_t kClients = 4;
    Bytes batch;
    for (size_t i = 0; i < c.pingsPerWrite; ++i)
    {
        const Bytes ping = maskedFrame(0x89, Bytes(c.pingBytes, 'p'));
        batch.insert(batch.end(), ping.begin(), ping.end());
    }
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (size_t n = 0; n < kClients; ++n)
        {
            // A receive buffer of a few kilobytes: the pongs back up at once.
            clients.emplace_back(new Client(_configuration.websocket.listenPort, nullptr, 4096));
            ASSERT_TRUE(clients.back()->handshake());
            ASSERT_TRUE(clients.back()->upgrade());
        }
        ASSERT_TRUE(_host.waitFor([&] { return _host.admitted.size() == kClients; }));
        std::vector<bool> open(kClients, true);
        for (size_t w = 0; w < c.writesPerClient; ++w)
            for (size_t n = 0; n < kClients; ++n)
            {
                if (open[n] && !clients[n]->write(batch))
                {
                    ASSERT_TRUE(c.refused) << "the server stopped reading pings";
                    open[n] = false;
                }
            }
    }
    ASSERT_TRUE(_host.waitFor([&] { return _host.down.size() == kClients; }));

    // Bounded: the descriptors of connections the library has let go.
    for (int i = 0; i < kWaitMs / 50 && openDescriptors() > baseline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(baseline, openDescriptors()) << "descriptors of gone clients are still open";

    // A thread that spins takes a core; an idle one next to nothing. A
    // fifth of the window stays far from both, however busy the machine.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    constexpr int kWindowSecs = 3;
    const long before = threadCpuTicks("lwsService");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSecs));
    const long used = threadCpuTicks("lwsService") - before;
    EXPECT_LT(used, kWindowSecs * ticksPerSecond / 5)
        << "\"lwsService\" used " << used << " ticks in " << kWindowSecs << " s with no client left";
}

INSTANTIATE_TEST_SUITE_P(Table, PingFloods,
                         testing::Values(
                             // 8 MiB of pings a client, each as long as a ping may be.
                             PingFloodCase{"LongestPings", WebSocketFrames::kMaxControlPayloadBytes, 256, 256, false},
                             PingFloodCase{"PingsOverTheControlFrameLimit", 60000, 4, 16, true}),
                         [](const testing::TestParamInfo<PingFloodCase>& info) { return info.param.name; });

// A request head too long is an error of that connection, not of the
// server; however many far ends send one, their lines stay within one
// budget.
TEST_F(WebSocketTransport, OversizedRequestHeadsAreRefusedWithinOneBudget)
{
    _configuration.websocket.requireTls = false;
    _transport.start();
    RecordingLogger log;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(16000, 'a') + "\r\n\r\n";
    constexpr int kRequests = 25;
    for (int i = 0; i < kRequests; ++i)
    {
        Client client(_configuration.websocket.listenPort, nullptr);
        ASSERT_TRUE(client.handshake());
        client.write(request);
        // The connection ends; then its line has been written.
        EXPECT_TRUE(client.read(4096).empty());
    }
    int refused = 0;
    int suppressed = 0;
    for (const std::string& line : log.lines())
    {
        EXPECT_NE('F', line[0]) << line;
        if (line.find("refused websocket requests") != std::string::npos)
            ++suppressed;
        else if (line.find("websocket request head of more than 4096 bytes; closing the connection") !=
                 std::string::npos)
            ++refused;
    }
    EXPECT_GE(refused, 1) << ::testing::PrintToString(log.lines());
    EXPECT_LE(refused, static_cast<int>(LogBudget::kLinesPerWindow));
    EXPECT_EQ(1, suppressed);
}

TEST_F(WebSocketTransport, AdmissionRefusalEndsTheConnection)
{
    _configuration.websocket.requireTls = false;
    _host.refuse = true;
    _transport.start();
    Client client(_configuration.websocket.listenPort, nullptr);
    ASSERT_TRUE(client.handshake());
    // The library may answer the upgrade before it asks for the link; the
    // connection ends either way.
    client.upgrade();
    EXPECT_TRUE(client.read(1).empty());
    EXPECT_EQ(0u, _host.admittedCount());
}

// A connection accepted while "cvMainQ" is held up waits for its link
// without holding up "lwsService": links already admitted go on meanwhile,
// and what the new far end sent before its link existed reaches the link
// once it is made.
TEST_F(WebSocketTransport, AdmissionLeavesOtherLinksServedWhileTheMainQueueIsHeld)
{
    _configuration.websocket.requireTls = false;
    _transport.start();
    std::unique_ptr<Client> first = connectClient(nullptr);
    ASSERT_NE(nullptr, first);
    RefPtr<IConnection> firstLink = admittedLink();
    ASSERT_TRUE(firstLink);

    QueueGate gate;
    ASSERT_TRUE(gate.hold(_mainQueue));

    Client second(_configuration.websocket.listenPort, nullptr);
    ASSERT_TRUE(second.handshake());
    second.upgrade();
    // Its admission waits behind the gate.
    bool queued = false;
    for (int waited = 0; !queued && waited < kWaitMs; waited += 10)
    {
        queued = _mainQueue.queuedTaskCount() >= 1;
        if (!queued)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(queued);
    ASSERT_TRUE(second.write(clientMessage(wireFrame(9, 7, {0x00, 0x05, 'e'}))));
    ASSERT_TRUE(first->write(clientMessage(wireFrame(9, 8, {0x00, 0x05, 'f'}))));
    EXPECT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(firstLink->getId()) == 1; }, kWaitMs))
        << "an admitted link is served meanwhile";
    EXPECT_EQ(1u, _host.admittedCount());

    gate.open();
    ASSERT_TRUE(_host.waitFor([&] { return _host.admitted.size() == 2; }));
    RefPtr<IConnection> secondLink;
    {
        std::lock_guard<std::mutex> guard(_host._lock);
        secondLink = _host.admitted[1];
    }
    EXPECT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(secondLink->getId()) == 1; }, kWaitMs))
        << "what came before the link reaches it";
    _mainQueue.submitAndWait("barrier", [] {});
    const Bytes wire = wireFrame(9, 9, Bytes(10, 3));
    ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
    secondLink->enqueue(frame);
    frame->release();
    bool masked = true;
    EXPECT_EQ(wire, second.readMessage(masked)) << "the new link sends";
}

TEST_F(WebSocketTransport, OutboundLinkExchangesFramesWithAnAcceptedOne)
{
    _configuration.websocket.requireTls = false;
    _transport.start();
    RefPtr<Connection> outbound = RefPtr<Connection>::adopt(new Connection(nullptr, 7, -1, &_owner, nullptr));
    _outbound.push_back(outbound);
    outbound->setType(ctPeerOutbound);
    outbound->setIsWebSocket(true);
    outbound->setUseTlsForWebSocket(false);
    outbound->setRemoteHost("127.0.0.1");
    outbound->setRemotePort(_configuration.websocket.listenPort);
    ASSERT_TRUE(outbound->start());
    ASSERT_TRUE(_host.waitFor([&] { return _host.established.count(7) != 0; }));
    RefPtr<IConnection> accepted = admittedLink();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(outbound->isLinkUp());

    const Bytes up = wireFrame(9, 1, {0x00, 0x01, 'u', 'p'});
    const Bytes down = wireFrame(9, 2, {0x00, 0x02, 'd', 'o', 'w', 'n'});
    ReferencedBuffer* frame = hostFrame(_owner.pool, up);
    outbound->enqueue(frame);
    frame->release();
    frame = hostFrame(_owner.pool, down);
    accepted->enqueue(frame);
    frame->release();
    ASSERT_TRUE(_owner.waitFor(
        [&] { return _owner.receivedFromLocked(7) == 1 && _owner.receivedFromLocked(accepted->getId()) == 1; },
        kWaitMs));
    for (const auto& r : _owner.receivedCopy())
        EXPECT_EQ(r.id == 7 ? hostOrder(down) : hostOrder(up), r.frame);
    EXPECT_EQ(0u, outbound->getPendingOutputBytes());

    // Stopping the accepted link ends the connection: the dialled side
    // reports its loss once.
    accepted->stop();
    ASSERT_TRUE(_host.waitFor([&] { return _host.down.count(7) != 0; }));
    EXPECT_TRUE(_owner.waitForEvent("outboundLost", 7, kWaitMs));
    EXPECT_EQ(1, _owner.eventCount("outboundLost", 7));
}

// One frame of an exchange between an outbound link and a far end that
// upgraded its own TLS link to a websocket, as the TLS port does: that far
// end masks every message it sends.
struct UpgradedStep
{
    bool outbound; // sent by the dialling link (else by the far end)
    size_t payloadBytes;
};

struct UpgradedExchangeCase
{
    const char* name;
    std::vector<UpgradedStep> steps;
};

void PrintTo(const UpgradedExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpgradedFarEnd : public WebSocketTransport, public ::testing::WithParamInterface<UpgradedExchangeCase>
{
  protected:
    // The far end's identity with its issuer, as a TLS port presents it.
    static SslCtxPtr chainedServerContext()
    {
        SslCtxPtr context = serverContext();
        const TestCerts::Pki& pki = TestCerts::pki();
        X509_up_ref(pki.intermediate.certificate.get());
        SSL_CTX_add_extra_chain_cert(context.get(), pki.intermediate.certificate.get());
        return context;
    }

    // Outlive the links, which TearDown stops.
    Listener _listener;
    EventLoop _loop;
    SslCtxPtr _serverTls = chainedServerContext();
};

// A peer link dialled over the websocket transport to a peer's TLS port:
// every frame arrives whole and in order whatever the lengths of the
// messages before it, in either direction.
TEST_P(UpgradedFarEnd, OutboundLinkExchangesFramesWithIt)
{
    _transport.start();
    RefPtr<Connection> outbound = RefPtr<Connection>::adopt(new Connection(nullptr, 7, -1, &_owner, nullptr));
    _outbound.push_back(outbound);
    outbound->setType(ctPeerOutbound);
    outbound->setIsWebSocket(true);
    outbound->setUseTlsForWebSocket(true);
    outbound->setRemoteHost("127.0.0.1");
    outbound->setRemotePort(_listener.port());
    ASSERT_TRUE(outbound->start());
    const int fd = _listener.accept();
    ASSERT_GE(fd, 0);
    RefPtr<Connection> farEnd =
        RefPtr<Connection>::adopt(new Connection(_serverTls.get(), 8, fd, &_owner, _loop.base()));
    _outbound.push_back(farEnd);
    ASSERT_TRUE(farEnd->start());
    // As the far end's hello handler makes it, before it answers.
    farEnd->setType(ctPeerInbound);
    ASSERT_TRUE(_host.waitFor([&] { return _host.established.count(7) != 0; }));
    EXPECT_TRUE(farEnd->isRawWebSocket());

    size_t toOutbound = 0;
    size_t toFarEnd = 0;
    std::vector<Bytes> sent;
    for (const UpgradedStep& step : GetParam().steps)
    {
        Bytes payload(step.payloadBytes);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + sent.size());
        const Bytes wire = wireFrame(9, static_cast<uint32_t>(sent.size()), payload);
        sent.push_back(wire);
        ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
        (step.outbound ? outbound : farEnd)->enqueue(frame);
        frame->release();
        size_t& count = step.outbound ? toFarEnd : toOutbound;
        ++count;
        const uint64_t to = step.outbound ? 8 : 7;
        ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(to) >= count; }, kWaitMs))
            << "frame " << sent.size() - 1 << " never arrived";
    }
    std::vector<Bytes> expected;
    for (const Bytes& wire : sent)
        expected.push_back(hostOrder(wire));
    std::vector<Bytes> received;
    for (const auto& r : _owner.receivedCopy())
        received.push_back(r.frame);
    EXPECT_EQ(expected, received);
    EXPECT_EQ(0, _host.count(_host.down, 7));
    EXPECT_EQ(0, _owner.eventCount("closed", 8));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpgradedFarEnd,
    testing::Values(
        // A hello and its reply, then more: no message's length a multiple of
        // four.
        UpgradedExchangeCase{"RequestsAndReplies", {{true, 27}, {false, 41}, {true, 5}, {false, 3}, {false, 4}}},
        // Several messages of the far end in a row, of every length modulo
        // four, before the dialler sends again.
        UpgradedExchangeCase{"FarEndMessagesInARow",
                             {{true, 4}, {false, 2}, {false, 3}, {false, 4}, {false, 5}, {true, 2}}},
        // Messages over the library's receive buffer, which it hands over in
        // pieces.
        UpgradedExchangeCase{"MessagesOverTheReceiveBuffer", {{true, 3}, {false, 9001}, {true, 10002}, {false, 5}}}),
    [](const testing::TestParamInfo<UpgradedExchangeCase>& info) { return info.param.name; });

TEST_F(WebSocketTransport, OutboundLinkToAClosedPortReportsOneLoss)
{
    _transport.start();
    const int closedPort = FreePorts::freeTcpPort();
    RefPtr<Connection> outbound = RefPtr<Connection>::adopt(new Connection(nullptr, 9, -1, &_owner, nullptr));
    _outbound.push_back(outbound);
    outbound->setType(ctPeerOutbound);
    outbound->setIsWebSocket(true);
    outbound->setUseTlsForWebSocket(true);
    outbound->setRemoteHost("127.0.0.1");
    outbound->setRemotePort(closedPort);
    ASSERT_TRUE(outbound->start());
    ASSERT_TRUE(_owner.waitForEvent("outboundLost", 9, kWaitMs));
    // Whatever else the library still reports about the connection has
    // reached "cvMainQ" once the transport is stopped and the queue drained.
    _transport.stop();
    _mainQueue.submitAndWait("drain", [] {});
    EXPECT_EQ(1, _host.count(_host.down, 9));
    EXPECT_EQ(1, _owner.eventCount("outboundLost", 9));
    EXPECT_EQ(0, _host.count(_host.established, 9));
}

TEST_F(WebSocketTransport, WebSocketsOffWithoutTheSetting)
{
    _configuration.websocket.enabled = false;
    _transport.start();
    EXPECT_FALSE(_transport.isRunning());
    RefPtr<Connection> outbound = RefPtr<Connection>::adopt(new Connection(nullptr, 5, -1, &_owner, nullptr));
    _outbound.push_back(outbound);
    outbound->setType(ctPeerOutbound);
    outbound->setIsWebSocket(true);
    outbound->setUseTlsForWebSocket(true);
    RecordingLogger log;
    EXPECT_FALSE(outbound->start());
    EXPECT_TRUE(log.mentions("WebSocket TLS context not initialized, cannot create client connection"));
}

const char kPageText[] = "<html><head></head><body><h1>Corvane Websocket Access</h1><p>You've reached a Corvane "
                         "over HTTP.  Please use Secure Websockets instead.</p></body></html>";

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(WebSocketTransport, PageFileHoldsThePageWhileRunningAndGoesAtStop)
{
    _configuration.websocket.listenPort = 0;
    _transport.start();
    ASSERT_TRUE(_transport.isRunning());
    const std::string path = _transport.pageFile();
    ASSERT_FALSE(path.empty());
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(0u, name.find("cvws"));
    EXPECT_EQ(10u, name.size()) << name;
    EXPECT_EQ(kPageText, fileText(path));
    _transport.stop();
    EXPECT_TRUE(_transport.pageFile().empty());
    EXPECT_NE(0, access(path.c_str(), F_OK)) << path;
}

// A context of the test's own with the page handler as its HTTP protocol:
// neither of the transport's vhosts installs it. Finds the transport through
// the context, as the transport's own callback does.
class PageServer
{
  public:
    PageServer(WebSockets& transport, int port)
    {
        lws_context_creation_info info;
        std::memset(&info, 0, sizeof(info));
        info.port = port;
        info.protocols = kProtocols;
        info.user = &transport;
        _context = lws_create_context(&info);
        if (_context != nullptr)
            _service = std::thread(
                [this]
                {
                    while (!_stop)
                        lws_service(_context, 0);
                });
    }
    ~PageServer()
    {
        _stop = true;
        if (_context == nullptr)
            return;
        lws_cancel_service(_context);
        _service.join();
        lws_context_destroy(_context);
    }
    bool running() const { return _context != nullptr; }

  private:
    static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
    {
        return WebSockets::pageCallback(wsi, reason, user, in, len);
    }
    static constexpr lws_protocols kProtocols[] = {
        {"http", callback, 0, 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };

    lws_context* _context = nullptr;
    std::atomic<bool> _stop{false};
    std::thread _service;
};
constexpr lws_protocols PageServer::kProtocols[];

// Everything the server sends until it closes the connection.
std::string httpAnswer(int port)
{
    Client client(port, nullptr);
    if (!client.handshake() ||
        !client.write(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")))
        return std::string();
    std::string answer;
    for (Bytes more = client.read(1); !more.empty() && answer.size() < 65536; more = client.read(1))
        answer.push_back(static_cast<char>(more[0]));
    return answer;
}

struct PageCase
{
    const char* name;
    bool transportStarted; // the page file exists
};

class PageHandler : public WebSocketTransport, public ::testing::WithParamInterface<PageCase>
{
};

TEST_P(PageHandler, ServesThePageFileOrWarnsWithoutOne)
{
    const PageCase& c = GetParam();
    _configuration.websocket.listenPort = 0;
    if (c.transportStarted)
        _transport.start();
    RecordingLogger log;
    const int port = FreePorts::freeTcpPort();
    PageServer server(_transport, port);
    ASSERT_TRUE(server.running());
    const std::string answer = httpAnswer(port);
    const std::string warning = "http request to websocket but no html file name to use";
    if (c.transportStarted)
    {
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
        std::string lower = answer;
        for (char& ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(std::string::npos, lower.find("\r\ncontent-type: text/html\r\n")) << answer;
        const size_t body = answer.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body);
        EXPECT_EQ(kPageText, answer.substr(body + 4));
        EXPECT_EQ(0, log.count('W', warning));
    }
    else
    {
        // No answer at all: the connection is closed.
        EXPECT_EQ("", answer);
        EXPECT_EQ(1, log.count('W', warning));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PageHandler,
                         testing::Values(PageCase{"WithPageFile", true}, PageCase{"WithoutPageFile", false}),
                         [](const testing::TestParamInfo<PageCase>& info) { return info.param.name; });

} // namespace
