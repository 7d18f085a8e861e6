#include "server/media/UdpMedia.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <event2/event.h>

#include "config/CorvaneServer.h"
#include "server/IEventBaseSource.h"
#include "server/ServerStatistics.h"
#include "server/ShowCommands.h"
#include "server/links/IConnection.h"
#include "server/links/LinkTable.h"
#include "server/streams/Streams.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "shared/BufferPool.h"
#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "Corvane";

using BufferRef = RefPtr<ReferencedBuffer>;

// Count slot and function id of the posts to "cvMainQ" (as the server counts them).
constexpr int kSlotStreamPackets = 0;
constexpr int kSlotConnections = 2;

uint64_t steadyMs()
{
    return static_cast<uint64_t>(Utils::steadyNowMs());
}

socklen_t addressLength(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET    ? sizeof(sockaddr_in)
           : address.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                           : 0;
}

// Opcode 16 carries the streaming password: it goes only over a link whose
// TLS session exported keying material (TLS or QUIC), never over a link that
// is readable on the path, such as a plain websocket.
bool hasTlsKeyingMaterial(IConnection& link)
{
    if (link.isWebSocket() || link.getTransportProtocol() == tpWebSocket)
        return false;
    const uint8_t* material = link.getKeyingMaterial();
    const size_t length = link.getKeyingMaterialLength();
    if (material == nullptr)
        return false;
    for (size_t i = 0; i < length; ++i)
    {
        if (material[i] != 0)
            return true;
    }
    return false;
}

void sendBareMessage(BufferPool& pool, ServerStatistics& statistics, IConnection& link, MessageType type)
{
    ProtocolUtils::OutboundMessage message(&pool, type, &link);
    statistics.countSent(message.send());
}

} // namespace

UdpMedia::UdpMedia(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links, Streams& streams,
                   ServerStatistics& statistics, BufferPool& bufferPool, TaskExecutor& mainQueue,
                   IEventBaseSource& eventBases, CryptoSetUp cryptoSetUp)
    : Subsystem(configuration), _links(links), _streams(streams), _statistics(statistics), _bufferPool(bufferPool),
      _mainQueue(mainQueue), _eventBases(eventBases), _cryptoSetUp(std::move(cryptoSetUp))
{
}

UdpMedia::~UdpMedia()
{
    if (_socketEvent != nullptr)
        event_free(_socketEvent);
    _outboxes.clear();
    _sendSocket.reset();
}

bool UdpMedia::prepare()
{
    _crypto.release();
    std::vector<std::string> warnings;
    _settings = MediaDatagram::resolveSettings(_configuration.udpStreaming, _configuration.ipFamily, warnings);
    // The line that says streaming is off comes last, after the reason.
    const bool offLine = !_settings.enabled;
    for (size_t i = 0; i + (offLine ? 1 : 0) < warnings.size(); ++i)
        CV_LOGW(kTag, "%s", warnings[i].c_str());

    if (_settings.enabled)
    {
        const bool ready = _cryptoSetUp ? _cryptoSetUp(_crypto, _settings.cryptoType) && _crypto.isReady()
                                        : _crypto.setUp(_settings.cryptoType);
        _settings.enabled = ready;
    }
    if (!_settings.enabled)
        CV_LOGW(kTag, "Ostrel client UDP streaming disabled - media streams will not be optimized");

    _receiveBuffer.assign(MediaDatagram::kMaxDatagram + 1, 0);
    _decryptBuffer.assign(MediaDatagram::kMaxDatagram + Crypto::kTransformerOutputOverhead, 0);
    _streamingEnabled.store(_settings.enabled);
    return true;
}

void UdpMedia::start()
{
    if (!_mainQueue.isRunning() || TaskExecutor::_tlsCurrent == &_mainQueue)
    {
        openSocket();
        return;
    }
    _mainQueue.submitAndWait("openUdpMediaSocket", [this]() { openSocket(); });
}

void UdpMedia::stop()
{
    if (!_mainQueue.isRunning() || TaskExecutor::_tlsCurrent == &_mainQueue)
    {
        closeSocketOnMainQueue();
        freeOutboxes();
    }
    else
    {
        _mainQueue.submitAndWait("closeUdpMediaSocket",
                                 [this]()
                                 {
                                     closeSocketOnMainQueue();
                                     freeOutboxes();
                                 });
    }
}

