// The relay end to end: one sender and 1 to 100 receiving clients on
// loopback through the real daemon, beside a bare libevent + OpenSSL
// forwarder that only copies each stream frame to the other clients. The
// receivers are TLS clients, websocket clients, UDP media clients or QUIC
// clients. The relay's cost is read from /proc: CPU time of its process, and
// its resident memory with many idle clients. Where a case compares two
// relays, both run in the case, their batches interleaved, so that the load
// of a shared machine falls on both alike.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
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
#include <deque>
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
#include "../tests/server/MediaClient.h"
#include "../tests/server/quic/QuicTestClientHelpers.h"
#include "../tests/server/websocket/WebSocketClient.h"
#include "../tests/shared/FreePorts.h"
#include "../tests/shared/TestCertsHelpers.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"
#include "server/websocket/WebSocketFrames.h"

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

// Receiver counts of the daemon's and the forwarder's TLS cases, of the UDP
// media and of the QUIC cases.
const std::vector<int64_t> kReceiverCounts = {1, 10, 100};
const std::vector<int64_t> kMediaReceiverCounts = {10, 100};
const std::vector<int64_t> kQuicReceiverCounts = {10};

// The paced case: one talker at voice rates (frames per second) to a number
// of listeners, frames of 160 bytes of payload (token included), each relay
// in phases of this length, taking turns.
const std::vector<int64_t> kPacedRates = {200, 500};
const std::vector<int64_t> kPacedListeners = {10, 100};
constexpr size_t kPacedPayloadBytes = 160;
constexpr int kPacedPhaseMs = 2000;
// The i/o loops of the daemon that is compared with its default.
constexpr int kFewIoPools = 2;
// Time for the last paced frames to arrive before the missing ones count as lost.
constexpr int kPacedDrainMs = 1000;
// Longest wait in one poll while ends without a descriptor (QUIC) are behind.
constexpr int kPollSliceMs = 1;

// UDP media receivers: the crypto type asked for, the keepalive interval the
// daemon tells, and each receiving socket's buffer (a window of datagrams
// must fit, or the kernel drops them before the bench reads them).
constexpr int kMediaCryptoType = 1;
constexpr const char* kMediaCryptoOffer = "sharedKeyAes256FullIv";
constexpr int kMediaKeepaliveSecs = 60;
constexpr int kMediaReceiveBuffer = 1 << 20;

// Idle QUIC clients for the memory case: each has its own loop thread and
// UDP socket in this process.
constexpr int kIdleQuicClients = 1000;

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

// utime + stime of a process, in seconds: tick-grained.
double processTicksSeconds(pid_t pid)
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

// CPU time of a process's live threads in seconds, to the nanosecond from
// each thread's schedstat (the paced cases use little CPU: ticks would be too
// coarse); the tick count where schedstat is missing. Threads that ended are
// not counted: the daemon's threads live as long as it does.
double processCpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr)
        return 0;
    unsigned long long nanoseconds = 0;
    bool read = false;
    while (const dirent* entry = ::readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        if (file >> onCpu)
        {
            nanoseconds += onCpu;
            read = true;
        }
    }
    ::closedir(directory);
    return read ? double(nanoseconds) / 1e9 : processTicksSeconds(pid);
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

// How a client carries its frames.
enum class Carriage
{
    tls,           // straight over TLS
    upgradedTls,   // in websocket messages after an upgrade on the TLS port
    webSocketPort, // in websocket messages on the websocket port
};

// A receiving end of the relay: counts the stream messages that reach it.
class Receiver
{
  public:
    virtual ~Receiver() = default;

    bool connected() const { return _connected; }
    long streamMessages() const { return _streamMessages; }

    // The descriptor to poll before readAvailable(0), or -1 for an end that
    // is read by waiting inside readAvailable.
    virtual int fd() const = 0;
    // Reads what has arrived, first waiting up to waitMs when nothing has.
    // An end with a descriptor may block when called with 0 and nothing
    // readable. False when the link closed.
    virtual bool readAvailable(int waitMs) = 0;

  protected:
    bool _connected = false;
    long _streamMessages = 0;
};

// An end that carries the relay's frames (TLS or QUIC): stream frames are
// counted, other frames are kept for awaitFrame.
class FrameLink : public Receiver
{
  public:
    virtual bool send(const Bytes& frame) = 0;

