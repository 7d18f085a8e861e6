// Talk groups at voice rate, sized as an operator sizes a server: G groups of
// 10 members through the real daemon on loopback, in each group one talker
// sending a 160-byte frame every 20 ms (its phase random) and 9 listeners.
// Members are TLS clients (the daemon with its default ioPools, or with 2),
// or clients on UDP media that also talk over UDP; the same TLS clients of a
// bare one-thread forwarder give the yardstick. The clients live in
// several forked processes, each with one epoll loop, so that the load
// generator is never the bottleneck. Each frame carries its send time
// (CLOCK_MONOTONIC, the same clock in every process), so the listener
// measures its one-way latency.
//
// Figures: daemon_us_per_delivery (CPU of every daemon thread over the
// window, per frame delivered), delivered_share, latency_p50_ms,
// latency_p99_ms, latency_max_ms, busiest_thread_core and main_queue_core
// (the share of one core used by the busiest daemon thread and by
// "cvMainQ"), and busiest_client_core, the share of a core the busiest
// client process used (near 1, the load generator is the limit). A run with
// anything lost is not failed: its share says so.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "../tests/server/DaemonProcess.h"
#include "../tests/server/MediaClient.h"
#include "../tests/server/RelayClient.h"
#include "../tests/shared/FreePorts.h"
#include "../tests/shared/TestCertsHelpers.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr int kMembersPerGroup = 10;
constexpr int kFramesPerSecond = 50;
constexpr int64_t kFramePeriodNs = 1000000000LL / kFramesPerSecond;
// Payload of a voice frame, the stream token and the send time included.
constexpr size_t kFramePayloadBytes = 160;
constexpr uint16_t kStreamOpcode = 9;
// Processes the clients are spread over.
constexpr int kClientProcesses = 6;
// Traffic before the window (links settle, UDP media switches over), the
// measured window, and the time after it for the last frames to arrive.
constexpr int64_t kWarmUpMs = 1000;
constexpr int64_t kWindowMs = 4000;
constexpr int64_t kDrainMs = 1000;
// A child that takes longer than this to set its clients up fails the case.
constexpr int kSetUpWaitMs = 120000;
constexpr int kFewIoPools = 2;
// UDP media: the crypto asked for, and each client socket's receive buffer.
constexpr int kMediaCryptoType = 1;
constexpr const char* kMediaCryptoOffer = "sharedKeyAes256FullIv";
constexpr int kMediaKeepaliveSecs = 60;
constexpr int kMediaReceiveBuffer = 1 << 20;
constexpr int kEpollBatch = 256;

enum class Members
{
    tls,
    tlsFewPools,
    udpMedia,
    // TLS clients of the bare forwarder below, in place of the daemon.
    bareForwarder,
};

