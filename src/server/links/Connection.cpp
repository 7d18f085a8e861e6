#include "server/links/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/bufferevent_struct.h>
#include <event2/event.h>
#include <event2/util.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "config/TransportSettings.h"
#include "server/links/LinkOutbox.h"
#include "server/tls/ServerTls.h"
#include "server/websocket/WebSocketFrames.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/Certificates.h"
#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"
#include "shared/LogBudget.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "Connection";
// The label under which both ends export the link's keying material.
constexpr const char kKeyingMaterialLabel[] = "EXTRACTOR-tervalon-cvtls";
// Longest OpenSSL error text kept per queued error.
constexpr size_t kOpenSslErrorTextMax = 255;

const short kDownEvents = BEV_EVENT_READING | BEV_EVENT_WRITING | BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT;

int familyOfSocket(int fd)
{
    if (fd < 0)
        return 0;
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return address.ss_family == AF_INET || address.ss_family == AF_INET6 ? address.ss_family : 0;
}

// Lines about upgrade requests and websocket frames of links on the TLS
// port that are refused: any sender can cause them with a new connection
// each, so they share one budget.
LogBudget& upgradeBudget()
{
    static LogBudget budget(kTag, "lines about refused websocket upgrades and frames", LOG_LEVEL_ERROR);
    return budget;
}

// Lines about TLS handshakes that failed: any far end can cause one with
// each new connection, so they share one budget.
LogBudget& handshakeBudget()
{
    static LogBudget budget(kTag, "lines about refused TLS handshakes", LOG_LEVEL_INFO);
    return budget;
}

// The opcode of a frame whose header may already be in network order.
uint16_t frameOpcode(const ReferencedBuffer& frame)
{
    const unsigned char* bytes = frame.payload().data();
    uint16_t opcode;
    std::memcpy(&opcode, bytes + 2, sizeof(opcode));
    return (frame.flags() & kBufferFlagHeaderInNetworkOrder) != 0 ? ntohs(opcode) : opcode;
}

} // namespace

Connection::Connection(SSL_CTX* tlsContext, uint64_t id, int socket, IConnectionOwner* server, event_base* base)
    : _id(id), _server(server), _eventBase(base), _tlsContext(tlsContext), _socket(socket),
      _socketFamily(familyOfSocket(socket)), _parser(server != nullptr ? server->getBufferPool() : nullptr, this)
{
    if (socket < 1)
        _dial.reset(new DialState());
    if (tlsContext != nullptr)
        SSL_CTX_up_ref(tlsContext);
    resetCapabilities();
    addRef();
}

Connection::~Connection()
{
    stop();
    // Requests still in flight outlive the link: their gauge must not call it.
    _requests->clearResumeAction();
    if (!_socketHandedOver && _socket >= 0)
        ::close(_socket);
    if (_tlsSession != nullptr)
        SSL_free(_tlsSession);
    if (SSL_CTX* context = _tlsContext.load())
        SSL_CTX_free(context);
    X509_free(_farEndLeaf);
}

Connection::DialState& Connection::dial()
{
    if (!_dial)
        _dial.reset(new DialState());
    return *_dial;
}

void Connection::setRemoteHost(const std::string& host)
{
    std::lock_guard<std::mutex> guard(_targetLock);
    _remoteHost = host;
}

std::string Connection::getRemoteHost()
{
    std::lock_guard<std::mutex> guard(_targetLock);
    return _remoteHost;
}

void Connection::setWebSocketPath(const std::string& path)
{
    DialState& state = dial();
    std::lock_guard<std::mutex> guard(_targetLock);
    state.webSocketPath = path;
}

std::string Connection::getWebSocketPath()
{
    std::lock_guard<std::mutex> guard(_targetLock);
    return _dial ? _dial->webSocketPath : std::string();
}

void Connection::setSni(const char* sni)
{
    DialState& state = dial();
    std::lock_guard<std::mutex> guard(_targetLock);
    state.sni = sni != nullptr ? sni : "";
}

std::string Connection::getSni()
{
    std::lock_guard<std::mutex> guard(_targetLock);
    return _dial ? _dial->sni : std::string();
}

void Connection::resetCapabilities()
{
    _supportsUdpStreaming = false;
    _supportsPeerRt = false;
    _supportsApi = false;
    _supportsInterDomainRouting = false;
    _supportsTokenBlocking = false;
    _supportsNoMessageSigning = false;
    _udpCryptoOffers.clear();
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        _capabilityNames.clear();
    }
    _udpStreamingAccepted = false;
    _isMeshLeaf = false;
    _rtMs = 0;
    _rtRating = 0;
    _procMs = -1;
}

