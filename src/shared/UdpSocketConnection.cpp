/*
 * Opens, runs and closes the sockets and libevent events behind one datagram connection. start()
 * has startSockets() check the addresses, then create, configure and bind the sockets, and only
 * then builds the two events on them; stop() undoes this. An incoming datagram passes the filters
 * in onRead() and goes to the receiver in a buffer the receiver itself allocated. An outgoing item
 * goes from send() into _txQueue, which onWrite() drains through sendEntry(), one item to one or
 * more destinations. A queued item owns one reference, which giveBack() returns whether the item
 * was sent or discarded.
 */
#include "shared/UdpSocketConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <event2/util.h>
#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include "shared/ILogger.h"
#include "shared/IPacketReceiver.h"
#include "shared/IPooledPacket.h"
#include "shared/ReferencedBuffer.h"

namespace
{

constexpr int kRfc2292Ipv6PktInfo = 2; // IPV6_2292PKTINFO
const char* const kBroadcastAddress = "255.255.255.255";

bool isTransientSendError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

// Parses an interface address text, dropping an IPv6 "%if" suffix.
void storeNicAddress(int family, const std::string& text, sockaddr_storage& out)
{
    memset(&out, 0, sizeof(out));
    // inet_pton() refuses a scope suffix, so text ending in "%eth0" has to lose those five
    // characters. Without a '%', find() returns npos and substr() keeps the whole text.
    std::string bare = text.substr(0, text.find('%'));
    if (family == AF_INET)
    {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, bare.c_str(), &in->sin_addr);
    }
    else
    {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr);
    }
}

unsigned interfaceIndex(const std::string& nicName, int family)
{
    // Tries the name as given, then the name of the entry that getNicByName() finds for it. If
    // neither has an index the result is 0, which for IPv6 multicast options leaves the choice of
    // interface to the kernel.
    unsigned index = if_nametoindex(nicName.c_str());
    Utils::NicInfo nic;
    if (index == 0 && Utils::getNicByName(nicName.c_str(), family, nic))
        index = if_nametoindex(nic.name.c_str());
    return index;
}

} // namespace

UdpSocketConnection::UdpSocketConnection(const char* name, int bufferMode, IPacketReceiver* receiver, uint64_t cookie)
    : IDatagramSocketConnection(name, bufferMode, receiver, cookie), _rxArray(new unsigned char[kReceiveArraySize])
{
    // The tag is held to 255 characters: after the four of "udp." a name of up to 251 characters
    // stays whole, and a longer one loses its end.
    _tag = "udp." + _name;
    if (_tag.size() > 255)
        _tag.resize(255);
}

// The events go first, because a read callback uses _rxArray and the receive socket.
// clearTxQueue() then returns the references of datagrams that were never sent. A group membership
// needs no explicit leave, as the kernel drops it when the socket closes.
UdpSocketConnection::~UdpSocketConnection()
{
    freeEvents();
    delete[] _rxArray;
    clearTxQueue();
    closeSockets();
}

// Does nothing when already running. After a failure _running stays false, so send() refuses
// items, and start() may be tried again: startSockets() closes whatever an earlier attempt left
// open.
bool UdpSocketConnection::start()
{
    if (_running.load())
        return true;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _writeArmed = false;
    }
    CV_LOGD(_tag.c_str(), "starting rx=%s:%d, tx=%s:%d", _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort);

    std::string reason;
    if (!startSockets(reason))
    {
        freeEvents();
        CV_LOGF(_tag.c_str(), "exception encountered in start() [%s]", reason.c_str());
        return false;
    }

    // The write event is created here but not added. A UDP socket is writable nearly all the time,
    // so a persistent write event would fire without pause while the queue is empty.
    _readEvent = event_new(_base, _rxSocket.fd, EV_READ | EV_PERSIST, cb_onRead, this);
    _writeEvent = event_new(_base, _txSocket.fd, EV_WRITE | EV_PERSIST, cb_onWrite, this);
    if (_readEvent == nullptr || _writeEvent == nullptr || event_add(_readEvent, nullptr) != 0)
    {
        freeEvents();
        CV_LOGF(_tag.c_str(), "exception encountered in start() [%s]", "event_new() failed");
        return false;
    }
    // Running only now that the events exist: a send racing with start must
    // not try to arm an event that is not there yet.
    _running.store(true);
    // stop() leaves unsent entries in the queue, so after a restart there may be some for which no
    // enqueue() call will arm the event. This does it for them, under the lock that guards both
    // queue and flag.
    std::lock_guard<std::mutex> guard(_queueLock);
    if (!_txQueue.empty() && event_add(_writeEvent, nullptr) == 0)
        _writeArmed = true;
    return true;
}