    // The payload of the next frame of opcode within kStallMs; frames of
    // other opcodes are passed over.
    bool awaitFrame(uint16_t opcode, Bytes& payload)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs);
        while (true)
        {
            while (!_otherFrames.empty())
            {
                const bool wanted = _otherFrames.front().first == opcode;
                if (wanted)
                    payload = std::move(_otherFrames.front().second);
                _otherFrames.pop_front();
                if (wanted)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline || !readAvailable(100))
                return false;
        }
    }

    nlohmann::json request(uint16_t opcode, uint16_t replyOpcode, const nlohmann::json& body)
    {
        Bytes reply;
        if (!send(jsonFrame(opcode, ++_requests, body)) || !awaitFrame(replyOpcode, reply))
            return nullptr;
        return nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
    }

    // registerStream; the server token, or 0.
    uint16_t registerStream(const std::string& streamId, uint16_t clientToken)
    {
        const nlohmann::json reply =
            request(1, 2, {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", clientToken}});
        if (!reply.is_object() || reply.value("result", std::string()) != "OK")
            return 0;
        return reply.value("serverToken", uint16_t(0));
    }

  protected:
    void takeBytes(const uint8_t* bytes, size_t count)
    {
        _buffered.insert(_buffered.end(), bytes, bytes + count);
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
                _otherFrames.emplace_back(opcode, Bytes(_buffered.begin() + at + kHeaderBytes,
                                                        _buffered.begin() + at + kHeaderBytes + length));
            at += kHeaderBytes + length;
        }
        _buffered.erase(_buffered.begin(), _buffered.begin() + at);
    }

    static Bytes helloFrame(const nlohmann::json& capabilities)
    {
        return jsonFrame(19, 0, {{"capabilities", capabilities}});
    }

  private:
    uint32_t _requests = 0;
    // Frames other than stream messages, oldest first (replies are few).
    std::deque<std::pair<uint16_t, Bytes>> _otherFrames;
    Bytes _buffered;
};

