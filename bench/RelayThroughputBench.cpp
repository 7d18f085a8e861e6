// The relay end to end: one sender and 1 to 100 receiving TLS clients on
// loopback through the real daemon, beside a bare libevent + OpenSSL
// forwarder that only copies each stream frame to the other clients. The
// relay's cost is read from /proc: CPU time of its process, and its resident
// memory with many idle clients.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "../tests/common/NetworkNamespace.h"
#include "../tests/shared/TestCertsHelpers.h"

using Bytes = std::vector<uint8_t>;

namespace
{

// Payload of each stream message: the 2-byte token and 198 bytes of media.
constexpr size_t kStreamPayloadBytes = 200;
constexpr size_t kHeaderBytes = 10;
constexpr uint16_t kStreamOpcode = 9;
// Deliveries per iteration, whatever the number of receivers, so every case
// runs long enough for tick-grained CPU figures.
constexpr int kDeliveriesPerIteration = 100000;
// Messages the sender may be ahead of the slowest receiver: keeps the relay's
// per-link output queues far below their close limit.
constexpr int kWindow = 128;
constexpr int kStartWaitMs = 30000;
// No progress for this long fails the case instead of hanging it.
constexpr int kStallMs = 10000;
constexpr int kIdleClients = 1000;
// Time given to the server to finish the idle clients' hellos before reading memory.
constexpr int kSettleMs = 1500;
constexpr uint32_t kNoCpuLimit = 1000000;
// Span over which the relay's CPU use without traffic is sampled.
constexpr int kIdleSampleMs = 2000;
// The reflector case: its group, and how far the sender may be ahead of the
// slowest client (datagrams beyond the daemon's queues would be lost).
constexpr const char* kBenchGroup = "239.78.0.1";
constexpr int kBenchGroupPort = 7200;
constexpr int kDatagramWindow = 64;
// Time for probe datagrams still on their way to arrive.
constexpr int kQuietDrainMs = 500;

Bytes wireFrame(uint16_t opcode, uint32_t requestValue, const Bytes& payload)
{
    const uint16_t length = static_cast<uint16_t>(payload.size());
    Bytes frame(kHeaderBytes + payload.size());
    frame[0] = 1;
    frame[2] = static_cast<uint8_t>(opcode >> 8);
    frame[3] = static_cast<uint8_t>(opcode);
    frame[4] = static_cast<uint8_t>(requestValue >> 24);
    frame[5] = static_cast<uint8_t>(requestValue >> 16);
    frame[6] = static_cast<uint8_t>(requestValue >> 8);
    frame[7] = static_cast<uint8_t>(requestValue);
    frame[8] = static_cast<uint8_t>(length >> 8);
    frame[9] = static_cast<uint8_t>(length);
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderBytes);
    return frame;
}

Bytes jsonFrame(uint16_t opcode, uint32_t requestValue, const nlohmann::json& body)
{
    const std::string text = body.dump();
    return wireFrame(opcode, requestValue, Bytes(text.begin(), text.end()));
}

