#include "server/media/MediaOutbox.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <event2/event.h>

#include "server/media/MediaDatagram.h"
#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/TaskExecutor.h"

namespace
{
constexpr const char* kTag = "Corvane";
} // namespace

MediaSendSocket::~MediaSendSocket()
{
    // -1 is "none"; 0 is a valid descriptor.
    if (_fd >= 0)
        ::close(_fd);
}

MediaOutbox::MediaOutbox(event_base* base, std::unique_ptr<Crypto::Transformer> encryptor)
    : _base(base), _encryptor(std::move(encryptor)), _messages(new mmsghdr[kSendBatch]), _pieces(new iovec[kSendBatch])
{
    _wake = newWakeEvent(base, this);
}

event* MediaOutbox::newWakeEvent(event_base* base, MediaOutbox* outbox)
{
    event* wake = event_new(base, -1, 0, cb_OnWake, outbox);
    if (wake == nullptr)
    {
        // Without its wake-up no datagram would ever leave.
        printf("Couldn't create the media outbox event of event base %p\n", static_cast<void*>(base));
        fflush(stdout);
        abort();
    }
    return wake;
}

void MediaOutbox::moveTo(event_base* base)
{
    if (base == nullptr || base == _base)
        return;
    // A wake-up this thread deferred names the old event.
    TaskExecutor::runDeferredNow();
    // From another thread event_free waits for a drain that runs: the old
    // loop touches the outbox no more once it returns.
    event_free(_wake);
    _base = base;
    _wake = newWakeEvent(base, this);
    bool pending;
    {
        std::lock_guard<std::mutex> guard(_lock);
        pending = _armed;
    }
    // The old loop's wake-up went with its event.
    if (pending)
        event_active(_wake, EV_READ, 0);
}

MediaOutbox::~MediaOutbox()
{
    event_free(_wake);
    releaseAll(_staged);
    {
        std::lock_guard<std::mutex> guard(_lock);
        releaseAll(_queue);
        _socket.reset();
    }
    releaseAll(_draining);
}

void MediaOutbox::stage(ReferencedBuffer& body, uint64_t linkId, uint64_t sessionId, uint32_t counter, uint8_t op,
                        const sockaddr_storage& address, socklen_t addressLength)
{
    Datagram datagram;
    datagram.body = &body;
    datagram.linkId = linkId;
    datagram.sessionId = sessionId;
    datagram.counter = counter;
    datagram.op = op;
    datagram.addressLength = addressLength <= sizeof(datagram.address) ? addressLength : 0;
    std::memset(&datagram.address, 0, sizeof(datagram.address));
    std::memcpy(&datagram.address, &address, datagram.addressLength);
    body.addRef();
    _staged.push_back(datagram);
}

void MediaOutbox::publish()
{
    if (_staged.empty())
        return;
    bool wake;
    _inFlight.fetch_add(_staged.size(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_queue.empty())
            _queue.swap(_staged);
        else
            _queue.insert(_queue.end(), _staged.begin(), _staged.end());
        wake = !_armed;
        _armed = true;
    }
    _staged.clear();
    // An armed outbox has its wake-up pending, or is being drained and looks
    // at its queue again before it disarms: either way the loop comes back.
    if (wake && !TaskExecutor::deferUntilIdle(&MediaOutbox::wake, this))
        MediaOutbox::wake(this);
}

void MediaOutbox::setSocket(std::shared_ptr<MediaSendSocket> socket)
{
    std::lock_guard<std::mutex> guard(_lock);
    // The old socket leaves with the argument, after the lock: when this was
    // its last holder, it closes outside it.
    _socket.swap(socket);
}

void MediaOutbox::wake(void* outbox)
{
    event_active(static_cast<MediaOutbox*>(outbox)->_wake, EV_READ, 0);
}

void MediaOutbox::cb_OnWake(int, short, void* ctx)
{
    static_cast<MediaOutbox*>(ctx)->drain();
}