// One blocking TLS client; reads only after poll says there is data.
class Client : public FrameLink, private WebSocketFrames::IPayloadSink
{
  public:
    explicit Client(int port, Carriage carriage = Carriage::tls,
                    const nlohmann::json& capabilities = nlohmann::json::array())
        : _carriage(carriage)
    {
        _fd = connectLoopback(port);
        if (_fd < 0)
            return;
        _ssl = SSL_new(clientContext());
        SSL_set_fd(_ssl, _fd);
        SSL_set_tlsext_host_name(_ssl, "localhost");
        _connected = SSL_connect(_ssl) == 1 && (carriage == Carriage::tls || WebSocketClient::upgradeOverTls(_ssl)) &&
                     send(helloFrame(capabilities));
    }
    ~Client() override
    {
        if (_ssl != nullptr)
            SSL_free(_ssl);
        if (_fd >= 0)
            ::close(_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const override { return _fd; }

    bool send(const Bytes& frame) override
    {
        const Bytes* bytes = &frame;
        if (_carriage != Carriage::tls)
        {
            _message.clear();
            WebSocketFrames::appendMaskedBinaryMessage(frame.data(), frame.size(), 0x5eed1234, _message);
            bytes = &_message;
        }
        return SSL_write(_ssl, bytes->data(), static_cast<int>(bytes->size())) == static_cast<int>(bytes->size());
    }

    bool readAvailable(int waitMs) override
    {
        if (waitMs > 0 && SSL_pending(_ssl) == 0)
        {
            pollfd readable = {_fd, POLLIN, 0};
            if (::poll(&readable, 1, waitMs) <= 0)
                return true;
        }
        do
        {
            uint8_t chunk[16384];
            const int got = SSL_read(_ssl, chunk, sizeof(chunk));
            if (got <= 0)
                return false;
            if (_carriage == Carriage::tls)
                takeBytes(chunk, static_cast<size_t>(got));
            else if (_messages.feed(chunk, static_cast<size_t>(got), *this) != WebSocketFrames::Decoder::Result::ok)
                return false;
        } while (SSL_pending(_ssl) > 0);
        return true;
    }

  private:
    bool onPayload(const uint8_t* bytes, size_t length) override
    {
        takeBytes(bytes, length);
        return true;
    }

    const Carriage _carriage;
    WebSocketFrames::Decoder _messages;
    Bytes _message;
    int _fd = -1;
    SSL* _ssl = nullptr;
};

// A QUIC client, its frames on the first bidirectional stream. Its bytes
// arrive on the client's own loop thread and are taken here.
class QuicClient : public FrameLink
{
  public:
    explicit QuicClient(int port)
        : _quic(TestCerts::pki().leaf.certificatePem + TestCerts::pki().intermediate.certificatePem,
                TestCerts::pki().leaf.keyPem)
    {
        _connected = _quic.dial(port) && _quic.waitForHandshake() && send(helloFrame(nlohmann::json::array()));
    }

    int fd() const override { return -1; }
    bool send(const Bytes& frame) override { return _quic.send(frame); }
    // A closed QUIC link shows as receivers that stall.
    bool readAvailable(int waitMs) override
    {
        _chunk.clear();
        if (_quic.takeReceived(_chunk, waitMs))
            takeBytes(_chunk.data(), _chunk.size());
        return true;
    }

  private:
    QuicTestClient _quic;
    Bytes _chunk;
};

// A client whose stream media comes as UDP datagrams: its TLS link offers
// UDP media, takes the offer, proves the UDP path with a keepalive and
// confirms. Only op-0 datagrams count as stream messages.
class MediaReceiver : public Receiver
{
  public:
    // crypto: derived from the first offer, then shared (one key per daemon run).
    MediaReceiver(int port, std::shared_ptr<MediaCrypto>& crypto)
        : _link(port, Carriage::tls, {"udpStreaming", kMediaCryptoOffer})
    {
        Bytes offerBytes;
        if (!_link.connected() || !_link.awaitFrame(16, offerBytes))
            return;
        const nlohmann::json offer = nlohmann::json::parse(offerBytes.begin(), offerBytes.end(), nullptr, false);
        if (!offer.is_object())
            return;
        if (crypto == nullptr)
        {
            crypto = std::make_shared<MediaCrypto>();
            if (!MediaClientTesting::deriveClientCrypto(offer, *crypto))
                return;
        }
        _media.take(offer, crypto);
        const int buffer = kMediaReceiveBuffer;
        ::setsockopt(_media.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        keepalive();
        Bytes accepted;
        _connected = _link.awaitFrame(17, accepted);
    }

    // After registration: media goes over UDP from here on. The round trip
    // answered after the confirmation shows the daemon has read it.
    bool confirm()
    {
        return _link.send(wireFrame(17, 0, Bytes())) && _link.request(10, 11, {{"clientTs", 1}}).is_object();
    }
    void keepalive() { _media.send(MediaDatagram::kOpKeepalive, ++_counter, Bytes{'k', 'a'}); }
    FrameLink& link() { return _link; }

    int fd() const override { return _media.fd(); }
    bool readAvailable(int waitMs) override
    {
        MediaDatagram::InnerHeader header;
        Bytes body;
        while (_media.receive(header, body, waitMs))
        {
            waitMs = 0;
            if (header.op == MediaDatagram::kOpMedia)
                ++_streamMessages;
        }
        return true;
    }

  private:
    Client _link;
    MediaClientTesting::MediaClient _media;
    uint32_t _counter = 0;
};

// A child process in its own process group, killed with the group.
class ChildProcess
{
  public:
    virtual ~ChildProcess() { stop(); }
    pid_t pid() const { return _pid; }
    int port() const { return _port; }
    // The port a client of the carriage dials.
    int portFor(Carriage carriage) const { return carriage == Carriage::webSocketPort ? _webSocketPort : _port; }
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

    bool waitListening(int port)
    {
        for (int waited = 0; waited < kStartWaitMs; waited += 50)
        {
            const int fd = connectLoopback(port);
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
    int _webSocketPort = 0;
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
        _webSocketPort = FreePorts::freeTcpPort();
        const nlohmann::json identity = {{"certificate", "@file://" + _cert->path()},
                                         {"key", "@file://" + _key->path()}};
        nlohmann::json configuration = {
            // The node id names process-wide objects: one per daemon.
            {"id", "bench-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++started)},
            {"ipFamily", 4},
            {"interfaceName", "lo"},
            {"certificate", identity},
            {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + _ca->path()}}}},
            {"udpStreaming", {{"enabled", false}}},
            {"websocket", {{"enabled", true}, {"listenPort", _webSocketPort}, {"certificate", identity}}},
            // The benchmark itself loads the machine: admission must not refuse for CPU.
            {"limits", {{"denyNewConnectionCpuThreshold", kNoCpuLimit}}},
        };
        configuration.update(extra);
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));

        _port = FreePorts::freeTcpPort();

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
            // The websocket port comes up after the TLS one.
            if (!waitListening(_port) || !waitListening(_webSocketPort))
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
            if (!waitListening(_port))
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

using Receivers = std::vector<std::unique_ptr<Receiver>>;

long lowestCount(const Receivers& receivers)
{
    long lowest = LONG_MAX;
    for (const auto& r : receivers)
        lowest = std::min(lowest, r->streamMessages());
    return lowest;
}

long totalCount(const Receivers& receivers)
{
    long total = 0;
    for (const auto& r : receivers)
        total += r->streamMessages();
    return total;
}

// Reads from the receivers until each has at least target stream messages
// or waitMs passes (0: only what has already arrived); the smallest count
// reached, or -1 when a link closed. Ends without a descriptor are read
// between polls of at most kPollSliceMs, or waited on alone.
long drain(Receivers& receivers, long target, int waitMs)
{
    std::vector<pollfd> fds;
    std::vector<Receiver*> behind;
    std::vector<Receiver*> waited;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (true)
    {
        fds.clear();
        behind.clear();
        waited.clear();
        for (auto& r : receivers)
        {
            if (r->streamMessages() >= target)
                continue;
            if (r->fd() >= 0)
            {
                fds.push_back({r->fd(), POLLIN, 0});
                behind.push_back(r.get());
            }
            else
                waited.push_back(r.get());
        }
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if ((fds.empty() && waited.empty()) || left < 0)
            return lowestCount(receivers);
        for (size_t i = 0; i < waited.size(); ++i)
        {
            const int wait = i == 0 && fds.empty() ? static_cast<int>(std::max(left, 0L)) : 0;
            if (!waited[i]->readAvailable(wait))
                return -1;
        }
        if (!fds.empty())
        {
            const long pollMs = waited.empty() ? left : std::min(left, long(kPollSliceMs));
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max(pollMs, 0L)));
            if (ready < 0 || (ready == 0 && waited.empty()))
                return lowestCount(receivers);
            for (size_t i = 0; i < fds.size(); ++i)
            {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !behind[i]->readAvailable(0))
                    return -1;
            }
        }
        if (waitMs == 0)
            return lowestCount(receivers);
    }
}