sockaddr_in loopback(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Voice frames go out at once, as the relay sends them: no Nagle delay.
void noDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    {
        noDelay(fd);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

void raiseDescriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// utime + stime of a process, in seconds.
double processCpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    fields >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// VmRSS in bytes.
double residentBytes(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stod(line.substr(6)) * 1024.0;
    }
    return 0;
}

SSL_CTX* clientContext()
{
    static SSL_CTX* context = []
    {
        const TestCerts::Pki& pki = TestCerts::pki();
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate(c, pki.leaf.certificate.get());
        SSL_CTX_use_PrivateKey(c, pki.leaf.key.get());
        SSL_CTX_add_extra_chain_cert(c, X509_dup(pki.intermediate.certificate.get()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(c), pki.root.certificate.get());
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        return c;
    }();
    return context;
}

// One blocking TLS client; reads only after poll says there is data.
class Client
{
  public:
    explicit Client(int port)
    {
        _fd = connectLoopback(port);
        if (_fd < 0)
            return;
        _ssl = SSL_new(clientContext());
        SSL_set_fd(_ssl, _fd);
        SSL_set_tlsext_host_name(_ssl, "localhost");
        _connected = SSL_connect(_ssl) == 1 && send(jsonFrame(19, 0, {{"capabilities", nlohmann::json::array()}}));
    }
    ~Client()
    {
        if (_ssl != nullptr)
            SSL_free(_ssl);
        if (_fd >= 0)
            ::close(_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return _connected; }
    int fd() const { return _fd; }
    long streamMessages() const { return _streamMessages; }

    bool send(const Bytes& bytes)
    {
        return SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    // Reads what has arrived; stream frames are counted, the last other
    // frame is kept. False when the link closed.
    bool readAvailable()
    {
        do
        {
            uint8_t chunk[16384];
            const int got = SSL_read(_ssl, chunk, sizeof(chunk));
            if (got <= 0)
                return false;
            _buffered.insert(_buffered.end(), chunk, chunk + got);
        } while (SSL_pending(_ssl) > 0);

        size_t at = 0;
        while (_buffered.size() - at >= kHeaderBytes)
        {
            const size_t length = (size_t(_buffered[at + 8]) << 8) | _buffered[at + 9];
            if (_buffered.size() - at < kHeaderBytes + length)
                break;
            const uint16_t opcode = static_cast<uint16_t>((_buffered[at + 2] << 8) | _buffered[at + 3]);
            if (opcode == kStreamOpcode)
                ++_streamMessages;
            else
            {
                _lastOpcode = opcode;
                _lastPayload.assign(_buffered.begin() + at + kHeaderBytes,
                                    _buffered.begin() + at + kHeaderBytes + length);
            }
            at += kHeaderBytes + length;
        }
        _buffered.erase(_buffered.begin(), _buffered.begin() + at);
        return true;
    }

    // registerStream; the server token, or 0.
    uint16_t registerStream(const std::string& streamId, uint16_t clientToken)
    {
        _lastOpcode = 0;
        if (!send(
                jsonFrame(1, clientToken, {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", clientToken}})))
            return 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs);
        while (_lastOpcode != 2 && std::chrono::steady_clock::now() < deadline)
        {
            pollfd readable = {_fd, POLLIN, 0};
            if (::poll(&readable, 1, 100) > 0 && !readAvailable())
                return 0;
        }
        if (_lastOpcode != 2)
            return 0;
        const nlohmann::json reply = nlohmann::json::parse(_lastPayload.begin(), _lastPayload.end(), nullptr, false);
        if (!reply.is_object() || reply.value("result", std::string()) != "OK")
            return 0;
        return reply.value("serverToken", uint16_t(0));
    }

  private:
    int _fd = -1;
    SSL* _ssl = nullptr;
    bool _connected = false;
    long _streamMessages = 0;
    uint16_t _lastOpcode = 0;
    Bytes _lastPayload;
    Bytes _buffered;
};

// A child process in its own process group, killed with the group.
class ChildProcess
{
  public:
    virtual ~ChildProcess() { stop(); }
    pid_t pid() const { return _pid; }
    int port() const { return _port; }
    bool running() const { return _pid > 0; }

  protected:
    void stop()
    {
        if (_pid <= 0)
            return;
        ::kill(-_pid, SIGTERM);
        int status = 0;
        for (int waited = 0; waited < 10000; waited += 20)
        {
            if (::waitpid(_pid, &status, WNOHANG) == _pid)
            {
                _pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(-_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }

    bool waitListening()
    {
        for (int waited = 0; waited < kStartWaitMs; waited += 50)
        {
            const int fd = connectLoopback(_port);
            if (fd >= 0)
            {
                ::close(fd);
                return true;
            }
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid)
            {
                _pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t _pid = -1;
    int _port = 0;
};

// The real daemon, with a configuration and certificates made here.
class Daemon : public ChildProcess
{
  public:
    // extra: keys merged into the configuration.
    explicit Daemon(const nlohmann::json& extra = nlohmann::json::object())
    {
        static int started = 0;
        const std::string binary = std::string(CV_BINARY_DIR) + "/corvaned";
        struct stat info = {};
        if (::stat(binary.c_str(), &info) != 0)
            return;
        const TestCerts::Pki& pki = TestCerts::pki();
        _cert.reset(new TestCerts::TempFile(pki.leaf.certificatePem + pki.intermediate.certificatePem));
        _key.reset(new TestCerts::TempFile(pki.leaf.keyPem));
        _ca.reset(new TestCerts::TempFile(pki.root.certificatePem));
        nlohmann::json configuration = {
            // The node id names process-wide objects: one per daemon.
            {"id", "bench-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++started)},
            {"ipFamily", 4},
            {"interfaceName", "lo"},
            {"certificate", {{"certificate", "@file://" + _cert->path()}, {"key", "@file://" + _key->path()}}},
            {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + _ca->path()}}}},
            {"udpStreaming", {{"enabled", false}}},
            // The benchmark itself loads the machine: admission must not refuse for CPU.
            {"limits", {{"denyNewConnectionCpuThreshold", kNoCpuLimit}}},
        };
        configuration.update(extra);
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));

        // Another process could take the port between probe and bind; the
        // start then fails and the case reports it.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(probe);
        _port = ntohs(address.sin_port);

        const std::string cfg = "-cfg:" + _configuration->path();
        const std::string port = "-port:" + std::to_string(_port);
        _pid = ::fork();
        if (_pid == 0)
        {
            ::setpgid(0, 0);
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0)
            {
                ::dup2(devNull, STDOUT_FILENO);
                ::dup2(devNull, STDERR_FILENO);
            }
            ::execl(binary.c_str(), binary.c_str(), cfg.c_str(), port.c_str(), "-nosyslog", "-ll:1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (_pid > 0)
        {
            ::setpgid(_pid, _pid);
            if (!waitListening())
                stop();
        }
    }
    ~Daemon() override { stop(); }

  private:
    std::unique_ptr<TestCerts::TempFile> _cert, _key, _ca, _configuration;
};

// The bare baseline: TLS accept, then every stream frame read from one link
// is written to all other links. No registry, no admission, no pools.
class BareForwarder : public ChildProcess
{
  public:
    BareForwarder()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(listener, 1024) != 0)
        {
            if (listener >= 0)
                ::close(listener);
            return;
        }
        _port = ntohs(address.sin_port);
        _pid = ::fork();
        if (_pid == 0)
        {
            ::setpgid(0, 0);
            run(listener);
            ::_exit(0);
        }
        ::close(listener);
        if (_pid > 0)
        {
            ::setpgid(_pid, _pid);
            if (!waitListening())
                stop();
        }
    }
    ~BareForwarder() override { stop(); }

  private:
    // Owned by the child's one event-loop thread.
    struct Loop
    {
        event_base* base = nullptr;
        SSL_CTX* context = nullptr;
        std::vector<bufferevent*> links;
    };

    static void onRead(bufferevent* link, void* arg)
    {
        Loop* loop = static_cast<Loop*>(arg);
        evbuffer* input = bufferevent_get_input(link);
        uint8_t header[kHeaderBytes];
        while (evbuffer_copyout(input, header, kHeaderBytes) == static_cast<ev_ssize_t>(kHeaderBytes))
        {
            const size_t frameBytes = kHeaderBytes + ((size_t(header[8]) << 8) | header[9]);
            if (evbuffer_get_length(input) < frameBytes)
                break;
            if (((header[2] << 8) | header[3]) == kStreamOpcode)
            {
                const unsigned char* frame = evbuffer_pullup(input, static_cast<ev_ssize_t>(frameBytes));
                for (bufferevent* other : loop->links)
                {
                    if (other != link)
                        bufferevent_write(other, frame, frameBytes);
                }
            }
            evbuffer_drain(input, frameBytes);
        }
    }

    static void onEvent(bufferevent* link, short events, void* arg)
    {
        if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0)
            return;
        Loop* loop = static_cast<Loop*>(arg);
        loop->links.erase(std::remove(loop->links.begin(), loop->links.end(), link), loop->links.end());
        bufferevent_free(link);
    }

    static void onAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg)
    {
        Loop* loop = static_cast<Loop*>(arg);
        noDelay(fd);
        bufferevent* link = bufferevent_openssl_socket_new(loop->base, fd, SSL_new(loop->context),
                                                           BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(link, onRead, nullptr, onEvent, loop);
        bufferevent_enable(link, EV_READ | EV_WRITE);
        loop->links.push_back(link);
    }

    static void run(int listener)
    {
        const TestCerts::Pki& pki = TestCerts::pki();
        Loop loop;
        loop.context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(loop.context, pki.leaf.certificate.get());
        SSL_CTX_use_PrivateKey(loop.context, pki.leaf.key.get());
        SSL_CTX_add_extra_chain_cert(loop.context, X509_dup(pki.intermediate.certificate.get()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(loop.context), pki.root.certificate.get());
        // Clients are verified as the relay verifies them.
        SSL_CTX_set_verify(loop.context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        loop.base = event_base_new();
        evutil_make_socket_nonblocking(listener);
        evconnlistener* accepting =
            evconnlistener_new(loop.base, onAccept, &loop, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1, listener);
        if (accepting != nullptr)
            event_base_dispatch(loop.base);
    }
};

std::unique_ptr<ChildProcess> startRelay(bool daemon, const nlohmann::json& extra = nlohmann::json::object())
{
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    TestCerts::pki();
    std::unique_ptr<ChildProcess> relay;
    if (daemon)
        relay.reset(new Daemon(extra));
    else
        relay.reset(new BareForwarder());
    return relay;
}

long lowestCount(const std::vector<std::unique_ptr<Client>>& receivers)
{
    long lowest = LONG_MAX;
    for (const auto& r : receivers)
        lowest = std::min(lowest, r->streamMessages());
    return lowest;
}

// Reads from the receivers until each has at least target stream messages
// or waitMs passes (0: only what has already arrived); the smallest count
// reached, or -1 when a link closed.
long drain(std::vector<std::unique_ptr<Client>>& receivers, long target, int waitMs)
{
    std::vector<pollfd> fds;
    std::vector<Client*> behind;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (true)
    {
        fds.clear();
        behind.clear();
        for (auto& r : receivers)
        {
            if (r->streamMessages() < target)
            {
                fds.push_back({r->fd(), POLLIN, 0});
                behind.push_back(r.get());
            }
        }
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (fds.empty() || left < 0)
            return lowestCount(receivers);
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max(left, 0L))) <= 0)
            return lowestCount(receivers);
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !behind[i]->readAvailable())
                return -1;
        }
        if (waitMs == 0)
            return lowestCount(receivers);
    }
}

// The measured loop: perIteration sends per iteration, reading as the sender
// goes; when window messages are out, waits until the slowest receiver has
// half of them. Counts what every receiver got. False, with the case
// skipped, when a link closed, receivers stalled or a message was lost.
bool deliverWindowed(benchmark::State& state, std::vector<std::unique_ptr<Client>>& receivers,
                     const std::function<bool()>& sendOne, int perIteration, int window, long& sent, long& delivered,
                     double& wallSeconds)
{
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const long end = sent + perIteration;
        while (sent < end)
        {
            if (!sendOne())
            {
                state.SkipWithError("sender closed");
                return false;
            }
            ++sent;
            long lowest = drain(receivers, sent, 0);
            if (lowest >= 0 && sent - lowest >= window)
                lowest = drain(receivers, sent - window / 2, kStallMs);
            if (lowest < 0 || sent - lowest >= window)
            {
                state.SkipWithError("receivers stalled, a message was lost or a link closed");
                return false;
            }
        }
        if (drain(receivers, sent, kStallMs) != sent)
        {
            state.SkipWithError("messages were lost");
            return false;
        }
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        delivered += long(perIteration) * long(receivers.size());
    }
    return true;
}

void relayThroughput(benchmark::State& state, bool daemon)
{
    const int receiverCount = static_cast<int>(state.range(0));
    std::unique_ptr<ChildProcess> relay = startRelay(daemon);
    if (!relay->running())
    {
        state.SkipWithError("relay did not start (is corvaned built?)");
        return;
    }

    std::unique_ptr<Client> sender(new Client(relay->port()));
    std::vector<std::unique_ptr<Client>> receivers;
    for (int i = 0; i < receiverCount; ++i)
        receivers.emplace_back(new Client(relay->port()));
    uint16_t token = 0x5A5A;
    if (daemon)
    {
        token = sender->registerStream("bench-stream", 1);
        for (int i = 0; i < receiverCount && token != 0; ++i)
        {
            if (receivers[i]->registerStream("bench-stream", static_cast<uint16_t>(i + 2)) != token)
                token = 0;
        }
    }
    bool ready = sender->connected() && token != 0;
    for (auto& r : receivers)
        ready = ready && r->connected();
    if (!ready)
    {
        state.SkipWithError("clients could not connect or register");
        return;
    }

    Bytes payload(kStreamPayloadBytes, 0xA5);
    payload[0] = static_cast<uint8_t>(token >> 8);
    payload[1] = static_cast<uint8_t>(token);
    const int messagesPerIteration = std::max(1, kDeliveriesPerIteration / receiverCount);

    // What the relay burns with its clients connected and nothing to send.
    const double idleBefore = processCpuSeconds(relay->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSampleMs));
    const double idleCpuShare = (processCpuSeconds(relay->pid()) - idleBefore) * 1000.0 / kIdleSampleMs;

    long sent = 0;
    long delivered = 0;
    double wallSeconds = 0;
    const double cpuBefore = processCpuSeconds(relay->pid());
    auto sendOne = [&]() { return sender->send(wireFrame(kStreamOpcode, static_cast<uint32_t>(sent), payload)); };
    if (!deliverWindowed(state, receivers, sendOne, messagesPerIteration, kWindow, sent, delivered, wallSeconds))
        return;
    const double relayCpu = processCpuSeconds(relay->pid()) - cpuBefore;
    state.counters["delivered_per_s"] = benchmark::Counter(double(delivered) / wallSeconds);
    state.counters["delivered_per_relay_cpu_s"] = benchmark::Counter(relayCpu > 0 ? double(delivered) / relayCpu : 0);
    state.counters["relay_cpu_s"] = benchmark::Counter(relayCpu);
    state.counters["relay_idle_cpu_share"] = benchmark::Counter(idleCpuShare);
    state.counters["delivered"] = benchmark::Counter(double(delivered));
}

void BM_DaemonRelay(benchmark::State& state)
{
    relayThroughput(state, true);
}
void BM_BareForwarder(benchmark::State& state)
{
    relayThroughput(state, false);
}

// Datagrams from a multicast group through a receive-only reflector to the
// stream's TLS clients, in a network namespace of its own: the daemon's
// multicast interface is one end of a veth pair, the sender the other.
void reflectorThroughput(benchmark::State& state)
{
    const int receiverCount = static_cast<int>(state.range(0));
    std::unique_ptr<ChildProcess> relay =
        startRelay(true, {{"allowMulticastForwarding", true},
                          {"multicastInterfaceName", "v0"},
                          {"staticReflectors",
                           {{{"id", "bench-group"},
                             {"rx", {{"address", kBenchGroup}, {"port", kBenchGroupPort}}},
                             {"tx", {{"address", "239.78.0.2"}, {"port", kBenchGroupPort + 2}}},
                             {"directionRestriction", 1}}}}});
    if (!relay->running())
    {
        state.SkipWithError("relay did not start (is corvaned built?)");
        return;
    }
    std::vector<std::unique_ptr<Client>> receivers;
    uint16_t token = 0;
    for (int i = 0; i < receiverCount; ++i)
    {
        receivers.emplace_back(new Client(relay->port()));
        const uint16_t got = receivers.back()->registerStream("bench-group", static_cast<uint16_t>(i + 1));
        token = i == 0 || got == token ? got : 0;
    }
    if (token == 0)
    {
        state.SkipWithError("clients could not connect or register");
        return;
    }

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr from = {};
    inet_pton(AF_INET, "10.77.0.2", &from);
    ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof(from));
    sockaddr_in group = loopback(kBenchGroupPort);
    inet_pton(AF_INET, kBenchGroup, &group.sin_addr);
    // The same media as the TCP cases: their frames and these are equal in size.
    const Bytes datagram(kStreamPayloadBytes - 2, 0xA5);
    auto sendOne = [&]()
    {
        return ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                        sizeof(group)) == static_cast<ssize_t>(datagram.size());
    };
    // The reflector joins its group once start has finished: probe until a
    // datagram comes through.
    bool through = false;
    for (int waited = 0; !through && waited < kStartWaitMs; waited += 100)
    {
        sendOne();
        through = drain(receivers, 1, 100) >= 1;
    }
    if (!through)
    {
        ::close(sender);
        state.SkipWithError("no datagram reached the clients");
        return;
    }
    drain(receivers, LONG_MAX, kQuietDrainMs);
    long sent = lowestCount(receivers);
    const long base = sent;
    const int datagramsPerIteration = std::max(1, kDeliveriesPerIteration / receiverCount);

    long delivered = 0;
    double wallSeconds = 0;
    const double cpuBefore = processCpuSeconds(relay->pid());
    const bool completed = deliverWindowed(state, receivers, sendOne, datagramsPerIteration, kDatagramWindow, sent,
                                           delivered, wallSeconds);
    ::close(sender);
    if (!completed)
        return;
    const double relayCpu = processCpuSeconds(relay->pid()) - cpuBefore;
    state.counters["delivered_per_s"] = benchmark::Counter(double(delivered) / wallSeconds);
    state.counters["delivered_per_relay_cpu_s"] = benchmark::Counter(relayCpu > 0 ? double(delivered) / relayCpu : 0);
    state.counters["datagrams_per_relay_cpu_s"] = benchmark::Counter(relayCpu > 0 ? double(sent - base) / relayCpu : 0);
    state.counters["relay_cpu_s"] = benchmark::Counter(relayCpu);
}