// Keeps a fixed order: resolve the addresses, open the sockets, set options, bind, then for
// multicast prepare and join the group. The receive address alone fixes the family, and the
// destinations are resolved for it because they share one transmit socket. On failure reason gets
// the text that start() logs.
bool UdpSocketConnection::startSockets(std::string& reason)
{
    const void* self = this;
    _family = Utils::addressFamilyOfText(_rxAddress.c_str());
    if (_family == -1)
    {
        reason = "invalid ip address family";
        return false;
    }

    for (AdditionalTx& entry : _additionalTx)
    {
        if (entry.address.empty() || entry.port < 1)
        {
            reason = "invalid additional TX address and/or port";
            return false;
        }
        entry.resolvedLength = 0;
        // Text that classifyAddressText() puts in class 0 is not handed to hostToSockAddr(); -1
        // takes the place of its result and fails the check below.
        int len = Utils::classifyAddressText(entry.address.c_str()) == 0
                      ? -1
                      : Utils::hostToSockAddr(entry.address.c_str(), entry.port,
                                              reinterpret_cast<sockaddr*>(&entry.resolved), _family);
        if (len <= 0)
        {
            reason = "invalid additional TX address";
            return false;
        }
        entry.resolvedLength = len;
    }

    // A length of 0 means there is no main destination, which is allowed: sendEntry() skips
    // destination 0 and goes on with the additional ones.
    _txDestinationLength = 0;
    if (!_txAddress.empty() && _txPort > 0)
    {
        int len = Utils::classifyAddressText(_txAddress.c_str()) == 0
                      ? -1
                      : Utils::hostToSockAddr(_txAddress.c_str(), _txPort, reinterpret_cast<sockaddr*>(&_txDestination),
                                              _family);
        if (len <= 0)
        {
            reason = "invalid target ip address";
            return false;
        }
        _txDestinationLength = static_cast<socklen_t>(len);
    }

    _rxKind = Utils::classifyAddressText(_rxAddress.c_str());
    _txKind = Utils::classifyAddressText(_txAddress.c_str());
    bool rxBroadcast = _family == AF_INET && _rxAddress == kBroadcastAddress;
    bool txBroadcast = _family == AF_INET && _txAddress == kBroadcastAddress;
    bool txMulticast = _txKind == 2 || _txKind == 4;

    closeSockets();
    _rxSocket.fd = socket(_family, SOCK_DGRAM, 0);
    if (_rxSocket.fd < 0)
    {
        CV_LOGE(_tag.c_str(), "{%p} socket(RX) failed, errno=%lu", self, static_cast<unsigned long>(errno));
        reason = "socket() failed";
        return false;
    }
    // Both handles carry the same descriptor here. The borrowed flag keeps closeSockets() from
    // closing it twice, which could hit a descriptor opened elsewhere in the process in between.
    if (isMulticastRx())
    {
        _txSocket.fd = _rxSocket.fd;
        _txSocket.borrowed = true;
    }
    else
    {
        _txSocket.borrowed = false;
        _txSocket.fd = socket(_family, SOCK_DGRAM, 0);
        if (_txSocket.fd < 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} socket(TX) failed, errno=%lu", self, static_cast<unsigned long>(errno));
            reason = "socket() failed";
            return false;
        }
    }

    // A full path must give EAGAIN (and the re-queue) rather than stall the
    // event loop in sendto or recvfrom.
    if (evutil_make_socket_nonblocking(_rxSocket.fd) != 0 ||
        (!_txSocket.borrowed && evutil_make_socket_nonblocking(_txSocket.fd) != 0))
    {
        CV_LOGE(_tag.c_str(), "{%p} fcntl(O_NONBLOCK) failed, errno=%lu", self, static_cast<unsigned long>(errno));
        reason = "fcntl(O_NONBLOCK) failed";
        return false;
    }

    int one = 1;
    if (rxBroadcast && setsockopt(_rxSocket.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
    {
        CV_LOGE(_tag.c_str(), "{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", self,
                static_cast<unsigned long>(errno));
        reason = "setsockopt(SO_BROADCAST) failed";
        return false;
    }
    if (txBroadcast && setsockopt(_txSocket.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
    {
        CV_LOGE(_tag.c_str(), "{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", self,
                static_cast<unsigned long>(errno));
        reason = "setsockopt(SO_BROADCAST) failed";
        return false;
    }
    // Has to come before bind() to take effect. It lets several sockets on the host listen on the
    // same multicast group and port.
    if (!Utils::setSocketReuseAddress(_rxSocket.fd, true))
    {
        CV_LOGE(_tag.c_str(), "{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", self,
                static_cast<unsigned long>(errno));
        reason = "setsockopt(SO_REUSEADDR) failed";
        return false;
    }

    // The kernel keeps separate hop limits for unicast and multicast, so the option must suit the
    // kind of address. The main transmit address alone decides which one is set. A _ttl of 0 or
    // less leaves both at the system default.
    if (_ttl > 0)
    {
        int rc;
        if (txMulticast)
        {
            rc = _family == AF_INET ? setsockopt(_txSocket.fd, IPPROTO_IP, IP_MULTICAST_TTL, &_ttl, sizeof(_ttl))
                                    : setsockopt(_txSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &_ttl, sizeof(_ttl));
            if (rc != 0)
            {
                CV_LOGE(_tag.c_str(), "{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu", self,
                        static_cast<unsigned long>(errno));
                reason = "setsockopt(IP_MULTICAST_TTL) failed";
                return false;
            }
            CV_LOGD(_tag.c_str(), "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, _ttl);
        }
        else
        {
            rc = _family == AF_INET ? setsockopt(_txSocket.fd, IPPROTO_IP, IP_TTL, &_ttl, sizeof(_ttl))
                                    : setsockopt(_txSocket.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &_ttl, sizeof(_ttl));
            if (rc != 0)
            {
                CV_LOGE(_tag.c_str(), "{%p} setsockopt(IP_TTL) failed, errno=%lu", self,
                        static_cast<unsigned long>(errno));
                reason = "setsockopt(IP_TTL) failed";
                return false;
            }
            CV_LOGD(_tag.c_str(), "{%p} setsockopt(IP_TTL %d)", self, _ttl);
        }
    }

    // The interface address serves as the bind address for unicast, as the outgoing interface for
    // IPv4 multicast, and as the source address by which onRead() recognises its own datagrams.
    if (!getFirstIpForNicByName(_nicName.c_str(), _family, _nicAddress))
    {
        CV_LOGE(_tag.c_str(), "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self, _nicName.c_str(),
                _family, static_cast<unsigned long>(errno));
        reason = "getFirstIpForNicByName() failed";
        return false;
    }
    storeNicAddress(_family, _nicAddress, _nicSockAddr);

    uint16_t rxPort = htons(static_cast<uint16_t>(_rxPort > 0 ? _rxPort : 0));
    sockaddr_storage bindAddress = _nicSockAddr;
    socklen_t bindLength;
    if (_family == AF_INET)
    {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&bindAddress);
        // Bound to the group address, the socket takes only datagrams sent to that group.
        // Broadcast needs the wildcard address, since a socket bound to the interface's own
        // address does not receive broadcasts. Unicast keeps the interface address copied above.
        if (_rxKind == 2)
            inet_pton(AF_INET, _rxAddress.c_str(), &in->sin_addr);
        else if (rxBroadcast)
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = rxPort;
        bindLength = sizeof(sockaddr_in);
    }
    else
    {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&bindAddress);
        // The wildcard address also lets in datagrams sent straight to this host on the same port;
        // onRead() drops those by comparing the destination with the group.
        if (_rxKind == 4)
            in6->sin6_addr = in6addr_any;
        in6->sin6_port = rxPort;
        bindLength = sizeof(sockaddr_in6);
    }
    if (bind(_rxSocket.fd, reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0)
    {
        CV_LOGE(_tag.c_str(), "{%p} bind(RX) failed, errno=%lu", self, static_cast<unsigned long>(errno));
        reason = "bind() failed";
        return false;
    }

    if (Utils::setSocketQos(_txSocket.fd, _txPriority) != 0)
    {
        CV_LOGE(_tag.c_str(), "{%p} setSocketTransmitPriority failed, errno=%lu", self,
                static_cast<unsigned long>(errno));
        reason = "setSocketTransmitPriority failed";
        return false;
    }

    if (!isMulticastRx())
        return true;

    if (_family == AF_INET)
    {
        in_addr nic = reinterpret_cast<sockaddr_in*>(&_nicSockAddr)->sin_addr;
        if (setsockopt(_rxSocket.fd, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_IF.RX) failed";
            return false;
        }
        if (setsockopt(_txSocket.fd, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_IF.TX) failed";
            return false;
        }
        // Kept as a member because leaving needs the same group and interface as joining, and
        // because onRead() compares the destination of a datagram with this group.
        memset(&_mreq4, 0, sizeof(_mreq4));
        inet_pton(AF_INET, _rxAddress.c_str(), &_mreq4.imr_multiaddr);
        _mreq4.imr_interface = nic;
    }
    else
    {
        unsigned index = interfaceIndex(_nicName, _family);
        if (setsockopt(_rxSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_IF.RX) failed";
            return false;
        }
        if (setsockopt(_txSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_IF.TX) failed";
            return false;
        }
        memset(&_mreq6, 0, sizeof(_mreq6));
        inet_pton(AF_INET6, _rxAddress.c_str(), &_mreq6.ipv6mr_multiaddr);
        _mreq6.ipv6mr_interface = index;
    }

    // With receiving disabled the socket is set up but stays outside the group; the request
    // prepared above remains for a later joinMcGroup().
    if (_rxEnabled && !internalJoinMcGroup())
    {
        CV_LOGE(_tag.c_str(), "{%p} internalJoinMcGroup() failed, errno=%lu", self, static_cast<unsigned long>(errno));
        reason = "setsockopt(IP_ADD_MEMBERSHIP) failed";
        return false;
    }

    if (_family == AF_INET)
    {
        unsigned char loop = _receivesOwnHost ? 1 : 0;
        if (setsockopt(_rxSocket.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_LOOP) failed";
            return false;
        }
        if (setsockopt(_txSocket.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed for tx socket, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_LOOP) failed for tx socket";
            return false;
        }
        // Makes the kernel report the destination address with each datagram; the source alone
        // cannot tell whether it was sent to the group.
        if (setsockopt(_rxSocket.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v4 setsockopt(IP_PKTINFO) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_PKTINFO) failed";
            return false;
        }
    }
    else
    {
        // An int here, where IPv4 used an unsigned char: the IPv6 option is rejected if the value
        // is shorter than an int.
        int loop = _receivesOwnHost ? 1 : 0;
        if (setsockopt(_rxSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_LOOP) failed";
            return false;
        }
        if (setsockopt(_txSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed for tx socket, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_MULTICAST_LOOP) failed for tx socket";
            return false;
        }
        if (setsockopt(_rxSocket.fd, IPPROTO_IPV6, kRfc2292Ipv6PktInfo, &one, sizeof(one)) != 0)
        {
            CV_LOGE(_tag.c_str(), "{%p} v6 setsockopt(IP_PKTINFO) failed, errno=%lu", self,
                    static_cast<unsigned long>(errno));
            reason = "setsockopt(IP_PKTINFO) failed";
            return false;
        }
    }
    return true;
}

// The order matters. With _running false, new sends and callbacks return early; the events must be
// gone before their descriptors are closed; and leaving the group needs the open socket. The
// result of the leave is ignored, since closing the socket ends the membership too. Queued
// datagrams stay for the next start() or the destructor.
bool UdpSocketConnection::stop()
{
    if (!_running.load())
        return true;
    _running.store(false);
    freeEvents();
    if (isMulticastRx() && _rxEnabled)
        internalLeaveMcGroup();
    closeSockets();
    return true;
}

void UdpSocketConnection::closeSockets()
{
    if (_txSocket.borrowed)
        _txSocket = Utils::SocketHandle();
    _txSocket.close();
    _rxSocket.close();
}

void UdpSocketConnection::freeEvents()
{
    // Taken out under the lock, freed after it: event_free waits for a
    // callback running on the loop thread, and onWrite takes this lock.
    event* readEvent;
    event* writeEvent;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        // Once these pointers are null, enqueue() still queues items but no longer tries to arm an
        // event that is about to be freed.
        readEvent = _readEvent;
        writeEvent = _writeEvent;
        _readEvent = nullptr;
        _writeEvent = nullptr;
        _writeArmed = false;
    }
    if (readEvent != nullptr)
        event_free(readEvent);
    if (writeEvent != nullptr)
        event_free(writeEvent);
}

bool UdpSocketConnection::internalJoinMcGroup()
{
    if (!isMulticastRx())
    {
        CV_LOGF(_tag.c_str(), "call to internalJoinMcGroup on non-multicast RX!");
        return false;
    }
    if (_family == AF_INET)
        return setsockopt(_rxSocket.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &_mreq4, sizeof(_mreq4)) == 0;
    if (_family == AF_INET6)
        return setsockopt(_rxSocket.fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &_mreq6, sizeof(_mreq6)) == 0;
    return false;
}

bool UdpSocketConnection::internalLeaveMcGroup()
{
    if (!isMulticastRx())
    {
        CV_LOGF(_tag.c_str(), "call to internalLeaveMcGroup on non-multicast RX!");
        return false;
    }
    if (_family == AF_INET)
        return setsockopt(_rxSocket.fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &_mreq4, sizeof(_mreq4)) == 0;
    if (_family == AF_INET6)
        return setsockopt(_rxSocket.fd, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &_mreq6, sizeof(_mreq6)) == 0;
    return false;
}

// Returns true without doing anything while receiving is disabled, so true is no proof of
// membership.
bool UdpSocketConnection::joinMcGroup()
{
    return _rxEnabled ? internalJoinMcGroup() : true;
}

bool UdpSocketConnection::leaveMcGroup()
{
    return _rxEnabled ? internalLeaveMcGroup() : true;
}

// Leaves first because joining a group the socket is still in fails with EADDRINUSE. The result of
// the leave is ignored; with receiving enabled the join alone decides what is returned.
bool UdpSocketConnection::internalRejoinMcGroup()
{
    if (!isMulticastRx())
    {
        CV_LOGF(_tag.c_str(), "call to internalRejoinMcGroup on non-multicast RX!");
        return false;
    }
    if (!_rxEnabled)
        return true;
    internalLeaveMcGroup();
    return internalJoinMcGroup();
}

int UdpSocketConnection::applyTxPriority()
{
    return Utils::setSocketQos(_txSocket.fd, _txPriority);
}

void UdpSocketConnection::cb_onRead(int, short what, void* context)
{
    static_cast<UdpSocketConnection*>(context)->onRead(what);
}

void UdpSocketConnection::cb_onWrite(int, short what, void* context)
{
    static_cast<UdpSocketConnection*>(context)->onWrite(what);
}

// Takes one datagram per call. The event is persistent and fires again while more are waiting,
// which gives other events on the loop a turn in between.
void UdpSocketConnection::onRead(short what)
{
    if (!_running.load() || !(what & EV_READ))
        return;

    sockaddr_storage source;
    sockaddr_storage destination;
    memset(&source, 0, sizeof(source));
    memset(&destination, 0, sizeof(destination));
    // MSG_TRUNC: the datagram's true length, so that one larger than the
    // array is dropped whole rather than passed on cut.
    ssize_t received = Utils::recvWithDestination(_rxSocket.fd, _rxArray, kReceiveArraySize, MSG_TRUNC, &source,
                                                  reinterpret_cast<sockaddr*>(&destination));
    if (received <= 0)
    {
        CV_LOGD(_tag.c_str(), "{%p} read %zd bytes - exiting read loop", static_cast<void*>(this), received);
        return;
    }
    // The reported length can exceed what was stored: a datagram of 5000 bytes gives 5000 although
    // the array holds 4096. One of exactly 4096 passes.
    if (static_cast<size_t>(received) > kReceiveArraySize)
    {
        if (_oversizeLog.admit(this))
            CV_LOGW(_tag.c_str(), "{%p} dropped a datagram of %zd bytes, more than %zu", static_cast<void*>(this),
                    received, kReceiveArraySize);
        return;
    }

    if (isMulticastRx())
    {
        // Sending goes through the receive socket here, so its local port is the source port of
        // our own datagrams. It is put in network order to compare with sin_port.
        uint16_t ownPort = htons(_txSocket.localPort());
        if (_family == AF_INET)
        {
            const sockaddr_in* from = reinterpret_cast<const sockaddr_in*>(&source);
            const sockaddr_in* nic = reinterpret_cast<const sockaddr_in*>(&_nicSockAddr);
            const sockaddr_in* to = reinterpret_cast<const sockaddr_in*>(&destination);
            if (!_receivesOwnHost && from->sin_addr.s_addr == nic->sin_addr.s_addr && from->sin_port == ownPort)
                return;
            if (to->sin_addr.s_addr != _mreq4.imr_multiaddr.s_addr)
                return;
        }
        else
        {
            const sockaddr_in6* from = reinterpret_cast<const sockaddr_in6*>(&source);
            const sockaddr_in6* nic = reinterpret_cast<const sockaddr_in6*>(&_nicSockAddr);
            const sockaddr_in6* to = reinterpret_cast<const sockaddr_in6*>(&destination);
            // Compares the results of ipv6InterfaceIdentifier(), not whole addresses: a source
            // that differs from the stored address but yields the same identifier still counts as
            // our own.
            if (!_receivesOwnHost &&
                Utils::ipv6InterfaceIdentifier(from->sin6_addr.s6_addr) ==
                    Utils::ipv6InterfaceIdentifier(nic->sin6_addr.s6_addr) &&
                from->sin6_port == ownPort)
                return;
            if (memcmp(&to->sin6_addr, &_mreq6.ipv6mr_multiaddr, sizeof(in6_addr)) != 0)
                return;
        }
    }
    // Checked only after the read, so datagrams that arrive while receiving is disabled still
    // leave the socket and do not keep the event firing.
    if (!_rxEnabled)
        return;

    // The next read overwrites _rxArray, so the bytes travel on in a buffer from the receiver.
    // Null drops the datagram; otherwise the buffer is handed over below and not released here.
    ReferencedBuffer* buffer = _receiver->allocatePacketBuffer(_cookie, _rxArray, static_cast<size_t>(received));
    if (buffer == nullptr)
        return;
    SmartBuffer<unsigned char>& side = buffer->sideBuffer();
    if (!side.isFixed())
    {
        // The sender's address is passed on as a whole sockaddr_storage, zero-filled behind the
        // real address. A fixed side buffer is left alone and then carries no address.
        side.setSize(0);
        side.assign(reinterpret_cast<const unsigned char*>(&source), sizeof(source));
    }
    _receiver->onPacketReceived(_cookie, buffer);
}

void UdpSocketConnection::sendIfNotEmpty(IPooledPacket* packet)
{
    if (packet != nullptr && packet->size() == 0)
    {
        packet->release();
        return;
    }
    send(packet);
}

// Takes over the caller's reference: whether the packet is queued or refused, the caller must not
// release it again.
void UdpSocketConnection::send(IPooledPacket* packet)
{
    if (packet == nullptr)
        return;
    if (_bufferMode != kModePackets || !_running.load() || !_txEnabled)
    {
        packet->release();
        return;
    }
    enqueue(packet, 0, false);
}

// Here the caller keeps its own reference. The queue's reference is added before enqueue(),
// because the loop thread may send and release the item at once.
void UdpSocketConnection::send(ReferencedBuffer* buffer)
{
    if (buffer == nullptr || _bufferMode != kModeBuffers || !_running.load() || !_txEnabled)
        return;
    buffer->addRef();
    enqueue(buffer, 0, false);
}

// The limit is checked after the insertion: with 1024 entries queued, one more makes 1025 and the
// front one is dropped, so the oldest gives way. For an entry put back at the front that is the
// entry itself. The discarded item is given back after the lock is released, so its release() does
// not run under _queueLock.
void UdpSocketConnection::enqueue(void* item, size_t nextDestination, bool atFront)
{
    void* discarded = nullptr;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        if (atFront)
            _txQueue.push_front(TxEntry{item, nextDestination});
        else
            _txQueue.push_back(TxEntry{item, nextDestination});
        if (!_writeArmed && _writeEvent != nullptr && event_add(_writeEvent, nullptr) == 0)
            _writeArmed = true;
        if (_txQueue.size() > kMaxQueuedDatagrams)
        {
            CV_LOGE(_tag.c_str(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
            discarded = _txQueue.front().item;
            _txQueue.pop_front();
        }
    }
    if (discarded != nullptr)
        giveBack(discarded);
}

// True does not mean that the last datagram has gone out, since onWrite() takes an entry off the
// queue before sending it. A stopped connection reports true even with entries left.
bool UdpSocketConnection::isTxQueueEmpty()
{
    if (!_running.load())
        return true;
    std::lock_guard<std::mutex> guard(_queueLock);
    return _txQueue.empty();
}

// The queue holds bare pointers and _bufferMode alone tells their type, so the mode must not
// change while entries are queued.
void UdpSocketConnection::giveBack(void* item)
{
    if (_bufferMode == kModeBuffers)
        static_cast<ReferencedBuffer*>(item)->release();
    else
        static_cast<IPooledPacket*>(item)->release();
}

// The lock is dropped around giveBack(), so a release() that calls back into this object does not
// deadlock on the non-recursive mutex.
void UdpSocketConnection::clearTxQueue()
{
    std::unique_lock<std::mutex> lock(_queueLock);
    while (!_txQueue.empty())
    {
        void* item = _txQueue.front().item;
        _txQueue.pop_front();
        lock.unlock();
        giveBack(item);
        lock.lock();
    }
}

bool UdpSocketConnection::sendEntry(TxEntry& entry)
{
    const unsigned char* data;
    size_t length;
    if (_bufferMode == kModeBuffers)
    {
        ReferencedBuffer* buffer = static_cast<ReferencedBuffer*>(entry.item);
        // Skips the first _txOffset bytes of the payload: size 100 and offset 12 send 88 bytes. An
        // offset beyond the size is cut to the size, so the subtraction below cannot wrap.
        uint64_t size = buffer->payload().size();
        uint64_t offset = _txOffset <= size ? _txOffset : size;
        data = buffer->payload().data() + offset;
        length = static_cast<size_t>(size - offset);
    }
    else
    {
        IPooledPacket* packet = static_cast<IPooledPacket*>(entry.item);
        data = packet->data();
        length = static_cast<size_t>(packet->size());
    }

    // With two additional destinations the count is 3: index 0 is the main one, 1 and 2 are
    // _additionalTx[0] and [1]. If the socket is full at index 1, the entry goes back with
    // nextDestination 1, so the main destination does not get the datagram twice.
    size_t destinations = 1 + _additionalTx.size();
    for (; entry.nextDestination < destinations; ++entry.nextDestination)
    {
        const sockaddr* to;
        socklen_t toLength;
        if (entry.nextDestination == 0)
        {
            to = reinterpret_cast<const sockaddr*>(&_txDestination);
            toLength = _txDestinationLength;
        }
        else
        {
            const AdditionalTx& extra = _additionalTx[entry.nextDestination - 1];
            to = reinterpret_cast<const sockaddr*>(&extra.resolved);
            toLength = static_cast<socklen_t>(extra.resolvedLength);
        }
        if (toLength == 0)
            continue;

        ssize_t sent;
        do
        {
            sent = sendto(_txSocket.fd, data, length, 0, to, toLength);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0 && static_cast<size_t>(sent) == length)
            continue;
        // Only a full socket buffer is worth waiting for; anything else would
        // fail again on every writable event, so this destination is skipped.
        if (sent < 0 && isTransientSendError(errno))
            return false;
        _txDropCount.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

void UdpSocketConnection::onWrite(short what)
{
    if (!_running.load() || !(what & EV_WRITE))
        return;

    for (;;)
    {
        TxEntry entry;
        {
            std::lock_guard<std::mutex> guard(_queueLock);
            if (_txQueue.empty())
                break;
            entry = _txQueue.front();
            _txQueue.pop_front();
            // Disarmed as the last entry leaves, before it is sent. If the socket then turns out
            // to be full, enqueue() puts the entry back and arms the event again, as does a send()
            // from another thread.
            if (_txQueue.empty() && _writeArmed)
            {
                event_del(_writeEvent);
                _writeArmed = false;
            }
        }
        if (!sendEntry(entry))
        {
            // Still ours: the queue keeps the reference it handed out.
            enqueue(entry.item, entry.nextDestination, true);
            return;
        }
        giveBack(entry.item);
    }

    std::lock_guard<std::mutex> guard(_queueLock);
    if (_writeArmed)
    {
        event_del(_writeEvent);
        _writeArmed = false;
    }
}