// Sends messages, reading as the sender goes; when window messages are out,
// waits until the slowest receiver has half of them. What went wrong (a link
// closed, receivers stalled or a message was lost), or nullptr.
const char* windowed(Receivers& receivers, const std::function<bool()>& sendOne, int messages, int window, long& sent)
{
    const long end = sent + messages;
    while (sent < end)
    {
        if (!sendOne())
            return "sender closed";
        ++sent;
        long lowest = drain(receivers, sent, 0);
        if (lowest >= 0 && sent - lowest >= window)
            lowest = drain(receivers, sent - window / 2, kStallMs);
        if (lowest < 0 || sent - lowest >= window)
            return "receivers stalled, a message was lost or a link closed";
    }
    return drain(receivers, sent, kStallMs) == sent ? nullptr : "messages were lost";
}

// What one relay delivered in a case and what it cost.
struct Tally
{
    long delivered = 0;
    long expected = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;

    double perCpuSecond() const { return cpuSeconds > 0 ? double(delivered) / cpuSeconds : 0; }
    double cpuMicrosPerDelivery() const { return delivered > 0 ? cpuSeconds * 1e6 / double(delivered) : 0; }
    double deliveredShare() const { return expected > 0 ? double(delivered) / double(expected) : 0; }
};

// What a relay's receivers are.
enum class Far
{
    tls,
    webSocketPort,
    upgradedTls,
    udpMedia,
    quic,
};

// Daemon settings that turn UDP media on, on a free loopback port.
nlohmann::json udpMediaSettings()
{
    return {{"udpStreaming",
             {{"enabled", true},
              {"cryptoType", kMediaCryptoType},
              {"listenPort", FreePorts::freeUdpPort()},
              {"keepaliveIntervalSecs", kMediaKeepaliveSecs},
              {"ipv4", {{"enabled", true}, {"external", {{"address", "127.0.0.1"}}}}},
              {"ipv6", {{"enabled", false}}}}}};
}

// Daemon settings that turn the QUIC listener on, on a free loopback port.
nlohmann::json quicSettings()
{
    return {{"quic", {{"enabled", true}, {"listenPort", FreePorts::freeUdpPort()}}}};
}