bool Connection::start()
{
    // A live transport is never replaced: its callbacks may be running.
    if (_running || _bufferevent != nullptr)
    {
        CV_LOGE(kTag, "{%p} start refused: the link is running; stop it first", this);
        return false;
    }
    CV_LOGD(kTag, "{%p} starting", this);
    // Nothing of a previous session carries over into this one.
    _protocolSettled = false;
    _peerHelloCompleted = false;
    // A re-dialled peer link starts unblocked: the far end blocks again
    // what it still does not want.
    clearBlockedTokens();
    // And it subscribes afresh: what the last session subscribed at the far
    // end went with it, on every transport (TLS also clears them on its
    // connect event).
    clearSubscribedToPeerKeys();
    _registrationRequested = false;
    _socketShutDown = false;
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        _pendingRoundtrips.clear();
    }
    resetUdpStreaming();
    _fanOutModeKnown = false;
    _supportsPeerRt = false;
    _supportsApi = false;
    _rtMs = 0;
    _rtRating = 0;
    _procMs = -1;
    _acceptedWebSocket = false;
    _rawWebSocket = false;
    _bytesParsed = false;
    if (_webSocket)
        _webSocket->rx.reset();
    _authenticated = _peerAuthChallenge.empty();
    _closed = false;
    _closeScheduled = false;
    _overLimitSinceMs = -1;

    _transportPendingBytes = 0;
    // Every link's parser holds back once as many requests wait as may. A
    // link another transport feeds asks that transport to go on; one that
    // reads for itself sets its own resume action below.
    _parser.setHoldsWhenSaturated(true);
    _requests->setResumeAction([this]() { askTransportToResume(); });
    if (_type == ctPeerOutbound && _isWebSocket)
    {
        // The websocket transport dials and drives the link from here on.
        _running = true;
        _parser.reset();
        if (!_server->onRequestConnectWebSocket(this, _useTlsForWebSocket))
        {
            CV_LOGE(kTag, "{%p} websocket link to %s:%d not started", this, getRemoteHost().c_str(), getRemotePort());
            _running = false;
            return false;
        }
        return true;
    }
    if (_transportProtocol == tpQuic && quicSession() != nullptr)
    {
        _running = true;
        _parser.reset();
        return true;
    }
    if (_transportProtocol == tpQuic && _type == ctPeerOutbound)
        return connectQuic();
    if (_transportProtocol == tpQuic)
    {
        CV_LOGE(kTag, "{%p} QUIC links are not available in this build; link not started", this);
        return false;
    }

    const bool outbound = _type == ctPeerOutbound;
    SSL_CTX* const tlsContext = _tlsContext.load();
    if (tlsContext != nullptr)
    {
        if (_eventBase == nullptr || (!outbound && _socket < 0))
        {
            CV_LOGE(kTag, "{%p} cannot start a TLS link without an event base and a socket", this);
            return false;
        }
        if (_tlsSession != nullptr)
            SSL_free(_tlsSession);
        _tlsSession = SSL_new(tlsContext);
        if (_tlsSession == nullptr)
        {
            stop();
            return false;
        }
        // OpenSSL's record buffers (about 17 KiB each way) are held only
        // while a record is in flight: an idle link would otherwise keep
        // both for good.
        SSL_set_mode(_tlsSession, SSL_MODE_RELEASE_BUFFERS);
        if (outbound)
        {
            const std::string sni = getSni();
            if (!sni.empty())
            {
                if (SSL_set_tlsext_host_name(_tlsSession, sni.c_str()) != 1)
                {
                    CV_LOGE(kTag, "{%p} SSL_set_tlsext_host_name() failed for %s:%d regarding sni of [%s]", this,
                            getRemoteHost().c_str(), getRemotePort(), sni.c_str());
                    stop();
                    return false;
                }
                CV_LOGD(kTag, "{%p} SSL_set_tlsext_host_name() succeeded for %s:%d regarding sni of [%s]", this,
                        getRemoteHost().c_str(), getRemotePort(), sni.c_str());
            }
            _bufferevent =
                bufferevent_openssl_socket_new(_eventBase, -1, _tlsSession, BUFFEREVENT_SSL_CONNECTING,
                                               BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS);
        }
        else
        {
            // Made without its socket: a bufferevent made with one starts the
            // handshake on its loop at once, and could report it done before
            // the callbacks below are in place. The socket follows them.
            _bufferevent = bufferevent_openssl_socket_new(_eventBase, -1, _tlsSession, BUFFEREVENT_SSL_ACCEPTING,
                                                          BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
        }
        if (_bufferevent == nullptr)
        {
            CV_LOGE(kTag, "{%p} cannot create the TLS bufferevent", this);
            stop();
            return false;
        }
        // From here the bufferevent frees the session.
        _tlsSession = nullptr;
        _outbox = _server->getLinkOutbox(_eventBase);
        const int connectionTimeoutSecs = _dial ? _dial->connectionTimeoutSecs : 0;
        if (outbound && connectionTimeoutSecs >= 1)
        {
            timeval timeout = {connectionTimeoutSecs, 0};
            bufferevent_set_timeouts(_bufferevent, &timeout, &timeout);
        }
        _awaitingFirstFrame = !outbound;
    }

    _running = true;
    _parser.reset();

    if (tlsContext == nullptr)
        return true;

    if (_socket >= 0)
    {
        int on = 1;
        setsockopt(_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    bufferevent_setcb(_bufferevent, cb_OnRead, cb_OnWrite, cb_OnEvent, this);
    _outputWatch = evbuffer_add_cb(bufferevent_get_output(_bufferevent), cb_OnOutputDrained, this);
    _resumeReadEvent = event_new(_eventBase, -1, 0, cb_OnResumeReading, this);
    if (_resumeReadEvent == nullptr)
    {
        CV_LOGE(kTag, "{%p} cannot create the link's resume event", this);
        stop();
        return false;
    }
    event* const resume = _resumeReadEvent;
    _requests->setResumeAction([resume]() { event_active(resume, EV_READ, 0); });
    _frameDeadlineArmed = false;
    _frameDelivered = false;
    if (!outbound && (_firstFrameTimeoutSecs >= 1 || _frameTimeoutSecs >= 1))
    {
        // A timer rather than the transport's read time-out, which every
        // byte would restart.
        _deadlineEvent = event_new(_eventBase, -1, 0, cb_OnDeadline, this);
        if (_deadlineEvent == nullptr)
        {
            CV_LOGE(kTag, "{%p} cannot create the link's deadline event", this);
            stop();
            return false;
        }
        if (_firstFrameTimeoutSecs >= 1)
        {
            const timeval timeout = {_firstFrameTimeoutSecs, 0};
            event_add(_deadlineEvent, &timeout);
        }
    }
    if (!outbound)
    {
        // A blocking socket would stall the whole i/o loop on a slow reader.
        evutil_make_socket_nonblocking(_socket);
        if (bufferevent_setfd(_bufferevent, _socket) != 0)
        {
            CV_LOGE(kTag, "{%p} cannot attach the accepted socket to the TLS bufferevent", this);
            stop();
            return false;
        }
        // From here the bufferevent closes the socket.
        _socketHandedOver = true;
    }
    bufferevent_enable(_bufferevent, EV_READ | EV_WRITE);

    if (outbound)
    {
        // ".local" names are looked up off this thread; the dial follows on
        // the link's loop once the lookup answers.
        const std::string localSuffix = ".local";
        const std::string host = getRemoteHost();
        const bool local = host.size() > localSuffix.size() &&
                           host.compare(host.size() - localSuffix.size(), localSuffix.size(), localSuffix) == 0;
        if ((!local || !resolveThenDial(host)) && !connectTls(host))
        {
            // Stopped, so that the caller may start the link again.
            stop();
            return false;
        }
    }
    return true;
}

void Connection::stop()
{
    // First: a pending lookup's poll may be dialling on the link's loop.
    cancelResolve();
    if (!_running)
        return;
    CV_LOGD(kTag, "{%p} stopping...", this);
    _running = false;
    if (_bufferevent == nullptr && (_isWebSocket || _acceptedWebSocket))
        _server->onRequestCloseWebSocket(_id);
    stopQuic();
    _requests->clearResumeAction();
    if (_resumeReadEvent != nullptr)
    {
        // Waits for the callback when it is running on the loop's thread, so
        // that it never meets a freed bufferevent.
        event_free(_resumeReadEvent);
        _resumeReadEvent = nullptr;
    }
    if (_bufferevent != nullptr)
    {
        // Clearing the callbacks takes the bufferevent's lock, under which
        // its callbacks run: once it returns no callback is inside the link.
        bufferevent_setcb(_bufferevent, nullptr, nullptr, nullptr, nullptr);
        // Only now: a read callback re-arms the deadline. Freeing it waits
        // for its own callback, which still needs the bufferevent.
        stopDeadline();
        bufferevent_disable(_bufferevent, EV_READ | EV_WRITE);
        // Taken only now: a callback, which holds the bufferevent's lock,
        // may be waiting for it. Frames still in the outbox are dropped
        // when their turn comes.
        std::lock_guard<std::mutex> guard(_outputLock);
        ++_outputGeneration;
        evbuffer* const output = bufferevent_get_output(_bufferevent);
        if (_outputWatch != nullptr)
            evbuffer_remove_cb_entry(output, _outputWatch);
        _outputWatch = nullptr;
        // What the transport still held leaves without being drained.
        _outputBytes -= static_cast<int64_t>(evbuffer_get_length(output));
        bufferevent_free(_bufferevent);
        _bufferevent = nullptr;
    }
    // A link without a bufferevent has no reads that arm it.
    stopDeadline();
    if (_closeEvent != nullptr)
    {
        // Waits for the callback when it is running on the loop's thread; a
        // pending close is dropped with the event. Freed here, while the
        // event base still exists: links are stopped before their loops go.
        event_free(_closeEvent);
        _closeEvent = nullptr;
    }
    CV_LOGD(kTag, "{%p} stopped", this);
}

void Connection::stopDeadline()
{
    if (_deadlineEvent != nullptr)
    {
        // Waits for the callback when it is running on the loop's thread.
        event_free(_deadlineEvent);
        _deadlineEvent = nullptr;
    }
    _awaitingFirstFrame = false;
}

void Connection::shutdownSocket()
{
    if (_bufferevent == nullptr)
    {
        // QUIC and the websocket transport have no socket of the link's own
        // to shut down: the link ends through its transport all the same,
        // and its loss is reported the way a far end's close would be.
        if (_running && (_isWebSocket || _acceptedWebSocket || _transportProtocol == tpQuic))
        {
            _socketShutDown = true;
            scheduleTransportClose();
        }
        return;
    }
    const int fd = bufferevent_getfd(_bufferevent);
    if (fd >= 0)
    {
        _socketShutDown = true;
        // Only shut down: the descriptor stays with the bufferevent, which
        // closes it once, when it is freed.
        ::shutdown(fd, SHUT_RDWR);
    }
}

void Connection::close()
{
    if (_closed.exchange(true))
        return;
    reportLost();
}

void Connection::reportLost()
{
    // By what the link is now: an accepted link became an inbound peer with
    // its hello, and the mesh must hear of its loss whatever carried it.
    switch (_type.load())
    {
    case ctPeerOutbound:
        _server->onOutboundPeerConnectionLost(_id);
        break;
    case ctPeerInbound:
        _server->onInboundPeerConnectionLost(_id);
        break;
    default:
        processCloseEvent();
        break;
    }
}

void Connection::stopAndRelease()
{
    stop();
    release();
}

void Connection::setOutputLimit(size_t limitBytes, int64_t closeAfterMs)
{
    _outputLimitBytes = limitBytes;
    _overLimitCloseMs = closeAfterMs;
}

void Connection::noteOutputOverLimit(size_t pending)
{
    const int64_t now = Utils::steadyNowMs();
    if (_overLimitSinceMs < 0)
    {
        _overLimitSinceMs = now;
        CV_LOGW(kTag, "{%p} output of %zu bytes is over the link's limit of %zu; dropping stream messages", this,
                pending, _outputLimitBytes);
    }
    else if (now - _overLimitSinceMs >= _overLimitCloseMs && !_closeScheduled)
    {
        CV_LOGE(kTag, "{%p} output stayed over the link's limit for %lld ms; closing the link", this,
                static_cast<long long>(now - _overLimitSinceMs));
        scheduleTransportClose();
    }
}

void Connection::checkOutputLimit()
{
    if (!_running)
        return;
    const size_t pending = getPendingOutputBytes();
    if (pending >= _outputLimitBytes)
        noteOutputOverLimit(pending);
    else
        _overLimitSinceMs = -1;
}

size_t Connection::getPendingOutputBytes()
{
    if (!_running)
        return 0;
    if (_transportProtocol == tpQuic)
    {
        RefPtr<QuicSession> session = quicSession();
        return session != nullptr ? session->pendingBytes() : 0;
    }
    if (_bufferevent == nullptr)
    {
        const int64_t held = _transportPendingBytes;
        return held > 0 ? static_cast<size_t>(held) : 0;
    }
    const int64_t pending = _outputBytes.load();
    return pending > 0 ? static_cast<size_t>(pending) : 0;
}

void Connection::setKeyingMaterial(const uint8_t* material, size_t length)
{
    std::memset(_keyingMaterial, 0, sizeof(_keyingMaterial));
    if (material != nullptr)
        std::memcpy(_keyingMaterial, material, length < sizeof(_keyingMaterial) ? length : sizeof(_keyingMaterial));
}

bool Connection::admitToOutput(const ReferencedBuffer& frame, size_t pending)
{
    if (pending < _outputLimitBytes)
    {
        _overLimitSinceMs = -1;
        return true;
    }
    noteOutputOverLimit(pending);
    if (frameOpcode(frame) == static_cast<uint16_t>(MessageType::forwardStreamMessage))
    {
        ++_droppedStreamMessages;
        return false;
    }
    if (pending >= _outputLimitBytes * kLinkOutputHardLimitFactor)
    {
        if (!_closeScheduled)
        {
            CV_LOGE(kTag, "{%p} output of %zu bytes reached %zu times the link's limit; closing the link", this,
                    pending, kLinkOutputHardLimitFactor);
            scheduleTransportClose();
        }
        return false;
    }
    return true;
}

void Connection::enqueue(ReferencedBuffer* frame)
{
    if (!_running || frame == nullptr)
        return;
    const size_t length = frame->payload().size();
    if (length < ProtocolUtils::kFrameHeaderSize)
        return;

    RefPtr<QuicSession> quic = _transportProtocol == tpQuic ? quicSession() : nullptr;
    if (_bufferevent != nullptr || quic != nullptr)
    {
        if (!admitToOutput(*frame, getPendingOutputBytes()))
            return;
        ProtocolUtils::prepareHeaderForWire(*frame);
        if (quic != nullptr)
        {
            writeQuic(quic.get(), frame);
            return;
        }
        _outputBytes += static_cast<int64_t>(length);
        LinkOutbox* const outbox = _outbox;
        if (outbox == nullptr)
        {
            writeToTransport(_bufferevent, *frame);
            return;
        }
        // On the loop's thread with nothing of the link still queued the
        // frame may go straight out; anything else queues behind what is
        // queued, so that the link's bytes stay in order.
        if (!outbox->isLoopThread() || _queuedBytes.load() != 0)
        {
            _queuedBytes += length;
            outbox->post(*this, *frame, _outputGeneration.load());
            return;
        }
        std::lock_guard<std::mutex> guard(_outputLock);
        if (_bufferevent != nullptr)
        {
            writeToTransport(_bufferevent, *frame);
            flushOutputNow();
        }
        else
            _outputBytes -= static_cast<int64_t>(length);
        return;
    }

    if (_isWebSocket || _acceptedWebSocket)
    {
        if (!admitToOutput(*frame, getPendingOutputBytes()))
            return;
        ProtocolUtils::prepareHeaderForWire(*frame);
        _transportPendingBytes += static_cast<int64_t>(length);
        _server->onRequestSendToWebSocket(_id, frame);
    }
}

void Connection::writeToTransport(bufferevent* bev, ReferencedBuffer& frame)
{
    const void* out = frame.payload().data();
    size_t outLength = frame.payload().size();
    if (_rawWebSocket)
    {
        std::vector<uint8_t>& tx = _webSocket->tx;
        tx.clear();
        // Clients of this path are built for masked messages. A peer dials it
        // with libwebsockets, whose client does not start each masked
        // message at the key's first byte but where the last message, sent
        // or received, left off: after any whose length is not a multiple of
        // four it unmasks the next with the wrong key bytes. A link is a peer
        // from its hello on, before it is sent anything.
        if (_type.load() == ctPeerInbound)
            WebSocketFrames::appendUnmaskedBinaryMessage(frame.payload().data(), outLength, tx);
        else
            WebSocketFrames::appendMaskedBinaryMessage(frame.payload().data(), outLength, Crypto::randomUint32(), tx);
        out = tx.data();
        outLength = tx.size();
        _outputBytes += static_cast<int64_t>(outLength - frame.payload().size());
    }
    if (bufferevent_write(bev, out, outLength) != 0)
    {
        _outputBytes -= static_cast<int64_t>(outLength);
        CV_LOGE(kTag, "{%p} bufferevent_write failed", this);
        scheduleTransportClose();
    }
}

void Connection::cb_OnOutputDrained(evbuffer*, const evbuffer_cb_info* info, void* ctx)
{
    static_cast<Connection*>(ctx)->_outputBytes -= static_cast<int64_t>(info->n_deleted);
}

void Connection::writeQueued(ReferencedBuffer& frame, uint64_t generation)
{
    const size_t length = frame.payload().size();
    std::lock_guard<std::mutex> guard(_outputLock);
    _queuedBytes -= length;
    // The generation first: a frame of an earlier session must not even read
    // the pointer a restart may be writing.
    if (!_running || generation != _outputGeneration.load() || _bufferevent == nullptr)
    {
        _outputBytes -= static_cast<int64_t>(length);
        return;
    }
    writeToTransport(_bufferevent, frame);
    flushOutputNow();
}

void Connection::flushOutputNow()
{
    // The transport's own write callback, run in this turn of the loop rather
    // than after the next poll: it writes what it can and drops its write
    // interest once the output is empty, so the interest it took for these
    // frames is added and dropped within one turn, which the loop's change
    // list turns into no system call at all. A socket that cannot take it
    // all keeps the interest, and the rest goes when it is writable, as
    // before. Active already, the event is left as it is.
    event_active(&_bufferevent->ev_write, EV_WRITE, 1);
}

void Connection::discardQueued(ReferencedBuffer& frame)
{
    _queuedBytes -= frame.payload().size();
    _outputBytes -= static_cast<int64_t>(frame.payload().size());
}

void Connection::sendMediaPacket(ReferencedBuffer* frame, uint16_t peerToken)
{
    if (!_running || frame == nullptr)
        return;
    const SmartBuffer<unsigned char>& source = frame->payload();
    if (source.size() < ProtocolUtils::kFrameHeaderSize + ProtocolUtils::kStreamTokenSize)
        return;
    ReferencedBuffer* copy = _server->getBufferPool()->allocate(source.data(), source.size());
    if (copy == nullptr)
        return;
    unsigned char* bytes = copy->payload().data();
    bytes[ProtocolUtils::kFrameHeaderSize] = static_cast<unsigned char>(peerToken >> 8);
    bytes[ProtocolUtils::kFrameHeaderSize + 1] = static_cast<unsigned char>(peerToken & 0xff);
    copy->setFlags(frame->flags());
    enqueue(copy);
    copy->release();
}

void Connection::scheduleTransportClose()
{
    if (_bufferevent == nullptr && (_isWebSocket || _acceptedWebSocket))
    {
        // The websocket transport has no loop of the link's: the link closes
        // through its owner, whose stop ends the transport's connection.
        if (_running && !_closeScheduled.exchange(true))
            close();
        return;
    }
    if (_eventBase == nullptr || !_running || _closeScheduled.exchange(true))
        return;
    // Frames queued before the close still leave first: their loop's wake-up
    // is made now, ahead of the close event.
    TaskExecutor::runDeferredNow();
    // The event is the link's own and holds no reference: stop frees it, so
    // a close still pending when the loops are freed leaves nothing behind.
    _closeEvent = event_new(_eventBase, -1, 0, cb_OnScheduledClose, this);
    if (_closeEvent == nullptr)
    {
        CV_LOGE(kTag, "{%p} event_new failed for a link close", this);
        return;
    }
    event_active(_closeEvent, EV_TIMEOUT, 0);
}

void Connection::cb_OnScheduledClose(int, short, void* ctx)
{
    // The link outlives this call: stop, which runs before the link goes,
    // waits for it.
    Connection* self = static_cast<Connection*>(ctx);
    if (self->_running)
        self->reportTransportDown(BEV_EVENT_WRITING | BEV_EVENT_ERROR);
}

bool Connection::feedReceivedBytes(const void* bytes, size_t count)
{
    return _parser.feed(bytes, count, *this) && settleHeldFrames();
}

bool Connection::settleHeldFrames()
{
    while (_parser.isHolding())
    {
        if (_requests->isFull() && _requests->pause())
            return true;
        if (!_parser.resume(*this))
            return false;
    }
    return true;
}

void Connection::askTransportToResume()
{
    if (_transportProtocol == tpQuic)
    {
        RefPtr<QuicSession> session = quicSession();
        if (session != nullptr)
            session->resumeReceiving();
        return;
    }
    _server->onRequestResumeWebSocket(_id);
}

bool Connection::dispatchMessage(ReferencedBuffer* frame)
{
    const ProtocolUtils::FrameHeader header = ProtocolUtils::readHostHeader(frame->payload().data());
    _server->countReceivedMessage(frame->payload().size());

    const MessageType type = static_cast<MessageType>(header.opcode);
    if (!_authenticated && type != MessageType::peerAuth_Response)
    {
        CV_LOGE(kTag, "{%p} unauthenticated client attempting to perform an operation", this);
        frame->release();
        return false;
    }

    switch (type)
    {
    case MessageType::registerStream:
        return handleIncoming_registerStream(frame);
    case MessageType::unregisterStream:
        return handleIncoming_unregisterStream(frame);
    case MessageType::blockStream:
        return handleIncoming_blockStream(frame);
    case MessageType::unblockStream:
        return handleIncoming_unblockStream(frame);
    case MessageType::forwardStreamMessage:
        if (header.payloadLength < ProtocolUtils::kStreamTokenSize)
        {
            // Fan-out reads and rewrites the token in place: a shorter
            // payload must never reach it.
            CV_LOGE(kTag, "{%p} stream message of %u bytes carries no stream token; dropped", this,
                    static_cast<unsigned>(header.payloadLength));
            frame->release();
            return true;
        }
        return _server->onForwardStreamMessage(ForwardingSource::link, _id, frame, isPeer(), _isMeshLeaf,
                                               _farEndDomain);
    case MessageType::roundtrip:
        return handleIncoming_roundtrip(frame);
    case MessageType::roundtrip_Response:
        return handleIncoming_roundtrip_Response(frame);
    case MessageType::peerHello:
        return handleIncoming_peerHello(frame);
    case MessageType::peerHello_Response:
        return handleIncoming_peerHello_Response(frame);
    case MessageType::peerStreamSubscribe:
        return handleIncoming_peerStreamSubscribe(frame);
    case MessageType::peerStreamUnsubscribe:
        return handleIncoming_peerStreamUnsubscribe(frame);
    case MessageType::udpStreamingAccepted:
        return handleIncoming_udpStreamingAccepted(frame);
    case MessageType::udpStreamingNotAccepted:
        return handleIncoming_udpStreamingNotAccepted(frame);
    case MessageType::hello:
        return handleIncoming_hello(frame);
    case MessageType::udpStreamingSenderReport:
        return handleIncoming_udpStreamingSenderReport(frame);
    case MessageType::udpStreamingReceiverReport:
        return handleIncoming_udpStreamingReceiverReport(frame);
    case MessageType::udpStreamingProbe_Request:
        return handleIncoming_udpStreamingProbe_Request(frame);
    case MessageType::loopDetectionCheck:
        return handleIncoming_loopDetectionCheck(frame);
    case MessageType::peerAuth_Response:
        return handleIncoming_peerAuth_Response(frame);
    case MessageType::apiMessage:
        return handleIncoming_apiMessage(frame);
    default:
        releaseUnsupported(frame);
        return true;
    }
}

void Connection::cb_OnRead(bufferevent* bev, void* ctx)
{
    Connection* self = static_cast<Connection*>(ctx);
    // The loop is awake until it next prepares to sleep: frames the fan-out
    // queues for it meanwhile need no wake-up.
    if (self->_outbox != nullptr)
        self->_outbox->wokeUp();
    if (!self->processReadEvent())
    {
        CV_LOGD(kTag, "cb_OnRead() processReadEvent returned an error - closing");
        cb_OnEvent(bev, BEV_EVENT_READING, ctx);
        return;
    }
    self->updateFrameDeadline();
}

void Connection::updateFrameDeadline()
{
    if (_deadlineEvent == nullptr || _awaitingFirstFrame || _frameTimeoutSecs < 1)
        return;
    // Bytes held back while the link's requests wait are the server's delay,
    // not the far end's.
    const bool begun =
        !_parser.isHolding() && (_parser.isAssemblingFrame() || (_rawWebSocket && _webSocket->rx.stagedBytes() != 0));
    if (!begun)
    {
        if (_frameDeadlineArmed)
            event_del(_deadlineEvent);
        _frameDeadlineArmed = false;
        return;
    }
    if (_frameDeadlineArmed && !_frameDelivered)
        return;
    // A frame became whole and another one began: its own time starts.
    const timeval timeout = {_frameTimeoutSecs, 0};
    event_add(_deadlineEvent, &timeout);
    _frameDeadlineArmed = true;
    _frameDelivered = false;
}

void Connection::cb_OnDeadline(int, short, void* ctx)
{
    // The link outlives this call: stop, which runs before the link goes,
    // waits for it.
    Connection* self = static_cast<Connection*>(ctx);
    if (!self->_running || self->_bufferevent == nullptr)
        return;
    CV_LOGD(kTag, "{%p} %s not whole in time; closing the link", self,
            self->_awaitingFirstFrame ? "handshake and first frame" : "frame");
    // Nothing more of it is read, as after a read time-out.
    bufferevent_disable(self->_bufferevent, EV_READ);
    self->reportTransportDown(BEV_EVENT_READING | BEV_EVENT_TIMEOUT);
}

void Connection::cb_OnWrite(bufferevent*, void*) {}

bool Connection::onFrame(ReferencedBuffer* frame)
{
    _frameDelivered = true;
    if (_awaitingFirstFrame && _bufferevent != nullptr)
    {
        _awaitingFirstFrame = false;
        if (_deadlineEvent != nullptr)
            event_del(_deadlineEvent);
        _frameDeadlineArmed = false;
    }
    return dispatchMessage(frame);
}

bool Connection::processReadEvent()
{
    unsigned char chunk[kLinkReadChunkBytes];
    for (;;)
    {
        // The requests of a chunk reach "cvMainQ" with one wake-up, and its
        // worker fans out the stream messages among them in one run: each i/o
        // loop is woken once for them, and a receiver gets them in one write.
        TaskExecutor::WakeupHold holdWakeups;
        // The parser stops at the frame that filled the gauge and holds back
        // the rest of the read: a link never has more requests waiting.
        if (_requests->isFull() && pauseReading())
            return true;
        if (_parser.isHolding())
        {
            // What an earlier read held back comes before the next read.
            if (!_parser.resume(*this))
            {
                bufferevent_disable(_bufferevent, EV_READ);
                return false;
            }
            if (_parser.isHolding())
                continue;
        }
        const size_t count = bufferevent_read(_bufferevent, chunk, sizeof(chunk));
        if (count == 0)
            return true;
        static const char kUpgradeStart[] = "GET /";
        const size_t startLength = sizeof(kUpgradeStart) - 1;
        if (!_protocolSettled && !_bytesParsed && !_rawWebSocket && count >= startLength &&
            std::memcmp(chunk, kUpgradeStart, startLength) == 0 && answerWebSocketUpgrade(chunk, count))
            continue;
        if (!consumeReceivedBytes(chunk, count))
        {
            // Nothing more of this link is read: it is being closed.
            bufferevent_disable(_bufferevent, EV_READ);
            return false;
        }
    }
}

bool Connection::answerWebSocketUpgrade(const unsigned char* bytes, size_t count)
{
    const Utils::HttpRequest request =
        Utils::parseHttpRequest(std::string(reinterpret_cast<const char*>(bytes), count));
    std::string error;
    if (!Utils::checkWebSocketUpgradeRequest(request, error))
    {
        if (upgradeBudget().admit(&upgradeBudget()))
            CV_LOGE(kTag, "{%p} not a valid WebSocket upgrade request: %s", this, error.c_str());
        return false;
    }
    if (_webSocket)
        _webSocket->rx.reset();
    else
        _webSocket.reset(new RawWebSocket());
    _rawWebSocket = true;
    auto key = request.headers.find("sec-websocket-key");
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                               "Upgrade\r\nSec-WebSocket-Accept: " +
                               Utils::webSocketAcceptValue(key != request.headers.end() ? key->second : "") +
                               "\r\n\r\n";
    _outputBytes += static_cast<int64_t>(answer.size());
    if (bufferevent_write(_bufferevent, answer.data(), answer.size()) != 0)
        _outputBytes -= static_cast<int64_t>(answer.size());
    CV_LOGD(kTag, "{%p} : upgrading websocket connection", this);
    _protocolSettled = true;
    // Whatever else came in this read is dropped: the far end waits for the
    // answer before it sends a message.
    return true;
}

bool Connection::consumeReceivedBytes(const unsigned char* bytes, size_t count)
{
    if (!_rawWebSocket)
    {
        _bytesParsed = true;
        return _parser.feed(bytes, count, *this);
    }
    WebSocketFrames::Decoder& rx = _webSocket->rx;
    const WebSocketFrames::Decoder::Result result = rx.feed(bytes, count, *this);
    if ((result == WebSocketFrames::Decoder::Result::tooLong ||
         result == WebSocketFrames::Decoder::Result::protocolError) &&
        upgradeBudget().admit(&upgradeBudget()))
        CV_LOGE(kTag, "{%p} %s; closing the link", this, rx.lastError().c_str());
    return result == WebSocketFrames::Decoder::Result::ok;
}

bool Connection::onPayload(const uint8_t* bytes, size_t length)
{
    return _parser.feed(bytes, length, *this);
}

bool Connection::admitFarEndWarning()
{
    return _warnings.admit(this);
}

bool Connection::pauseReading()
{
    bufferevent_disable(_bufferevent, EV_READ);
    if (_requests->pause())
    {
        CV_LOGD(kTag, "{%p} %u requests waiting - reading paused", this, _requests->inFlight());
        return true;
    }
    bufferevent_enable(_bufferevent, EV_READ);
    return false;
}

void Connection::cb_OnResumeReading(int, short, void* ctx)
{
    Connection* self = static_cast<Connection*>(ctx);
    bufferevent* bev = self->_bufferevent;
    if (!self->_running || bev == nullptr)
        return;
    CV_LOGD(kTag, "{%p} requests answered - reading resumed", self);
    // Under the bufferevent's lock, as its own read callback runs: what the
    // transport read before the pause is waiting in its input.
    bufferevent_lock(bev);
    bufferevent_enable(bev, EV_READ);
    cb_OnRead(bev, self);
    bufferevent_unlock(bev);
}

void Connection::processCloseEvent()
{
    CV_LOGD(kTag, "processCloseEvent: %p", this);
    _server->onConnectionClosed(_id);
}

void Connection::cb_OnEvent(bufferevent* bev, short what, void* ctx)
{
    Connection* self = static_cast<Connection*>(ctx);
    if ((what & BEV_EVENT_CONNECTED) != 0)
    {
        SSL* session = bufferevent_openssl_get_ssl(bev);
        SSL_CTX* used = session != nullptr ? SSL_get_SSL_CTX(session) : nullptr;
        if (used != nullptr && used != self->_tlsContext.load())
        {
            SSL_CTX_up_ref(used);
            SSL_CTX* previous = self->_tlsContext.exchange(used);
            // The server keeps its own reference to every context it hands
            // out, so a reader of the previous pointer is not left dangling.
            if (previous != nullptr)
                SSL_CTX_free(previous);
        }
    }
    if ((what & BEV_EVENT_ERROR) != 0)
        self->logHandshakeFailure(bev);
    self->clearSubscribedToPeerKeys();
    {
        std::lock_guard<std::mutex> guard(self->_setsLock);
        self->_address.clear();
    }
    if ((what & BEV_EVENT_CONNECTED) != 0 && !self->onConnected(bev))
        return;
    self->reportTransportDown(what);
}

bool Connection::onConnected(bufferevent* bev)
{
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        _farEndCertificate.reset();
        X509_free(_farEndLeaf);
        _farEndLeaf = nullptr;
    }
    const int fd = bufferevent_getfd(bev);
    SSL* session = bufferevent_openssl_get_ssl(bev);
    if (fd < 0)
    {
        CV_LOGE(kTag, "bufferevent_getfd during connect notification failed");
    }
    else
    {
        X509* certificate = session != nullptr ? SSL_get1_peer_certificate(session) : nullptr;
        if (certificate != nullptr)
        {
            std::lock_guard<std::mutex> guard(_setsLock);
            _farEndLeaf = certificate;
        }
        // The check that needed the far end's chain is done; its leaf stays.
        ServerTls::releaseFarEndChain(session);
        setAddressFromSocket(fd);
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0)
            CV_LOGW(kTag, "setsockopt(SO_KEEPALIVE) failed at connect notification");
        else
            CV_LOGD(kTag, "setsockopt(SO_KEEPALIVE) succeeded at connect notification");
        const ConfigurationObjects::TcpNetworkTxOptions& options = _server->getTcpTxOptions();
        Utils::setSocketTtl(fd, options.ttl);
        Utils::setSocketQos(fd, options.priority);
        if (_socketFamily == 0)
            _socketFamily = familyOfSocket(fd);
    }

    if (session == nullptr ||
        SSL_export_keying_material(session, _keyingMaterial, kKeyingMaterialLength, kKeyingMaterialLabel,
                                   sizeof(kKeyingMaterialLabel) - 1, nullptr, 0, 0) != 1)
    {
        // No frame may be signed with missing material: the link ends here.
        std::memset(_keyingMaterial, 0, sizeof(_keyingMaterial));
        CV_LOGE(kTag, "SSL_export_keying_material() failed");
        reportTransportDown(BEV_EVENT_ERROR);
        return false;
    }
    _linkUp.store(true);
    _server->onConnectionUp(_id);
    return true;
}