void MediaOutbox::drain()
{
    std::shared_ptr<MediaSendSocket> socket;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _draining.swap(_queue);
        socket = _socket;
    }
    const int fd = socket == nullptr ? -1 : socket->fd();
    // Once the send buffer is full the rest of the drain is dropped without
    // sealing or calling again: the kernel would refuse each datagram alike.
    int refusal = fd < 0 ? EBADF : 0;
    for (size_t first = 0; first < _draining.size(); first += kSendBatch)
    {
        const size_t count = std::min(kSendBatch, _draining.size() - first);
        if (refusal == 0)
        {
            refusal = sendBatch(fd, first, count);
            continue;
        }
        for (size_t i = first; i < first + count; ++i)
            failed(_draining[i], refusal);
    }
    const size_t done = _draining.size();
    releaseAll(_draining);
    _inFlight.fetch_sub(done, std::memory_order_release);
    bool again;
    {
        std::lock_guard<std::mutex> guard(_lock);
        again = !_queue.empty();
        _armed = again;
    }
    // What came meanwhile was queued without a wake-up: the loop runs its
    // other events first, then drains again (activated from its own thread,
    // which needs no notification).
    if (again)
        event_active(_wake, EV_READ, 0);
}

int MediaOutbox::sendBatch(int fd, size_t first, size_t count)
{
    size_t total = 0;
    for (size_t i = first; i < first + count; ++i)
        total += _draining[i].body->payload().size() + MediaDatagram::kSendOverhead;
    if (_sealed.size() < total)
        _sealed.resize(total);

    size_t messages = 0;
    size_t at = 0;
    uint8_t header[MediaDatagram::kInnerHeaderSize];
    for (size_t i = first; i < first + count; ++i)
    {
        const Datagram& datagram = _draining[i];
        const size_t bodyLength = datagram.body->payload().size();
        MediaDatagram::writeInnerHeader(header, datagram.op, datagram.sessionId, datagram.counter);
        const Crypto::Transformer::Source pieces[] = {
            {header, static_cast<uint32_t>(MediaDatagram::kInnerHeaderSize)},
            {datagram.body->payload().data(), static_cast<uint32_t>(bodyLength)}};
        const size_t sealed =
            _encryptor == nullptr ? 0 : _encryptor->encryptSources(pieces, bodyLength == 0 ? 1 : 2, &_sealed[at]);
        if (sealed == 0 || datagram.addressLength == 0)
        {
            failed(datagram, sealed == 0 ? EINVAL : EDESTADDRREQ);
            continue;
        }
        iovec& piece = _pieces[messages];
        piece.iov_base = &_sealed[at];
        piece.iov_len = sealed;
        mmsghdr& message = _messages[messages];
        std::memset(&message, 0, sizeof(message));
        message.msg_hdr.msg_name = const_cast<sockaddr*>(&datagram.address.any);
        message.msg_hdr.msg_namelen = datagram.addressLength;
        message.msg_hdr.msg_iov = &piece;
        message.msg_hdr.msg_iovlen = 1;
        _sentIndex.resize(messages + 1);
        _sentIndex[messages] = i;
        ++messages;
        at += sealed;
    }

    size_t next = 0;
    while (next < messages)
    {
        const int done =
            ::sendmmsg(fd, &_messages[next], static_cast<unsigned int>(messages - next), MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = done < 0 ? errno : EIO;
        if (done < 0 && error == EINTR)
            continue;
        if (done <= 0 && (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM))
        {
            // The socket, not the datagram: the rest of the batch would be
            // refused one call each.
            for (; next < messages; ++next)
                failed(_draining[_sentIndex[next]], error);
            return error;
        }
        if (done <= 0)
        {
            // The first datagram of the rest could not leave (its address,
            // say): the rest may.
            failed(_draining[_sentIndex[next]], error);
            ++next;
            continue;
        }
        next += static_cast<size_t>(done);
    }
    return 0;
}

void MediaOutbox::failed(const Datagram& datagram, int error)
{
    if (!_failureLog.admit(this))
        return;
    const unsigned long linkId = static_cast<unsigned long>(datagram.linkId);
    if (datagram.op == MediaDatagram::kOpMedia)
        CV_LOGE(kTag, "[1] sendto() failed for streamed udp packet to ci=%lu, errno=%d", linkId, error);
    else
        CV_LOGW(kTag, "[2] sendto() failed for keepalive response to ci=%lu, errno=%d", linkId, error);
}

void MediaOutbox::releaseAll(std::vector<Datagram>& datagrams)
{
    for (const Datagram& datagram : datagrams)
        datagram.body->release();
    datagrams.clear();
}