// A relay (the daemon or the bare forwarder) with one sender and its
// receivers, all on one stream, ready to send once failure() is empty.
class Rig
{
  public:
    // extra: keys merged into the daemon's configuration.
    Rig(bool daemon, Far far, int receiverCount, size_t payloadBytes,
        const nlohmann::json& extra = nlohmann::json::object())
    {
        ::signal(SIGPIPE, SIG_IGN);
        raiseDescriptorLimit();
        TestCerts::pki();
        if (daemon)
            _relay.reset(new Daemon(extra));
        else
            _relay.reset(new BareForwarder());
        if (!_relay->running())
        {
            _failure = "relay did not start (is corvaned built?)";
            return;
        }
        const int quicPort = extra.contains("quic") ? extra["quic"].value("listenPort", 0) : 0;
        if (quicPort != 0 && !waitForUdpPortBound(quicPort))
        {
            _failure = "no QUIC listener";
            return;
        }

        _sender.reset(new Client(_relay->port()));
        uint16_t token = daemon ? _sender->registerStream("bench-stream", 1) : 0x5A5A;
        std::shared_ptr<MediaCrypto> crypto;
        for (int i = 0; i < receiverCount && token != 0; ++i)
        {
            FrameLink* link = nullptr;
            MediaReceiver* media = nullptr;
            if (far == Far::quic)
            {
                QuicClient* quic = new QuicClient(quicPort);
                _receivers.emplace_back(quic);
                link = quic;
            }
            else if (far == Far::udpMedia)
            {
                media = new MediaReceiver(_relay->port(), crypto);
                _receivers.emplace_back(media);
                link = &media->link();
            }
            else
            {
                const Carriage carriage = far == Far::webSocketPort ? Carriage::webSocketPort
                                          : far == Far::upgradedTls ? Carriage::upgradedTls
                                                                    : Carriage::tls;
                Client* client = new Client(_relay->portFor(carriage), carriage);
                _receivers.emplace_back(client);
                link = client;
            }
            if (!_receivers.back()->connected() ||
                (daemon && link->registerStream("bench-stream", static_cast<uint16_t>(i + 2)) != token) ||
                (media != nullptr && !media->confirm()))
                token = 0;
        }
        if (!_sender->connected() || token == 0)
        {
            _failure = "clients could not connect or register";
            return;
        }
        _payload.assign(payloadBytes, 0xA5);
        _payload[0] = static_cast<uint8_t>(token >> 8);
        _payload[1] = static_cast<uint8_t>(token);

        // A receiver's switch to UDP media takes effect on the daemon's main
        // queue, so the first messages may still take its link: probe until a
        // message has reached every receiver, then count from the slowest.
        bool through = false;
        for (int waited = 0; !through && waited < kStartWaitMs; waited += 100)
        {
            if (!sendOne())
                break;
            through = drain(_receivers, 1, 100) >= 1;
        }
        if (!through)
        {
            _failure = "no message reached every receiver";
            return;
        }
        drain(_receivers, LONG_MAX, kQuietDrainMs);
        _sent = lowestCount(_receivers);
    }

    const std::string& failure() const { return _failure; }

    // Windowed sending, its cost tallied; false with failure() set.
    bool sendWindowed(int messages, int window, Tally& tally)
    {
        keepalive();
        const double cpuBefore = processCpuSeconds(_relay->pid());
        const auto start = std::chrono::steady_clock::now();
        if (const char* why = windowed(
                _receivers, [this] { return sendOne(); }, messages, window, _sent))
            return fail(why);
        tally.cpuSeconds += processCpuSeconds(_relay->pid()) - cpuBefore;
        tally.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tally.delivered += long(messages) * long(_receivers.size());
        tally.expected += long(messages) * long(_receivers.size());
        return true;
    }

    // Sends frames at perSecond, reading between them; what does not arrive
    // within kPacedDrainMs of the last one counts as lost.
    bool sendPaced(int frames, int perSecond, Tally& tally)
    {
        keepalive();
        const long before = totalCount(_receivers);
        const double cpuBefore = processCpuSeconds(_relay->pid());
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < frames; ++k)
        {
            const auto due = start + std::chrono::microseconds(1000000LL * k / perSecond);
            for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now())
            {
                const long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
                if (leftMs == 0)
                    std::this_thread::sleep_until(due);
                else if (drain(_receivers, LONG_MAX, static_cast<int>(leftMs)) < 0)
                    return fail("a link closed");
            }
            if (!sendOne())
                return fail("sender closed");
            ++_sent;
        }
        tally.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (drain(_receivers, _sent, kPacedDrainMs) < 0)
            return fail("a link closed");
        tally.cpuSeconds += processCpuSeconds(_relay->pid()) - cpuBefore;
        tally.delivered += totalCount(_receivers) - before;
        tally.expected += long(frames) * long(_receivers.size());
        return true;
    }

    // What the relay burns over kIdleSampleMs with its clients connected and
    // nothing to send, as a share of one core.
    double idleCpuShare()
    {
        const double before = processCpuSeconds(_relay->pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSampleMs));
        return (processCpuSeconds(_relay->pid()) - before) * 1000.0 / kIdleSampleMs;
    }

  private:
    bool sendOne() { return _sender->send(wireFrame(kStreamOpcode, static_cast<uint32_t>(_sent), _payload)); }

    // UDP media receivers stay on UDP while they keep the path alive.
    void keepalive()
    {
        for (auto& r : _receivers)
        {
            if (MediaReceiver* media = dynamic_cast<MediaReceiver*>(r.get()))
                media->keepalive();
        }
    }

    bool fail(const char* why)
    {
        _failure = why;
        return false;
    }

    std::unique_ptr<ChildProcess> _relay;
    std::unique_ptr<Client> _sender;
    Receivers _receivers;
    Bytes _payload;
    long _sent = 0;
    std::string _failure;
};