void Connection::logHandshakeFailure(bufferevent* bev)
{
    SSL* session = bufferevent_openssl_get_ssl(bev);
    if (session == nullptr || SSL_is_init_finished(session))
        return;
    // The bufferevent took the failed call's errors off the thread's queue;
    // it keeps SSL_get_error's own value among them, which names no library.
    std::string errors;
    bool farEndLeft = false;
    unsigned long code;
    while ((code = bufferevent_get_openssl_error(bev)) != 0)
    {
        if (ERR_GET_LIB(code) == 0)
            continue;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            farEndLeft = true;
#endif
        char text[kOpenSslErrorTextMax + 1];
        const char* reason = ERR_reason_error_string(code);
        if (reason == nullptr)
        {
            ERR_error_string_n(code, text, sizeof(text));
            reason = text;
        }
        if (!errors.empty())
            errors += "; ";
        errors += reason;
    }
    std::string reason = ServerTls::refusalOf(session);
    const long verified = SSL_get_verify_result(session);
    if (reason.empty() && verified != X509_V_OK && verified != X509_V_ERR_APPLICATION_VERIFICATION)
        reason = X509_verify_cert_error_string(verified);
    if (reason.empty() && !farEndLeft)
        reason = errors;

    const bool outbound = _type == ctPeerOutbound;
    std::string farEnd;
    if (outbound)
        farEnd = Utils::loggable(getRemoteHost()) + ":" + std::to_string(getRemotePort());
    else
        farEnd = Utils::peerAddressText(bufferevent_getfd(bev));
    if (farEnd.empty())
        farEnd = "an address no longer known";
    if (reason.empty())
    {
        CV_LOGD(kTag, "{%p} TLS handshake %s %s ended: the far end went away", this, outbound ? "with" : "from",
                farEnd.c_str());
        return;
    }
    if (handshakeBudget().admit(this))
        CV_LOGI(kTag, "{%p} TLS handshake %s %s failed: %s", this, outbound ? "with" : "from", farEnd.c_str(),
                reason.c_str());
}