double processCpuSeconds()
{
    timespec used = {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

int64_t monotonicNs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool writeAll(int fd, const void* data, size_t length)
{
    const uint8_t* at = static_cast<const uint8_t*>(data);
    while (length > 0)
    {
        const ssize_t n = ::write(fd, at, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads length bytes, waiting at most waitMs for them.
bool readAll(int fd, void* data, size_t length, int waitMs)
{
    uint8_t* at = static_cast<uint8_t*>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (length > 0)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable = {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t n = ::read(fd, at, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// CPU time of each live thread of a process, in seconds, by thread name
// (schedstat, to the nanosecond).
std::map<std::string, double> threadCpuSeconds(pid_t pid)
{
    std::map<std::string, double> byThread;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr)
        return byThread;
    while (const dirent* entry = ::readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        unsigned long long onCpu = 0;
        std::string name;
        if (stat >> onCpu && std::getline(comm, name))
            byThread[name + "/" + entry->d_name] = double(onCpu) / 1e9;
    }
    ::closedir(directory);
    return byThread;
}

// What one client process reports after its run.
struct ChildTally
{
    uint64_t framesSent = 0; // by its talkers, within the window
    uint64_t delivered = 0;  // to its listeners, of frames sent within the window
    double cpuSeconds = 0;   // the process's own, over the window
    uint64_t latencies = 0;  // count of the microsecond figures that follow
};

// One member of a group: its TLS link and, on UDP media, its datagram side.
struct Member
{
    std::unique_ptr<RelayClients::RelayClient> link;
    std::unique_ptr<MediaClientTesting::MediaClient> media;
    uint16_t token = 0;
    uint32_t counter = 0;   // last UDP counter sent
    int64_t nextSendNs = 0; // talkers only
    uint32_t sequence = 0;
    bool talker = false;
};

Bytes helloFrame(const nlohmann::json& capabilities)
{
    return WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", capabilities}}));
}

// A client on the group's stream; on UDP media it has taken the offer,
// proved its UDP path and confirmed. False when any step failed.
bool joinGroup(Member& member, int port, const std::string& stream, uint16_t clientToken, bool udp,
               std::shared_ptr<MediaCrypto>& crypto, uint32_t& requests)
{
    member.link.reset(
        new RelayClients::RelayClient(port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get()));
    if (!member.link->connected())
        return false;
    // Voice frames go out at once, as a real client sends them: without this
    // a talker's next frame waits for the delayed acknowledgement of the last.
    const int on = 1;
    ::setsockopt(member.link->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const nlohmann::json capabilities =
        udp ? nlohmann::json::array({"udpStreaming", kMediaCryptoOffer}) : nlohmann::json::array();
    if (!member.link->send(helloFrame(capabilities)))
        return false;
    RelayClients::Frame frame;
    if (udp)
    {
        if (!member.link->receive(16, frame))
            return false;
        const nlohmann::json offer = nlohmann::json::parse(frame.payload.begin(), frame.payload.end(), nullptr, false);
        if (!offer.is_object())
            return false;
        if (crypto == nullptr)
        {
            crypto = std::make_shared<MediaCrypto>();
            if (!MediaClientTesting::deriveClientCrypto(offer, *crypto))
                return false;
        }
        member.media.reset(new MediaClientTesting::MediaClient());
        member.media->take(offer, crypto);
        const int buffer = kMediaReceiveBuffer;
        ::setsockopt(member.media->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        member.media->send(MediaDatagram::kOpKeepalive, ++member.counter, Bytes{'k', 'a'});
        if (!member.link->receive(17, frame))
            return false;
    }
    const nlohmann::json reply = member.link->request(
        1, 2, ++requests, {{"leafId", "leaf"}, {"streamId", stream}, {"clientToken", clientToken}});
    if (!reply.is_object() || reply.value("result", std::string()) != "OK")
        return false;
    member.token = reply.value("serverToken", uint16_t(0));
    if (member.token == 0)
        return false;
    if (udp)
    {
        // The round trip answered after the confirmation shows the daemon read it.
        if (!member.link->send(WireBytes::wireFrame(17, 0, Bytes())) ||
            !member.link->request(10, 11, ++requests, {{"clientTs", 1}}).is_object())
            return false;
    }
    return true;
}

// The client side of groups [first, first + count): set up, say ready, wait
// for the start time, run, report. Runs in a forked child.
int runClients(int port, bool udp, int first, int count, int toParent, int fromParent, uint32_t seed)
{
    std::vector<Member> members(static_cast<size_t>(count * kMembersPerGroup));
    std::shared_ptr<MediaCrypto> crypto;
    uint32_t requests = 0;
    uint8_t ready = 1;
    for (int g = 0; g < count && ready == 1; ++g)
    {
        const std::string stream = "talk-group-" + std::to_string(first + g);
        for (int m = 0; m < kMembersPerGroup; ++m)
        {
            Member& member = members[size_t(g * kMembersPerGroup + m)];
            member.talker = m == 0;
            if (!joinGroup(member, port, stream, static_cast<uint16_t>(m + 1), udp, crypto, requests))
            {
                ready = 0;
                break;
            }
        }
    }
    if (!writeAll(toParent, &ready, 1) || ready != 1)
        return 1;
    int64_t startNs = 0;
    if (!readAll(fromParent, &startNs, sizeof(startNs), kSetUpWaitMs * 2))
        return 1;

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < members.size(); ++i)
    {
        epoll_event interest = {};
        interest.events = EPOLLIN;
        interest.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, udp ? members[i].media->fd() : members[i].link->fd(), &interest);
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> phase(0, kFramePeriodNs - 1);
    const int64_t windowStartNs = startNs + kWarmUpMs * 1000000LL;
    const int64_t windowEndNs = windowStartNs + kWindowMs * 1000000LL;
    const int64_t endNs = windowEndNs + kDrainMs * 1000000LL;
    for (Member& member : members)
        member.nextSendNs = startNs + phase(random);

    ChildTally tally;
    std::vector<uint32_t> latencies;
    latencies.reserve(size_t(count) * (kMembersPerGroup - 1) * kFramesPerSecond * (kWindowMs / 1000 + 1));
    Bytes payload(kFramePayloadBytes, 0x5A);
    Bytes frame;
    epoll_event events[kEpollBatch];
    RelayClients::Frame received;
    MediaDatagram::InnerHeader header;
    Bytes body;

    auto take = [&](const uint8_t* framePayload, size_t length)
    {
        if (length < 2 + sizeof(int64_t))
            return;
        int64_t sentNs = 0;
        std::memcpy(&sentNs, framePayload + 2, sizeof(sentNs));
        if (sentNs < windowStartNs || sentNs >= windowEndNs)
            return;
        ++tally.delivered;
        latencies.push_back(static_cast<uint32_t>(std::max<int64_t>(0, monotonicNs() - sentNs) / 1000));
    };

    double cpuAtWindowStart = -1;
    while (true)
    {
        const int64_t now = monotonicNs();
        if (now >= endNs)
            break;
        if (cpuAtWindowStart < 0 && now >= windowStartNs)
            cpuAtWindowStart = processCpuSeconds();
        if (tally.cpuSeconds == 0 && now >= windowEndNs)
            tally.cpuSeconds = processCpuSeconds() - cpuAtWindowStart;
        // The window's ends are due too: the process's CPU is read there, and
        // after the window's last frame nothing else may wake the loop.
        int64_t due = cpuAtWindowStart < 0 ? windowStartNs : tally.cpuSeconds == 0 ? windowEndNs : endNs;
        for (Member& member : members)
        {
            if (!member.talker || member.nextSendNs >= windowEndNs)
                continue;
            if (member.nextSendNs <= now)
            {
                const int64_t sentNs = monotonicNs();
                payload[0] = static_cast<uint8_t>(member.token >> 8);
                payload[1] = static_cast<uint8_t>(member.token);
                std::memcpy(payload.data() + 2, &sentNs, sizeof(sentNs));
                frame = WireBytes::wireFrame(kStreamOpcode, ++member.sequence, payload);
                if (udp)
                    member.media->send(MediaDatagram::kOpMedia, ++member.counter, frame);
                else if (!member.link->send(frame))
                    return 1;
                if (sentNs >= windowStartNs && sentNs < windowEndNs)
                    ++tally.framesSent;
                member.nextSendNs += kFramePeriodNs;
            }
            due = std::min(due, member.nextSendNs);
        }
        // To the nanosecond: a wait rounded down to whole milliseconds would
        // spin through the last one before every send, and the spinning
        // client would take the cores the daemon is measured on.
        const int64_t waitNs = std::max<int64_t>(0, due - monotonicNs());
        const timespec wait = {static_cast<time_t>(waitNs / 1000000000LL), static_cast<long>(waitNs % 1000000000LL)};
        const int ready = ::epoll_pwait2(epoll, events, kEpollBatch, &wait, nullptr);
        for (int e = 0; e < ready; ++e)
        {
            Member& member = members[events[e].data.u64];
            if (udp)
            {
                while (member.media->receive(header, body, 0))
                {
                    if (header.op == MediaDatagram::kOpMedia && body.size() > 10)
                        take(body.data() + 10, body.size() - 10);
                }
            }
            else
            {
                while (member.link->receiveWaiting(kStreamOpcode, received))
                    take(received.payload.data(), received.payload.size());
            }
        }
    }
    tally.latencies = latencies.size();
    const bool written = writeAll(toParent, &tally, sizeof(tally)) &&
                         writeAll(toParent, latencies.data(), latencies.size() * sizeof(uint32_t));
    ::close(epoll);
    return written ? 0 : 1;
}

// With CV_TALK_PERF naming a file, perf counts the daemon's wake-ups and
// system calls over the window into it (one case a file: the last wins).
pid_t countSystemEvents(pid_t daemon)
{
    const char* output = ::getenv("CV_TALK_PERF");
    if (output == nullptr || output[0] == 0)
        return -1;
    const std::string target = std::to_string(daemon);
    const std::string seconds = std::to_string(double(kWindowMs) / 1000.0);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::execlp("perf", "perf", "stat", "-x", ",", "-o", output, "-e",
                 "context-switches,syscalls:sys_enter_write,syscalls:sys_enter_read,syscalls:sys_enter_futex,"
                 "syscalls:sys_enter_epoll_wait,syscalls:sys_enter_sendmmsg,syscalls:sys_enter_sendto",
                 "-p", target.c_str(), "--", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The yardstick: a bare one-thread TLS forwarder doing the same job with
// nothing else, so that the daemon's cost per delivery can be read against
// the wire's. It answers a registration with a token, ignores every other
// request, and writes each stream message as it came to the other members of
// its stream (a list per stream). It accepts and shakes hands blocking,
// which only the set-up sees. A write the socket cannot take at once is
// dropped, and shows as a lost frame.
class BareForwarder
{
  public:
    // Runs in a forked child until killed; listener is bound and listening.
    static int run(int listener)
    {
        BareForwarder forwarder(listener);
        return forwarder.loop();
    }

  private:
    struct Peer
    {
        SSL* ssl = nullptr;
        int fd = -1;
        Bytes buffered;
        int group = -1;
    };

    explicit BareForwarder(int listener) : _listener(listener)
    {
        _context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(_context, TestCerts::pki().leaf.certificate.get());
        SSL_CTX_use_PrivateKey(_context, TestCerts::pki().leaf.key.get());
        SSL_CTX_add_extra_chain_cert(_context, X509_dup(TestCerts::pki().intermediate.certificate.get()));
        SSL_CTX_set_mode(_context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        _epoll = ::epoll_create1(EPOLL_CLOEXEC);
        add(listener, -1);
    }

    void add(int fd, int64_t peer)
    {
        epoll_event interest = {};
        interest.events = EPOLLIN;
        interest.data.u64 = static_cast<uint64_t>(peer);
        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &interest);
    }

    int loop()
    {
        epoll_event events[kEpollBatch];
        while (true)
        {
            const int ready = ::epoll_wait(_epoll, events, kEpollBatch, -1);
            for (int e = 0; e < ready; ++e)
            {
                const int64_t peer = static_cast<int64_t>(events[e].data.u64);
                if (peer < 0)
                    accept();
                else
                    read(_peers[size_t(peer)]);
            }
        }
    }

    void accept()
    {
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SSL* ssl = SSL_new(_context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1)
        {
            SSL_free(ssl);
            ::close(fd);
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        _peers.push_back(Peer{ssl, fd, {}, -1});
        add(fd, static_cast<int64_t>(_peers.size() - 1));
    }

    void read(Peer& peer)
    {
        uint8_t chunk[16384];
        int got = 0;
        while ((got = SSL_read(peer.ssl, chunk, sizeof(chunk))) > 0)
            peer.buffered.insert(peer.buffered.end(), chunk, chunk + got);
        if (SSL_get_error(peer.ssl, got) != SSL_ERROR_WANT_READ)
        {
            ::epoll_ctl(_epoll, EPOLL_CTL_DEL, peer.fd, nullptr);
            return;
        }
        size_t at = 0;
        while (peer.buffered.size() - at >= 10)
        {
            const uint8_t* frame = peer.buffered.data() + at;
            const size_t length = 10 + ((size_t(frame[8]) << 8) | frame[9]);
            if (peer.buffered.size() - at < length)
                break;
            const uint16_t opcode = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
            if (opcode == kStreamOpcode && peer.group >= 0)
            {
                for (size_t other : _groups[size_t(peer.group)])
                {
                    if (&_peers[other] != &peer)
                        SSL_write(_peers[other].ssl, frame, static_cast<int>(length));
                }
            }
            else if (opcode == kRegisterOpcode)
            {
                join(peer, frame, length);
            }
            at += length;
        }
        peer.buffered.erase(peer.buffered.begin(), peer.buffered.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void join(Peer& peer, const uint8_t* frame, size_t length)
    {
        const nlohmann::json request = nlohmann::json::parse(frame + 10, frame + length, nullptr, false);
        const std::string stream = request.is_object() ? request.value("streamId", std::string()) : std::string();
        auto found = _groupOfStream.emplace(stream, static_cast<int>(_groups.size())).first;
        if (size_t(found->second) == _groups.size())
            _groups.emplace_back();
        peer.group = found->second;
        _groups[size_t(peer.group)].push_back(size_t(&peer - _peers.data()));
        const uint32_t requestValue =
            (uint32_t(frame[4]) << 24) | (uint32_t(frame[5]) << 16) | (uint32_t(frame[6]) << 8) | uint32_t(frame[7]);
        const Bytes reply =
            WireBytes::wireFrame(kRegisterReplyOpcode, requestValue,
                                 DaemonProcess::jsonPayload({{"result", "OK"}, {"serverToken", peer.group + 1}}));
        SSL_write(peer.ssl, reply.data(), static_cast<int>(reply.size()));
    }

    static constexpr uint16_t kRegisterOpcode = 1;
    static constexpr uint16_t kRegisterReplyOpcode = 2;

    const int _listener;
    SSL_CTX* _context = nullptr;
    int _epoll = -1;
    // Never shrinks: a peer's index is its epoll key.
    std::vector<Peer> _peers;
    std::vector<std::vector<size_t>> _groups;
    std::map<std::string, int> _groupOfStream;
};

// Forks the bare forwarder on a free loopback port; its pid, or -1.
pid_t startBareForwarder(int& port)
{
    // Made before the fork: the forwarder and the clients must share one PKI.
    TestCerts::pki();
    port = FreePorts::freeTcpPort();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1024) != 0)
    {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(BareForwarder::run(listener));
    ::close(listener);
    return pid;
}

struct ClientProcess
{
    pid_t pid = -1;
    int fromChild = -1;
    int toChild = -1;
};

double percentileMs(std::vector<uint32_t>& sorted, double share)
{
    if (sorted.empty())
        return 0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(share * double(sorted.size())));
    return sorted[at] / 1000.0;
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

void runTalkGroups(benchmark::State& state, Members kind)
{
    const int groups = static_cast<int>(state.range(0));
    const bool udp = kind == Members::udpMedia;
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    int port = 0;
    pid_t daemon = -1;
    if (kind == Members::bareForwarder)
    {
        daemon = startBareForwarder(port);
        if (daemon < 0)
        {
            state.SkipWithError("the forwarder did not start");
            return;
        }
    }
    else if (!DaemonProcess::built())
    {
        state.SkipWithError("corvaned is not built");
        return;
    }

    RelayClients::RelayServerFiles files;
    nlohmann::json configuration = files.configuration("bench-talk-" + std::to_string(::getpid()));
    if (kind == Members::tlsFewPools)
        configuration["ioPools"] = kFewIoPools;
    if (udp)
    {
        configuration["udpStreaming"] = {{"enabled", true},
                                         {"cryptoType", kMediaCryptoType},
                                         {"listenPort", FreePorts::freeUdpPort()},
                                         {"keepaliveIntervalSecs", kMediaKeepaliveSecs},
                                         {"ipv4", {{"enabled", true}, {"external", {{"address", "127.0.0.1"}}}}},
                                         {"ipv6", {{"enabled", false}}}};
    }
    TestCerts::TempFile configurationFile(configuration.dump());
    if (daemon < 0)
        port = FreePorts::freeTcpPort();
    if (daemon < 0 && !DaemonProcess::start(configurationFile.path(), port, std::string(), daemon))
    {
        state.SkipWithError("the daemon did not start");
        return;
    }

    for (auto _ : state)
    {
        std::vector<ClientProcess> children;
        const int processes = std::min(kClientProcesses, groups);
        std::random_device seeds;
        for (int p = 0; p < processes; ++p)
        {
            const int first = groups * p / processes;
            const int count = groups * (p + 1) / processes - first;
            int up[2], down[2];
            if (::pipe(up) != 0 || ::pipe(down) != 0)
                break;
            const uint32_t seed = seeds();
            const pid_t pid = ::fork();
            if (pid == 0)
            {
                ::close(up[0]);
                ::close(down[1]);
                ::_exit(runClients(port, udp, first, count, up[1], down[0], seed));
            }
            ::close(up[1]);
            ::close(down[0]);
            children.push_back({pid, up[0], down[1]});
        }

        bool ready = children.size() == size_t(processes);
        for (ClientProcess& child : children)
        {
            uint8_t status = 0;
            ready = readAll(child.fromChild, &status, 1, kSetUpWaitMs) && status == 1 && ready;
        }
        const int64_t startNs = monotonicNs() + 200 * 1000000LL;
        for (ClientProcess& child : children)
            ready = writeAll(child.toChild, &startNs, sizeof(startNs)) && ready;

        ChildTally total;
        double busiestClient = 0;
        std::vector<uint32_t> latencies;
        std::map<std::string, double> cpuBefore, cpuAfter;
        double wallSeconds = 0;
        if (ready)
        {
            const int64_t windowStartNs = startNs + kWarmUpMs * 1000000LL;
            const int64_t windowEndNs = windowStartNs + kWindowMs * 1000000LL;
            std::this_thread::sleep_for(std::chrono::nanoseconds(windowStartNs - monotonicNs()));
            cpuBefore = threadCpuSeconds(daemon);
            const int64_t before = monotonicNs();
            const pid_t counting = countSystemEvents(daemon);
            // The daemon's work on the window's last frames ends within the drain.
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(windowEndNs + kDrainMs * 1000000LL / 2 - monotonicNs()));
            cpuAfter = threadCpuSeconds(daemon);
            wallSeconds = double(monotonicNs() - before) / 1e9;
            if (counting > 0)
            {
                int status = 0;
                ::waitpid(counting, &status, 0);
            }
        }
        for (ClientProcess& child : children)
        {
            ChildTally tally;
            if (ready && readAll(child.fromChild, &tally, sizeof(tally), int(kWindowMs + kDrainMs) * 4))
            {
                const size_t at = latencies.size();
                latencies.resize(at + tally.latencies);
                ready =
                    readAll(child.fromChild, latencies.data() + at, tally.latencies * sizeof(uint32_t), 30000) && ready;
                total.framesSent += tally.framesSent;
                total.delivered += tally.delivered;
                busiestClient = std::max(busiestClient, tally.cpuSeconds);
            }
            else
            {
                ready = false;
                ::kill(child.pid, SIGKILL);
            }
            ::close(child.fromChild);
            ::close(child.toChild);
            int status = 0;
            ::waitpid(child.pid, &status, 0);
        }
        if (!ready)
        {
            state.SkipWithError("the clients could not join their groups or run");
            break;
        }

        double cpuSeconds = 0, busiest = 0, mainQueue = 0;
        for (const auto& thread : cpuAfter)
        {
            const auto was = cpuBefore.find(thread.first);
            const double used = thread.second - (was == cpuBefore.end() ? 0 : was->second);
            cpuSeconds += used;
            busiest = std::max(busiest, used);
            if (thread.first.compare(0, 8, "cvMainQ/") == 0)
                mainQueue = used;
        }
        const double expected = double(total.framesSent) * (kMembersPerGroup - 1);
        std::sort(latencies.begin(), latencies.end());
        state.counters["deliveries_per_s"] = expected / (kWindowMs / 1000.0);
        state.counters["daemon_us_per_delivery"] = total.delivered > 0 ? cpuSeconds * 1e6 / double(total.delivered) : 0;
        state.counters["delivered_share"] = expected > 0 ? double(total.delivered) / expected : 0;
        state.counters["latency_p50_ms"] = percentileMs(latencies, 0.50);
        state.counters["latency_p99_ms"] = percentileMs(latencies, 0.99);
        state.counters["latency_max_ms"] = latencies.empty() ? 0 : latencies.back() / 1000.0;
        state.counters["busiest_thread_core"] = wallSeconds > 0 ? busiest / wallSeconds : 0;
        state.counters["main_queue_core"] = wallSeconds > 0 ? mainQueue / wallSeconds : 0;
        // Near 1, the load generator limits the run, not the daemon.
        state.counters["busiest_client_core"] = busiestClient / (kWindowMs / 1000.0);
    }
    if (kind == Members::bareForwarder)
    {
        ::kill(daemon, SIGKILL);
        int status = 0;
        ::waitpid(daemon, &status, 0);
    }
    else if (!DaemonProcess::stop(daemon))
    {
        state.SkipWithError("the daemon did not stop cleanly");
    }
}

void BM_TalkGroupsTls(benchmark::State& state)
{
    runTalkGroups(state, Members::tls);
}

void BM_TalkGroupsTlsIoPools2(benchmark::State& state)
{
    runTalkGroups(state, Members::tlsFewPools);
}

void BM_TalkGroupsUdpMedia(benchmark::State& state)
{
    runTalkGroups(state, Members::udpMedia);
}

void BM_TalkGroupsBareForwarder(benchmark::State& state)
{
    runTalkGroups(state, Members::bareForwarder);
}

// One run a case: its window is long enough for the figures, and a second
// would only repeat the set-up of every client.
const std::vector<int64_t> kGroupCounts = {10, 50, 100, 200, 300};

void talkGroupCases(benchmark::internal::Benchmark* b)
{
    b->ArgName("groups")->ArgsProduct({kGroupCounts})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_TalkGroupsTls)->Apply(talkGroupCases);
BENCHMARK(BM_TalkGroupsTlsIoPools2)->Apply(talkGroupCases);
BENCHMARK(BM_TalkGroupsUdpMedia)->Apply(talkGroupCases);
BENCHMARK(BM_TalkGroupsBareForwarder)->Apply(talkGroupCases);
BENCHMARK_MAIN();