int messagesPerIteration(int receiverCount)
{
    return std::max(1, kDeliveriesPerIteration / receiverCount);
}

// Rigs that failed to come up skip the case.
bool ready(benchmark::State& state, const std::vector<Rig*>& rigs)
{
    for (Rig* rig : rigs)
    {
        if (!rig->failure().empty())
        {
            state.SkipWithError(rig->failure().c_str());
            return false;
        }
    }
    return true;
}

// Every iteration runs one batch on each rig in turn, each tallied apart.
bool takeTurns(benchmark::State& state, const std::vector<Rig*>& rigs, std::vector<Tally>& tallies,
               const std::function<bool(Rig&, Tally&)>& batch)
{
    tallies.assign(rigs.size(), Tally());
    if (!ready(state, rigs))
        return false;
    for (auto _ : state)
    {
        for (size_t i = 0; i < rigs.size(); ++i)
        {
            if (!batch(*rigs[i], tallies[i]))
            {
                state.SkipWithError(rigs[i]->failure().c_str());
                return false;
            }
        }
    }
    return true;
}

// Deliveries per relay CPU-second and CPU per delivery of one of a case's
// relays, its counters named after it.
void countThroughput(benchmark::State& state, const std::string& name, const Tally& tally)
{
    state.counters[name + "_per_cpu_s"] = benchmark::Counter(tally.perCpuSecond());
    state.counters[name + "_us_per_delivery"] = benchmark::Counter(tally.cpuMicrosPerDelivery());
}

double ratio(double over, double under)
{
    return under > 0 ? over / under : 0;
}

void relayThroughput(benchmark::State& state, bool daemon, Far far = Far::tls)
{
    const int receiverCount = static_cast<int>(state.range(0));
    Rig rig(daemon, far, receiverCount, kStreamPayloadBytes);
    if (!ready(state, {&rig}))
        return;
    const double idleCpuShare = rig.idleCpuShare();
    std::vector<Tally> tallies;
    if (!takeTurns(state, {&rig}, tallies,
                   [receiverCount](Rig& r, Tally& t)
                   { return r.sendWindowed(messagesPerIteration(receiverCount), kWindow, t); }))
        return;
    const Tally& tally = tallies[0];
    state.counters["delivered_per_s"] = benchmark::Counter(double(tally.delivered) / tally.wallSeconds);
    state.counters["delivered_per_relay_cpu_s"] = benchmark::Counter(tally.perCpuSecond());
    state.counters["relay_cpu_s"] = benchmark::Counter(tally.cpuSeconds);
    state.counters["relay_idle_cpu_share"] = benchmark::Counter(idleCpuShare);
    state.counters["delivered"] = benchmark::Counter(double(tally.delivered));
}

void BM_DaemonRelay(benchmark::State& state)
{
    relayThroughput(state, true);
}
void BM_BareForwarder(benchmark::State& state)
{
    relayThroughput(state, false);
}
// The same with receivers on the websocket port, and receivers that upgraded
// their TLS link to a websocket.
void BM_DaemonRelayToWebSocketPort(benchmark::State& state)
{
    relayThroughput(state, true, Far::webSocketPort);
}
void BM_DaemonRelayToUpgradedLinks(benchmark::State& state)
{
    relayThroughput(state, true, Far::upgradedTls);
}

// Two relays of one case, each with its fresh rig, their windowed batches
// taking turns; the counters of both and the first's figure over the second's.
void compareThroughput(benchmark::State& state, Rig& first, const std::string& firstName, Rig& second,
                       const std::string& secondName, int window)
{
    const int perIteration = messagesPerIteration(static_cast<int>(state.range(0)));
    std::vector<Tally> tallies;
    if (!takeTurns(state, {&first, &second}, tallies,
                   [perIteration, window](Rig& r, Tally& t) { return r.sendWindowed(perIteration, window, t); }))
        return;
    countThroughput(state, firstName, tallies[0]);
    countThroughput(state, secondName, tallies[1]);
    state.counters[firstName + "_over_" + secondName] =
        benchmark::Counter(ratio(tallies[0].perCpuSecond(), tallies[1].perCpuSecond()));
}