void Connection::reportTransportDown(short what)
{
    const ConnectionType type = _type;
    const std::string remoteHost = getRemoteHost();
    const int remotePort = getRemotePort();
    const bool quiet = _socketShutDown;
    // Only for log lines: the far end chose its id, and the host text of an
    // outbound link may come from the peering configuration's command.
    const std::string farEndId = Utils::loggable(getFarEndId());
    const char* farEnd = farEndId.c_str();
    if (type == ctClient)
    {
        CV_LOGD(kTag, "cb_OnEvent(ctClient): %p - %u", this, static_cast<unsigned>(what));
        if ((what & BEV_EVENT_ERROR) != 0)
        {
            std::string errors = collectOpenSslErrors();
            CV_LOGD(kTag, "cb_OnEvent: bufferevent TLS/connect error on %p%s%s", this,
                    errors.empty() ? "" : ", openssl=", errors.c_str());
        }
        if ((what & kDownEvents) != 0)
        {
            CV_LOGD(kTag, "cb_OnEvent: closing %p", this);
            if (!_closed.exchange(true))
                processCloseEvent();
        }
        return;
    }
    if (type == ctPeerInbound)
    {
        const char* host = remoteHost.c_str();
        CV_LOGD(kTag, "cb_OnEvent(ctPeerInbound): %p - %u [%s @ %s:%d]", this, static_cast<unsigned>(what), farEnd,
                host, remotePort);
        if ((what & kDownEvents) == 0)
        {
            if ((what & BEV_EVENT_CONNECTED) != 0)
            {
                CV_LOGD(kTag, "%p inbound connection established to [%s @ %s:%d]", this, farEnd, host, remotePort);
                _server->onInboundPeerConnectionEstablished(_id);
            }
            return;
        }
        if ((what & BEV_EVENT_EOF) != 0)
        {
            if (!quiet)
                CV_LOGD(kTag, "%p inbound connection lost to [%s @ %s:%d]", this, farEnd, host, remotePort);
        }
        else if ((what & BEV_EVENT_ERROR) != 0)
        {
            if (!quiet)
                CV_LOGD(kTag, "%p inbound connection error to [%s @ %s:%d]", this, farEnd, host, remotePort);
        }
        else if ((what & BEV_EVENT_TIMEOUT) != 0)
        {
            CV_LOGD(kTag, "%p inbound connection timeout to [%s @ %s:%d]", this, farEnd, host, remotePort);
        }
        else if ((what & BEV_EVENT_WRITING) != 0)
        {
            if (!quiet)
                CV_LOGD(kTag, "%p inbound connection write error to [%s @ %s:%d]]", this, farEnd, host, remotePort);
        }
        else if ((what & BEV_EVENT_READING) != 0)
        {
            if (!quiet)
                CV_LOGD(kTag, "%p inbound connection read error from [%s @ %s:%d]", this, farEnd, host, remotePort);
        }
        if (!_closed.exchange(true))
            _server->onInboundPeerConnectionLost(_id);
        return;
    }
    if (type == ctPeerOutbound)
    {
        const char* host = remoteHost.c_str();
        CV_LOGD(kTag, "cb_OnEvent(ctPeerOutbound): %p - %u [%s @ %s:%d]", this, static_cast<unsigned>(what), farEnd,
                host, remotePort);
        if ((what & kDownEvents) == 0)
        {
            if ((what & BEV_EVENT_CONNECTED) != 0)
            {
                CV_LOGD(kTag, "%p outbound connection established to [%s @ %s:%d]", this, farEnd, host, remotePort);
                _server->onOutboundPeerConnectionEstablished(_id);
            }
            return;
        }
        if ((what & BEV_EVENT_EOF) != 0)
        {
            if (!quiet)
                CV_LOGW(kTag, "%p outbound connection lost to [%s @ %s:%d]", this, farEnd, host, remotePort);
        }
        else if ((what & BEV_EVENT_ERROR) != 0)
        {
        }
        else if ((what & BEV_EVENT_TIMEOUT) != 0)
        {
            CV_LOGW(kTag, "%p outbound connection timeout to [%s @ %s:%d]", this, farEnd, host, remotePort);
        }
        else if ((what & BEV_EVENT_WRITING) != 0)
        {
            if (!quiet)
                CV_LOGW(kTag, "%p outbound connection write error to [%s @ %s:%d]]", this, farEnd, host, remotePort);
        }
        else if ((what & BEV_EVENT_READING) != 0)
        {
            if (!quiet)
                CV_LOGW(kTag, "%p outbound connection read error from [%s @ %s:%d]", this, farEnd, host, remotePort);
        }
        if (!_closed.exchange(true))
            _server->onOutboundPeerConnectionLost(_id);
        return;
    }
    CV_LOGF(kTag, "cb_OnEvent: dunno what this is %p", this);
}