void UdpMedia::release()
{
    _streamingEnabled.store(false);
    _crypto.release();
    _sessions.clear();
    _linkBySession.clear();
    _sessionByLink.clear();
}

void UdpMedia::adoptSocketEvent(event* socketEvent)
{
    if (_socketEvent != nullptr)
        event_free(_socketEvent);
    _socketEvent = socketEvent;
}

// ---------------------------------------------------------------------------
// The socket

void UdpMedia::openSocket()
{
    if (_socket >= 0)
        closeSocketOnMainQueue();
    if (_streamingEnabled.load())
    {
        // The port is bound without address reuse, so the socket closed
        // last must be gone before the new one binds: a loop still sending
        // on it lets go within its batch.
        for (int waited = 0; !_closedSocket.expired() && waited < kClosedSocketWaitMs; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool opened = _settings.ipv6 ? openIpv6() : (_configuration.ipFamily == 4 && openIpv4());
        if (!opened)
        {
            _streamingEnabled.store(false);
            _socketOpen.store(false);
        }
    }
    reevaluateFanOut();
}

int UdpMedia::makeSocket(int family)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        CV_LOGE(kTag, "socket() failed for Ostrel client UDP streaming socket, errno=%d", errno);
        return -1;
    }
    // No SO_REUSEADDR: on a datagram socket it lets another process bind
    // the same port too, and clients would then split between two servers
    // that never hear each other. A port held elsewhere must fail the bind.

    // Every client's datagrams queue in this one buffer while its loop is
    // busy or waits for a core; the default of 208 KiB holds a few
    // milliseconds of hundreds of talk groups. The kernel caps the size at
    // net.core.rmem_max.
    const int receiveBuffer = kSocketReceiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    // The same for what one loop sends to every client at once: a stream
    // message to a few hundred clients is a few hundred datagrams in one
    // drain. The kernel caps it at net.core.wmem_max.
    const int sendBuffer = kSocketSendBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    Utils::setSocketTtl(fd, _configuration.udpStreaming.ttl);
    Utils::setSocketQos(fd, _configuration.udpStreaming.priority);
    return fd;
}