// The daemon beside the bare forwarder with the same TLS receivers.
void BM_DaemonOverForwarder(benchmark::State& state)
{
    const int receiverCount = static_cast<int>(state.range(0));
    Rig daemon(true, Far::tls, receiverCount, kStreamPayloadBytes);
    Rig forwarder(false, Far::tls, receiverCount, kStreamPayloadBytes);
    compareThroughput(state, daemon, "daemon", forwarder, "forwarder", kWindow);
}

// Stream media to UDP media receivers beside the same to TLS receivers, both
// daemons with UDP media on.
void BM_UdpMediaBesideTls(benchmark::State& state)
{
    const int receiverCount = static_cast<int>(state.range(0));
    Rig udp(true, Far::udpMedia, receiverCount, kStreamPayloadBytes, udpMediaSettings());
    Rig tls(true, Far::tls, receiverCount, kStreamPayloadBytes, udpMediaSettings());
    compareThroughput(state, udp, "udp", tls, "tls", kDatagramWindow);
}

// Stream messages to QUIC receivers beside the same to TLS receivers, both
// daemons with the QUIC listener on.
void BM_QuicBesideTls(benchmark::State& state)
{
    const int receiverCount = static_cast<int>(state.range(0));
    Rig quic(true, Far::quic, receiverCount, kStreamPayloadBytes, quicSettings());
    Rig tls(true, Far::tls, receiverCount, kStreamPayloadBytes, quicSettings());
    compareThroughput(state, quic, "quic", tls, "tls", kWindow);
}

// One talker at a fixed rate (args: frames per second, listeners) through the
// daemon with kFewIoPools i/o loops, the daemon with its default loops, and
// the bare forwarder, in phases taking turns: CPU per delivery, and how many
// of the frames each listener should have got arrived.
void BM_PacedTalker(benchmark::State& state)
{
    const int perSecond = static_cast<int>(state.range(0));
    const int listeners = static_cast<int>(state.range(1));
    Rig fewPools(true, Far::tls, listeners, kPacedPayloadBytes, {{"ioPools", kFewIoPools}});
    Rig defaultPools(true, Far::tls, listeners, kPacedPayloadBytes);
    Rig forwarder(false, Far::tls, listeners, kPacedPayloadBytes);
    const int frames = perSecond * kPacedPhaseMs / 1000;
    std::vector<Tally> tallies;
    if (!takeTurns(state, {&fewPools, &defaultPools, &forwarder}, tallies,
                   [frames, perSecond](Rig& r, Tally& t) { return r.sendPaced(frames, perSecond, t); }))
        return;
    const std::string few = "pools" + std::to_string(kFewIoPools);
    const std::string names[] = {few, "default", "forwarder"};
    for (size_t i = 0; i < tallies.size(); ++i)
    {
        state.counters["us_per_delivery_" + names[i]] = benchmark::Counter(tallies[i].cpuMicrosPerDelivery());
        state.counters["delivered_share_" + names[i]] = benchmark::Counter(tallies[i].deliveredShare());
    }
    state.counters["default_over_" + few] =
        benchmark::Counter(ratio(tallies[1].cpuMicrosPerDelivery(), tallies[0].cpuMicrosPerDelivery()));
    state.counters[few + "_over_forwarder"] =
        benchmark::Counter(ratio(tallies[0].cpuMicrosPerDelivery(), tallies[2].cpuMicrosPerDelivery()));
    state.counters["default_over_forwarder"] =
        benchmark::Counter(ratio(tallies[1].cpuMicrosPerDelivery(), tallies[2].cpuMicrosPerDelivery()));
}

// Datagrams from a multicast group through a receive-only reflector to the
// stream's TLS clients, in a network namespace of its own: the daemon's
// multicast interface is one end of a veth pair, the sender the other.
void reflectorThroughput(benchmark::State& state)
{
    const int receiverCount = static_cast<int>(state.range(0));
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    TestCerts::pki();
    Daemon relay({{"allowMulticastForwarding", true},
                  {"multicastInterfaceName", "v0"},
                  {"staticReflectors",
                   {{{"id", "bench-group"},
                     {"rx", {{"address", kBenchGroup}, {"port", kBenchGroupPort}}},
                     {"tx", {{"address", "239.78.0.2"}, {"port", kBenchGroupPort + 2}}},
                     {"directionRestriction", 1}}}}});
    if (!relay.running())
    {
        state.SkipWithError("relay did not start (is corvaned built?)");
        return;
    }
    Receivers receivers;
    uint16_t token = 0;
    for (int i = 0; i < receiverCount; ++i)
    {
        Client* client = new Client(relay.port());
        receivers.emplace_back(client);
        const uint16_t got = client->registerStream("bench-group", static_cast<uint16_t>(i + 1));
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
    const int datagramsPerIteration = messagesPerIteration(receiverCount);

    Tally tally;
    const double cpuBefore = processCpuSeconds(relay.pid());
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (const char* why = windowed(receivers, sendOne, datagramsPerIteration, kDatagramWindow, sent))
        {
            ::close(sender);
            state.SkipWithError(why);
            return;
        }
        tally.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tally.delivered += long(datagramsPerIteration) * long(receiverCount);
    }
    ::close(sender);
    tally.cpuSeconds = processCpuSeconds(relay.pid()) - cpuBefore;
    state.counters["delivered_per_s"] = benchmark::Counter(double(tally.delivered) / tally.wallSeconds);
    state.counters["delivered_per_relay_cpu_s"] = benchmark::Counter(tally.perCpuSecond());
    state.counters["datagrams_per_relay_cpu_s"] =
        benchmark::Counter(tally.cpuSeconds > 0 ? double(sent - base) / tally.cpuSeconds : 0);
    state.counters["relay_cpu_s"] = benchmark::Counter(tally.cpuSeconds);
}