std::string Connection::collectOpenSslErrors()
{
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0)
    {
        char buffer[kOpenSslErrorTextMax + 1];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty())
            text += " | ";
        text += buffer;
    }
    return text;
}

void Connection::setAddressFromSocket(int fd)
{
    std::string text = Utils::peerAddressText(fd);
    std::lock_guard<std::mutex> guard(_setsLock);
    _address = text;
}

bool Connection::getFarEndCertificate(ConfigurationObjects::CertificateDescriptor& description)
{
    X509* leaf = nullptr;
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        if (_farEndCertificate != nullptr)
        {
            description = *_farEndCertificate;
            return true;
        }
        if (_farEndLeaf == nullptr)
            return false;
        leaf = _farEndLeaf;
        X509_up_ref(leaf);
    }
    // Described outside the lock: the reference keeps the certificate. The
    // description is kept for the link's next registrations; an idle link
    // that never asks holds only the leaf.
    const bool described = Crypto::fillCertificateDescriptor(leaf, description);
    if (!described)
        description.clear();
    else
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        if (_farEndLeaf == leaf && _farEndCertificate == nullptr)
            _farEndCertificate.reset(new ConfigurationObjects::CertificateDescriptor(description));
    }
    X509_free(leaf);
    return described;
}

std::string Connection::getAddress()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _address;
}