void BM_DaemonReflector(benchmark::State& state)
{
    std::string why;
    if (!NetworkNamespace::runWithVethPair([&state]() { reflectorThroughput(state); }, why))
        state.SkipWithError(why.c_str());
}

// Resident memory of the relay process with idle clients (TLS up, hello sent).
// Only the daemon: the bare forwarder is a fork of this process whose
// allocator reuses what earlier cases freed, so its figure would mean nothing.
void BM_DaemonIdleClients(benchmark::State& state)
{
    std::unique_ptr<ChildProcess> relay = startRelay(true);
    if (!relay->running())
    {
        state.SkipWithError("relay did not start (is corvaned built?)");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const double before = residentBytes(relay->pid());
    std::vector<std::unique_ptr<Client>> clients;
    for (auto _ : state)
    {
        for (int i = 0; i < kIdleClients; ++i)
        {
            clients.emplace_back(new Client(relay->port()));
            if (!clients.back()->connected())
            {
                clients.pop_back();
                break;
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const double after = residentBytes(relay->pid());
    state.counters["clients"] = benchmark::Counter(double(clients.size()));
    state.counters["rss_empty_MiB"] = benchmark::Counter(before / 1048576.0);
    state.counters["rss_MiB"] = benchmark::Counter(after / 1048576.0);
    state.counters["rss_per_client_KiB"] =
        benchmark::Counter(clients.empty() ? 0 : (after - before) / 1024.0 / double(clients.size()));
}

} // namespace

BENCHMARK(BM_DaemonRelay)->Arg(1)->Arg(10)->Arg(100)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareForwarder)->Arg(1)->Arg(10)->Arg(100)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonReflector)->Arg(10)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonIdleClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