void BM_DaemonReflector(benchmark::State& state)
{
    std::string why;
    if (!NetworkNamespace::runWithVethPair([&state]() { reflectorThroughput(state); }, why))
        state.SkipWithError(why.c_str());
}

// Resident memory of the daemon with up to count idle clients (link up,
// hello sent), made by connect. Only the daemon: the bare forwarder is a fork
// of this process whose allocator reuses what earlier cases freed, so its
// figure would mean nothing.
void idleClients(benchmark::State& state, const nlohmann::json& extra, int count,
                 const std::function<Receiver*(Daemon&)>& connect)
{
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    TestCerts::pki();
    Daemon relay(extra);
    const int quicPort = extra.contains("quic") ? extra["quic"].value("listenPort", 0) : 0;
    if (!relay.running() || (quicPort != 0 && !waitForUdpPortBound(quicPort)))
    {
        state.SkipWithError("relay did not start (is corvaned built?)");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const double before = residentBytes(relay.pid());
    Receivers clients;
    // What the second half of the clients adds: the cost of one more client,
    // without what the first handshakes leave behind once (allocator caches
    // and arenas of the i/o threads).
    const size_t half = static_cast<size_t>(count / 2);
    double atHalf = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < count; ++i)
        {
            clients.emplace_back(connect(relay));
            if (!clients.back()->connected())
            {
                clients.pop_back();
                break;
            }
            if (clients.size() == half)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
                atHalf = residentBytes(relay.pid());
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const double after = residentBytes(relay.pid());
    state.counters["clients"] = benchmark::Counter(double(clients.size()));
    state.counters["rss_empty_MiB"] = benchmark::Counter(before / 1048576.0);
    state.counters["rss_MiB"] = benchmark::Counter(after / 1048576.0);
    state.counters["rss_per_client_KiB"] =
        benchmark::Counter(clients.empty() ? 0 : (after - before) / 1024.0 / double(clients.size()));
    if (clients.size() > half && atHalf > 0)
        state.counters["rss_per_added_client_KiB"] =
            benchmark::Counter((after - atHalf) / 1024.0 / double(clients.size() - half));
}

// Arg: the carriage (0 TLS, 2 websocket port).
void BM_DaemonIdleClients(benchmark::State& state)
{
    const Carriage carriage = static_cast<Carriage>(state.range(0));
    idleClients(state, nlohmann::json::object(), kIdleClients,
                [carriage](Daemon& relay) { return new Client(relay.portFor(carriage), carriage); });
}

void BM_DaemonIdleQuicClients(benchmark::State& state)
{
    const nlohmann::json settings = quicSettings();
    const int port = settings["quic"]["listenPort"];
    idleClients(state, settings, kIdleQuicClients, [port](Daemon&) { return new QuicClient(port); });
}

} // namespace

BENCHMARK(BM_DaemonRelay)->ArgsProduct({kReceiverCounts})->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareForwarder)
    ->ArgsProduct({kReceiverCounts})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonOverForwarder)
    ->ArgsProduct({kReceiverCounts})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedTalker)
    ->ArgsProduct({kPacedRates, kPacedListeners})
    ->ArgNames({"fps", "listeners"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonRelayToWebSocketPort)->Arg(10)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonRelayToUpgradedLinks)->Arg(10)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpMediaBesideTls)
    ->ArgsProduct({kMediaReceiverCounts})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicBesideTls)
    ->ArgsProduct({kQuicReceiverCounts})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonReflector)->Arg(10)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonIdleClients)->Arg(0)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonIdleQuicClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