bool Connection::isNonLeafPeerInDomain(DomainId domain)
{
    return isPeer() && _farEndDomain == domain && !_isMeshLeaf;
}

void Connection::addClientToken(uint16_t token)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _clientTokens.insert(token);
}

void Connection::removeClientToken(uint16_t token)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _clientTokens.erase(token);
}

uint16_t Connection::getFirstClientToken()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _clientTokens.empty() ? 0 : *_clientTokens.begin();
}

Connection::PeerKeys& Connection::peerKeys()
{
    if (!_peerKeys)
        _peerKeys.reset(new PeerKeys());
    return *_peerKeys;
}

void Connection::addPeerToken(const std::string& key)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    peerKeys().tokens.insert(key);
}

void Connection::removePeerToken(const std::string& key)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    if (_peerKeys)
        _peerKeys->tokens.erase(key);
}

bool Connection::getFirstPeerToken(std::string& key)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    if (!_peerKeys || _peerKeys->tokens.empty())
        return false;
    key = *_peerKeys->tokens.begin();
    return true;
}

void Connection::addSubscribedToPeerKey(const std::string& key)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    peerKeys().subscribed.insert(key);
}

void Connection::removeSubscribedToPeerKey(const std::string& key)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    if (_peerKeys)
        _peerKeys->subscribed.erase(key);
}