bool UdpMedia::openIpv6()
{
    const int fd = makeSocket(AF_INET6);
    if (fd < 0)
        return false;
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0)
        CV_LOGW(kTag, "setsockopt(*OFF*) IPV6_V6ONLY for Ostrel client UDP streaming socket, errno=%d", errno);

    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(_settings.listenPort));
    if (!_configuration.interfaceName.empty())
        address.sin6_scope_id = if_nametoindex(_configuration.interfaceName.c_str());
    if (!bindAndArm(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
        return false;
    CV_LOGI(kTag, "Ostrel client UDP streaming listening locally on %d, external on %s:%d / %s.%d",
            _settings.listenPort, _configuration.udpStreaming.ipv4.external.address.c_str(), _settings.ipv4ExternalPort,
            _configuration.udpStreaming.ipv6.external.address.c_str(), _settings.ipv6ExternalPort);
    return true;
}

bool UdpMedia::openIpv4()
{
    const int fd = makeSocket(AF_INET);
    if (fd < 0)
        return false;

    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(_settings.listenPort));
    if (!bindAndArm(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
        return false;
    CV_LOGI(kTag, "Ostrel UDP streaming listening locally on %d, external on %s:%d", _settings.listenPort,
            _configuration.udpStreaming.ipv4.external.address.c_str(), _settings.ipv4ExternalPort);
    return true;
}

bool UdpMedia::bindAndArm(int fd, const sockaddr* address, socklen_t addressLength)
{
    if (bind(fd, address, addressLength) != 0)
    {
        const int error = errno;
        if (error == EADDRINUSE)
        {
            const int port = address->sa_family == AF_INET6
                                 ? ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
            CV_LOGE(kTag, "UDP port %d is in use - UDP media streaming is off", port);
        }
        else
            CV_LOGE(kTag, "bind() failed for Ostrel client UDP streaming socket, errno=%d", error);
        giveUpSocket(fd);
        return false;
    }
    event_base* base = _eventBases.getLeastLoadedEventBase();
    event* readEvent = base == nullptr ? nullptr : event_new(base, fd, EV_READ | EV_PERSIST, cb_socket, this);
    if (readEvent == nullptr || event_add(readEvent, nullptr) != 0)
    {
        if (readEvent != nullptr)
            event_free(readEvent);
        giveUpSocket(fd);
        return false;
    }
    _socket = fd;
    _socketEvent = readEvent;
    _sendSocket = std::make_shared<MediaSendSocket>(fd);
    if (_outboxes.empty())
        makeOutboxes();
    // A reopened socket may read on another loop: its outbox follows, so
    // that one loop still reads and sends.
    for (const std::unique_ptr<MediaOutbox>& outbox : _outboxes)
    {
        outbox->moveTo(base);
        outbox->setSocket(_sendSocket);
    }
    _localPort.store(_settings.listenPort);
    _socketOpen.store(true);
    return true;
}

void UdpMedia::giveUpSocket(int fd)
{
    ::close(fd);
    _streamingEnabled.store(false);
    _socketOpen.store(false);
}

void UdpMedia::closeSocket()
{
    closeSocketOnMainQueue();
    reevaluateFanOut();
}

void UdpMedia::closeSocketOnMainQueue()
{
    _socketOpen.store(false);
    _localPort.store(0);
    if (_socketEvent != nullptr)
    {
        event_free(_socketEvent);
        _socketEvent = nullptr;
    }
    // The descriptor closes with its last holder: an outbox may be sending.
    for (const std::unique_ptr<MediaOutbox>& outbox : _outboxes)
        outbox->setSocket(nullptr);
    _closedSocket = _sendSocket;
    _sendSocket.reset();
    _socket = -1;
}

void UdpMedia::makeOutboxes()
{
    // One outbox, on the socket's loop: a stream message then wakes one loop
    // however many clients get it, where a loop per client's link woke most
    // of the loops for every message of a small group and cost more than
    // the sends it spread. One loop seals and sends a few hundred thousand
    // datagrams a second.
    if (_socketEvent != nullptr)
        _outboxes.emplace_back(new MediaOutbox(event_get_base(_socketEvent), _crypto.newEncryptor()));
}

void UdpMedia::freeOutboxes()
{
    // A wake-up still deferred on this worker names an outbox: it is given
    // now, while the outbox exists.
    TaskExecutor::runDeferredNow();
    _stagedOutboxes.clear();
    _outboxes.clear();
}

MediaOutbox* UdpMedia::outboxFor(IConnection& link)
{
    if (_outboxes.empty())
        return nullptr;
    // Fixed for the link's life: its datagrams leave in counter order.
    return _outboxes[link.getId() % _outboxes.size()].get();
}

size_t UdpMedia::datagramsInFlight() const
{
    size_t count = 0;
    for (const std::unique_ptr<MediaOutbox>& outbox : _outboxes)
        count += outbox->queuedCount();
    return count;
}

// ---------------------------------------------------------------------------
// Receiving (the socket's i/o thread)

void UdpMedia::cb_socket(int fd, short what, void* context)
{
    static_cast<UdpMedia*>(context)->onSocketEvent(fd, what);
}

void UdpMedia::onSocketEvent(int fd, short what)
{
    if ((what & EV_READ) == 0)
    {
        CV_LOGD(kTag, "cb_udpMediaSocket, which=%d not processed", what);
        return;
    }
    sockaddr_storage source = {};
    socklen_t sourceLength = sizeof(source);
    // MSG_TRUNC: the length of the whole datagram, so that a longer one is
    // seen and dropped rather than handled cut.
    const ssize_t bytesRead = recvfrom(fd, _receiveBuffer.data(), MediaDatagram::kMaxDatagram, MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (bytesRead < 0)
    {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
            return;
        // The socket and its event belong to "cvMainQ", which may free them
        // at any time: it closes and reopens them. One reopen is asked for
        // until it runs; datagrams read meanwhile are handled as ever.
        if (!_reopenAsked.exchange(true))
        {
            CV_LOGE(kTag, "cb_udpMediaSocket: recv failed bytesRead=%zd errno=%d", bytesRead, error);
            if (!_mainQueue.submit(
                    "reopenUdpMediaSocket",
                    [this]()
                    {
                        _reopenAsked.store(false);
                        recoverFromSocketError();
                    },
                    0, 0, kSlotConnections))
                _reopenAsked.store(false);
        }
        return;
    }
    if (bytesRead == 0)
    {
        if (_unreadableLog.admit(this))
            CV_LOGD(kTag, "cb_udpMediaSocket: ignoring zero-length datagram");
        return;
    }
    if (static_cast<size_t>(bytesRead) > MediaDatagram::kMaxDatagram)
    {
        if (_unreadableLog.admit(this))
            CV_LOGD(kTag, "cb_udpMediaSocket: bytesRead=%zd is over %zu - dropped", bytesRead,
                    MediaDatagram::kMaxDatagram);
        return;
    }
    if (static_cast<size_t>(bytesRead) < MediaDatagram::kMinEncryptedDatagram)
        return;

    const size_t plainLength =
        _crypto.decrypt(_receiveBuffer.data(), static_cast<size_t>(bytesRead), _decryptBuffer.data());
    if (plainLength == 0)
    {
        if (_unreadableLog.admit(this))
            CV_LOGD(kTag, "cb_udpMediaSocket: bytesRead=%zd but decryption failure", bytesRead);
        return;
    }
    MediaDatagram::InnerHeader header;
    if (!MediaDatagram::readInnerHeader(_decryptBuffer.data(), plainLength, header))
        return;
    if (header.version != MediaDatagram::kVersion)
    {
        if (_versionLog.admit(this))
            CV_LOGW(kTag, "cb_udpMediaSocket: bytesRead=%zd but unsupported version %d", bytesRead, header.version);
        return;
    }
    if (ShowCommands::ignoreUdpMediaTraffic.load(std::memory_order_relaxed))
    {
        CV_LOGD(kTag, "cb_udpMediaSocket: bytesRead=%zd but ignoring traffic", bytesRead);
        return;
    }
    // What cannot be delivered stops here, before it takes a buffer or a
    // place in the main queue: a flood of it costs its decryption alone.
    MediaSessions::Session* session = _sessions.find(header.sessionId);
    if (session == nullptr)
    {
        if (_sessionLog.admit(this))
            CV_LOGW(kTag, "cb_udpMediaSocket: bytesRead=%zd but session/connection ID %lu not found", bytesRead,
                    static_cast<unsigned long>(header.sessionId));
        return;
    }
    const uint64_t linkId = session->linkId;
    if (header.op != MediaDatagram::kOpMedia && header.op != MediaDatagram::kOpKeepalive)
    {
        if (_opLog.admit(this))
            CV_LOGW(kTag, "invalid op %d from ci=%lu", header.op, static_cast<unsigned long>(linkId));
        return;
    }
    const uint8_t* body = _decryptBuffer.data() + MediaDatagram::kInnerHeaderSize;
    const size_t bodyLength = plainLength - MediaDatagram::kInnerHeaderSize;
    // Every other link would receive a media body byte for byte: only a
    // whole stream message may pass.
    if (header.op == MediaDatagram::kOpMedia && !MediaDatagram::isForwardableFrame(body, bodyLength))
    {
        if (_unreadableLog.admit(this))
            CV_LOGD(kTag, "cb_udpMediaSocket: bytesRead=%zd but the media body is no stream message", bytesRead);
        return;
    }
    const uint32_t lastCounter = session->lastCounter;
    if (MediaDatagram::checkCounter(lastCounter, header.counter) == MediaDatagram::CounterVerdict::drop)
    {
        if (_replayLog.admit(this))
            CV_LOGD(kTag, "cb_udpMediaSocket: bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u",
                    bytesRead, header.counter, lastCounter);
        return;
    }
    // Taken even when the main queue refuses the datagram below: it must
    // not be accepted twice.
    session->lastCounter = header.counter;

    ReferencedBuffer* copy = _bufferPool.allocate(body, bodyLength);
    if (copy == nullptr)
    {
        // A dry pool: every sender's datagram would write this line.
        static LogBudget budget(kTag, "failed datagram buffers", LOG_LEVEL_ERROR);
        if (budget.admit(&budget))
            CV_LOGE(kTag, "cb_udpMediaSocket: bytesRead=%zd but failed to allocate a refbuf of %zu bytes [1]",
                    bytesRead, bodyLength);
        return;
    }
    if (header.op == MediaDatagram::kOpMedia)
        copy->setFlags(copy->flags() | kBufferFlagHeaderInNetworkOrder);
    // Bounded: on a full queue the datagram is dropped with its buffer.
    _mainQueue.submit(
        "onUdpMediaSocketEvent",
        [this, header, linkId, lastCounter, held = BufferRef::adopt(copy), source, bytesRead]()
        {
            processDatagram(header.sessionId, linkId, header.op, header.counter, lastCounter, held, source,
                            static_cast<size_t>(bytesRead));
        },
        TaskExecutor::kBounded, 0, kSlotStreamPackets);
}

// ---------------------------------------------------------------------------
// Datagrams on "cvMainQ"

void UdpMedia::processDatagram(uint64_t sessionId, uint64_t linkId, uint8_t op, uint32_t counter, uint32_t lastCounter,
                               const RefPtr<ReferencedBuffer>& body, const sockaddr_storage& source, size_t bytesRead)
{
    // The i/o thread's copy of the sessions forgets a closed link's only at
    // the next tick.
    RefPtr<IConnection> link = _links.find(linkId);
    if (link == nullptr)
    {
        if (_sessionLog.admit(this))
            CV_LOGW(kTag, "cb_udpMediaSocket: bytesRead=%zd but session/connection ID %lu not found", bytesRead,
                    static_cast<unsigned long>(sessionId));
        return;
    }
    const unsigned long id = static_cast<unsigned long>(linkId);
    if (!link->supportsUdpStreaming())
    {
        CV_LOGD(kTag, "cb_udpMediaSocket: bytesRead=%zd but ci=%lu does not support UDP streaming", bytesRead, id);
        return;
    }
    // The counter was checked, and taken, on the i/o thread.
    if (MediaDatagram::checkCounter(lastCounter, counter) == MediaDatagram::CounterVerdict::acceptAfterGap &&
        link->admitFarEndWarning())
    {
        CV_LOGW(kTag, "cb_udpMediaSocket: SKU UDP ctr resync ci=%lu lastCtr=%u newCtr=%u (gap loss or spoof)", id,
                lastCounter, counter);
    }
    link->setUdpRxCounter(counter);

    const size_t bodyLength = body->payload().size();
    _statistics.countReceived(bodyLength);
    // Every accepted datagram: a client that changes address is followed.
    link->setUdpAddress(source);

    if (link->getUdpAcceptedTime() == 0)
        sendBareMessage(_bufferPool, _statistics, *link, MessageType::udpStreamingAccepted);
    link->setUdpAcceptedTime(steadyMs());
    if (isClientOfAnyRoute(*link))
        link->setUdpFanOut(usableAt(*link, steadyMs()));

    switch (op)
    {
    case MediaDatagram::kOpMedia:
        _streams.forward(ForwardingSource::link, link->getId(), body.get(), link->isPeer(), link->isMeshLeaf(),
                         link->getFarEndDomain());
        break;
    case MediaDatagram::kOpKeepalive:
    {
        const socklen_t length = addressLength(source);
        if (length == 0)
        {
            CV_LOGW(kTag, "invalid destination address family for keepalive from ci=%lu", id);
            break;
        }
        // Through the outbox that carries the client's media, so that the
        // answer leaves in counter order with it.
        MediaOutbox* outbox = _sendSocket == nullptr ? nullptr : outboxFor(*link);
        if (outbox == nullptr)
        {
            CV_LOGW(kTag, "[2] sendto() failed for keepalive response to ci=%lu", id);
            break;
        }
        const uint32_t txCounter = MediaDatagram::nextCounter(link->getUdpTxCounter());
        link->setUdpTxCounter(txCounter);
        outbox->stage(*body.get(), link->getId(), sessionId, txCounter, MediaDatagram::kOpKeepaliveResponse, source,
                      length);
        outbox->publish();
        break;
    }
    default:
        // The i/o thread lets no other op through.
        break;
    }
}

// ---------------------------------------------------------------------------
// The fan-out's UDP branch

bool UdpMedia::prepareDatagram(ReferencedBuffer& frame)
{
    _preparedFrame = nullptr;
    if (!_socketOpen.load() || _sendSocket == nullptr || _outboxes.empty())
        return false;
    if (frame.payload().size() + MediaDatagram::kInnerHeaderSize > MediaDatagram::kMaxDatagram)
        return false;
    _preparedFrame = &frame;
    _preparedNowMs = steadyMs();
    return true;
}

bool UdpMedia::isUsable(IConnection& link)
{
    return usableAt(link, _preparedNowMs);
}

bool UdpMedia::sendPrepared(IConnection& link)
{
    const uint64_t sessionId = sessionIdOf(link.getId());
    const sockaddr_storage address = link.getUdpAddress();
    const socklen_t length = addressLength(address);
    MediaOutbox* outbox = outboxFor(link);
    if (sessionId == 0 || length == 0 || _preparedFrame == nullptr || outbox == nullptr)
    {
        CV_LOGE(kTag, "[1] sendto() failed for streamed udp packet to ci=%lu",
                static_cast<unsigned long>(link.getId()));
        return false;
    }
    const uint32_t txCounter = MediaDatagram::nextCounter(link.getUdpTxCounter());
    link.setUdpTxCounter(txCounter);
    if (!outbox->hasStaged())
        _stagedOutboxes.push_back(outbox);
    outbox->stage(*_preparedFrame, link.getId(), sessionId, txCounter, MediaDatagram::kOpMedia, address, length);
    return true;
}

void UdpMedia::publishPrepared()
{
    for (MediaOutbox* outbox : _stagedOutboxes)
        outbox->publish();
    _stagedOutboxes.clear();
    _preparedFrame = nullptr;
}

bool UdpMedia::usableAt(IConnection& link, uint64_t nowMs)
{
    return _socketOpen.load() && link.supportsUdpStreaming() && link.isUdpStreamingAccepted() && link.hasUdpAddress() &&
           _sessionByLink.count(link.getId()) != 0 &&
           MediaDatagram::isWithinUsabilityWindow(link.getLastUdpOkRoundtripTime(), nowMs, _settings.keepaliveSecs);
}

bool UdpMedia::isClientOfAnyRoute(IConnection& link) const
{
    // A route lists a client only while the client holds the route's token.
    // So a link holding none, as every link does when it is accepted, is
    // answered without a walk of every route's clients, which grow with the
    // links held.
    if (link.getFirstClientToken() == StreamRegistry::kNoToken)
        return false;
    const uint64_t linkId = link.getId();
    for (const auto& entry : _streams.registry().routes())
    {
        for (const RefPtr<IConnection>& client : entry.second.clients)
        {
            if (client->getId() == linkId)
                return true;
        }
    }
    return false;
}

void UdpMedia::updateFanOut(uint64_t linkId)
{
    RefPtr<IConnection> link = _links.find(linkId);
    if (link != nullptr && isClientOfAnyRoute(*link))
        link->setUdpFanOut(usableAt(*link, steadyMs()));
}

void UdpMedia::reevaluateFanOut()
{
    const uint64_t nowMs = steadyMs();
    std::unordered_map<uint64_t, bool> done;
    for (const auto& entry : _streams.registry().routes())
    {
        for (const RefPtr<IConnection>& client : entry.second.clients)
        {
            if (done.emplace(client->getId(), true).second)
                client->setUdpFanOut(usableAt(*client, nowMs));
        }
    }
}

void UdpMedia::tick()
{
    for (auto it = _sessionByLink.begin(); it != _sessionByLink.end();)
    {
        if (_links.find(it->first) == nullptr)
        {
            _sessions.forget(it->second);
            _linkBySession.erase(it->second);
            it = _sessionByLink.erase(it);
        }
        else
        {
            ++it;
        }
    }
    reevaluateFanOut();
}

// ---------------------------------------------------------------------------
// Sessions and the offer

uint64_t UdpMedia::sessionIdOf(uint64_t linkId) const
{
    const auto it = _sessionByLink.find(linkId);
    return it == _sessionByLink.end() ? 0 : it->second;
}

uint64_t UdpMedia::sessionFor(uint64_t linkId)
{
    const uint64_t known = sessionIdOf(linkId);
    if (known != 0)
        return known;
    // Bounded: a fresh non-zero, unused id is found at the first draw but
    // with a chance of about one in 2^53 per link.
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        const uint64_t id = MediaDatagram::sessionIdFromRandom(Crypto::randomUint64());
        if (id == 0 || _linkBySession.count(id) != 0)
            continue;
        _linkBySession[id] = linkId;
        _sessionByLink[linkId] = id;
        return id;
    }
    return 0;
}

void UdpMedia::sendStreamingInfo(uint64_t linkId)
{
    RefPtr<IConnection> link = _links.find(linkId);
    if (link == nullptr || !_streamingEnabled.load())
        return;
    const unsigned long id = static_cast<unsigned long>(linkId);
    if (!link->supportsUdpStreaming())
    {
        CV_LOGD(kTag, "sendServerMediaStreamingInfo(%lu) not sent as far-end does not support UDP streaming", id);
        return;
    }
    if (!hasTlsKeyingMaterial(*link))
    {
        CV_LOGD(kTag, "sendServerMediaStreamingInfo(%lu) not sent as the link carries no TLS session", id);
        return;
    }
    const uint64_t sessionId = sessionFor(linkId);
    if (sessionId == 0)
        return;
    // The client goes on after lastCtr: the socket's reader takes the same.
    _sessions.offer(sessionId, linkId, link->getUdpRxCounter());

    ProtocolUtils::OutboundMessage message(&_bufferPool, MessageType::serverMediaStreamingInfo, link.get());
    message.setJson(ProtocolUtils::Keys::cryptoType, _settings.cryptoType);
    message.setJson(ProtocolUtils::Keys::sessionId, sessionId);
    message.setJson(ProtocolUtils::Keys::lastCtr, link->getUdpRxCounter());
    message.setString(ProtocolUtils::Keys::streamingPwd, _crypto.password());
    message.setJson(ProtocolUtils::Keys::bytesInIvField, _crypto.bytesInIvField());
    const int family = link->getSocketFamily();
    if (family == AF_INET)
    {
        message.setString(ProtocolUtils::Keys::address, _configuration.udpStreaming.ipv4.external.address);
        message.setJson(ProtocolUtils::Keys::port, _settings.ipv4ExternalPort);
    }
    else if (family == AF_INET6)
    {
        message.setString(ProtocolUtils::Keys::address, _configuration.udpStreaming.ipv6.external.address);
        message.setJson(ProtocolUtils::Keys::port, _settings.ipv6ExternalPort);
    }
    message.setJson(ProtocolUtils::Keys::keepaliveIntervalSecs, _settings.keepaliveSecs);
    CV_LOGD(kTag, "sendServerMediaStreamingInfo(%lu)", id);
    _statistics.countSent(message.send());
}

void UdpMedia::recoverFromSocketError()
{
    _socketOpen.store(false);
    CV_LOGI(kTag, "notifiying everyone that we're not accepting UDP streaming at this time");
    _links.forEach(
        [this](IConnection& link)
        {
            if (!link.isUdpStreamingAccepted())
                return;
            sendBareMessage(_bufferPool, _statistics, link, MessageType::udpStreamingNotAccepted);
            link.suspendUdpStreaming();
        });
    closeSocket();

    CV_LOGI(kTag, "reopening udp streaming socket");
    openSocket();
    if (!_socketOpen.load())
        return;
    std::vector<uint64_t> capable;
    _links.forEach(
        [&capable](IConnection& link)
        {
            if (link.supportsUdpStreaming())
                capable.push_back(link.getId());
        });
    for (uint64_t id : capable)
        sendStreamingInfo(id);
}