bool Connection::isSubscribedToPeerKey(const std::string& key)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _peerKeys && _peerKeys->subscribed.count(key) != 0;
}

void Connection::clearSubscribedToPeerKeys()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    if (_peerKeys)
        _peerKeys->subscribed.clear();
}

void Connection::addBlockedToken(uint16_t token)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _blockedTokens.insert(token);
}

void Connection::removeBlockedToken(uint16_t token)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _blockedTokens.erase(token);
}

bool Connection::isTokenBlocked(uint16_t token)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _blockedTokens.count(token) != 0;
}

void Connection::clearBlockedTokens()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _blockedTokens.clear();
}

std::set<uint16_t> Connection::getClientTokens()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _clientTokens;
}

std::set<std::string> Connection::getPeerTokens()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _peerKeys ? _peerKeys->tokens : std::set<std::string>();
}

std::set<std::string> Connection::getSubscribedToPeerKeys()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _peerKeys ? _peerKeys->subscribed : std::set<std::string>();
}

std::set<uint16_t> Connection::getBlockedTokens()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _blockedTokens;
}

std::set<std::string> Connection::getCapabilities()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _capabilityNames;
}

void Connection::setFarEndId(const std::string& id)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _farEndId = id;
}

std::string Connection::getFarEndId()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _farEndId;
}

void Connection::setFarEndName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _farEndName = name;
}

std::string Connection::getFarEndName()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _farEndName;
}

std::string Connection::getFarEndDomainName()
{
    std::lock_guard<std::mutex> guard(_setsLock);
    return _farEndDomainName;
}

bool Connection::isAllowedByFarEndGroupRestrictions(const char* key)
{
    if (key == nullptr || key[0] == '\0')
        return false;
    if (_groupRestrictionType == 1)
        return _groupRestrictionElements.count(key) != 0;
    if (_groupRestrictionType == 2)
        return _groupRestrictionElements.count(key) == 0;
    return true;
}

std::string Connection::getDisplayName()
{
    if (_type == ctClient)
        return "Client";
    // The far end chose its id: shown only as loggable text.
    const std::string farEndId = getFarEndId();
    return farEndId.empty() ? "Peer" : Utils::loggable(farEndId);
}

void Connection::resetUdpStreaming()
{
    _udpStreamingAccepted = false;
    _supportsUdpStreaming = false;
    _udpCryptoOffers.clear();
    std::memset(&_udpAddress, 0, sizeof(_udpAddress));
    _udpAddressLength = 0;
    _udpRxCounter = 0;
    _udpTxCounter = 0;
    _udpAcceptedTime = 0;
    _lastUdpOkRoundtripTime = 0;
    if (_server != nullptr)
        _server->updateUdpFanOut(this);
}

void Connection::suspendUdpStreaming()
{
    _udpStreamingAccepted = false;
    std::memset(&_udpAddress, 0, sizeof(_udpAddress));
    _udpAddressLength = 0;
    _udpAcceptedTime = 0;
    if (_server != nullptr)
        _server->updateUdpFanOut(this);
}

void Connection::setUdpAddress(const sockaddr_storage& address)
{
    std::memset(&_udpAddress, 0, sizeof(_udpAddress));
    _udpAddressLength = address.ss_family == AF_INET    ? sizeof(sockaddr_in)
                        : address.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                        : 0;
    std::memcpy(&_udpAddress, &address, _udpAddressLength);
}

sockaddr_storage Connection::getUdpAddress()
{
    sockaddr_storage address = {};
    std::memcpy(&address, &_udpAddress, _udpAddressLength);
    return address;
}

void Connection::setAuthChallenge(const uint8_t* bytes, size_t count)
{
    if (bytes == nullptr || count == 0)
        _peerAuthChallenge.clear();
    else
        _peerAuthChallenge.assign(reinterpret_cast<const char*>(bytes), count);
}

const uint8_t* Connection::getAuthChallenge()
{
    return reinterpret_cast<const uint8_t*>(_peerAuthChallenge.data());
}

void Connection::setUdpFanOut(bool udp)
{
    static constexpr const char* kUdpMode = "UDP (SKU)";
    static constexpr const char* kTcpMode = "TCP (multiplexed forwardStreamMessage)";
    const char* mode = udp ? kUdpMode : kTcpMode;
    if (!_fanOutModeKnown)
    {
        CV_LOGI(kTag, "{%p} stream fan-out for ci=%lu using %s", this, static_cast<unsigned long>(_id), mode);
    }
    else if (_fanOutUdp != udp)
    {
        CV_LOGI(kTag, "{%p} stream fan-out for ci=%lu switched from %s to %s", this, static_cast<unsigned long>(_id),
                _fanOutUdp ? kUdpMode : kTcpMode, mode);
    }
    _fanOutModeKnown = true;
    _fanOutUdp = udp;
}
