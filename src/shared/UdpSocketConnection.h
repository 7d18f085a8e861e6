#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "shared/IDatagramSocketConnection.h"
#include "shared/LogBudget.h"
#include "shared/UtilsNet.h"

struct event;
struct event_base;

// A pair of datagram sockets on one interface, for unicast, IPv4 broadcast or
// IPv4/IPv6 multicast, driven by one libevent event base.
//
// Threads: start, stop, the setters and destruction run on the owner's
// thread; the read and write handlers run on the event base's loop thread;
// send may be called from any thread. _queueLock protects the transmit queue
// and the write-armed flag. The event library's thread support must be on.
//
// When the receive address is multicast the connection transmits from its
// receive socket, so its datagrams carry the receive port as their source
// port (multicast DNS receivers require it).
class UdpSocketConnection : public IDatagramSocketConnection
{
  public:
    static constexpr size_t kMaxQueuedDatagrams = 1024;
    static constexpr size_t kReceiveArraySize = 4096;

    UdpSocketConnection(const char* name, int bufferMode, IPacketReceiver* receiver, uint64_t cookie);
    ~UdpSocketConnection() override;

    void setEventBase(event_base* base) { _base = base; }
    // A multicast connection normally hears neither its own datagrams nor
    // any that look like them (the interface's address and its own port).
    // On: it hears everything the host sends to the group, its own datagrams
    // included, for a responder whose queriers may run on the same host and
    // send from the same port. Before start.
    void setReceivesOwnHost(bool on) { _receivesOwnHost = on; }

    bool start() override;
    bool stop() override;
    void sendIfNotEmpty(IPooledPacket* packet) override;
    void send(IPooledPacket* packet) override;
    void send(ReferencedBuffer* buffer) override;
    bool isTxQueueEmpty() override;
    int getRxSocket() override { return _rxSocket.fd; }
    int getTxSocket() override { return _txSocket.fd; }

    bool joinMcGroup();
    bool leaveMcGroup();
    bool internalRejoinMcGroup();
    int applyTxPriority();

    // Sends given up for good (a permanent error for one destination, such as
    // a datagram too large or an unreachable address).
    uint64_t getTxDropCount() const { return _txDropCount.load(std::memory_order_relaxed); }

    static void cb_onRead(int fd, short what, void* context);
    static void cb_onWrite(int fd, short what, void* context);

  private:
    // A queued datagram and the next destination it still has to reach:
    // 0 the transmit destination, i the (i-1)th further destination.
    struct TxEntry
    {
        void* item;
        size_t nextDestination;
    };

    bool startSockets(std::string& reason);
    bool internalJoinMcGroup();
    bool internalLeaveMcGroup();
    bool isMulticastRx() const { return _rxKind == 2 || _rxKind == 4; }
    void onRead(short what);
    void onWrite(short what);
    void enqueue(void* item, size_t nextDestination, bool atFront);
    // False when a transient error stopped it; entry.nextDestination then
    // says where to go on.
    bool sendEntry(TxEntry& entry);
    void giveBack(void* item);
    void clearTxQueue();
    void freeEvents();
    void closeSockets();

    Utils::SocketHandle _rxSocket;
    Utils::SocketHandle _txSocket;
    int _family = -1;
    int _rxKind = 0;
    int _txKind = 0;
    std::string _nicAddress;
    sockaddr_storage _nicSockAddr{};
    ip_mreq _mreq4{};
    ipv6_mreq _mreq6{};
    sockaddr_storage _txDestination{};
    socklen_t _txDestinationLength = 0;

    event_base* _base = nullptr;
    bool _receivesOwnHost = false;
    event* _readEvent = nullptr;
    event* _writeEvent = nullptr;
    std::atomic<bool> _running{false};
    std::atomic<uint64_t> _txDropCount{0};
    unsigned char* _rxArray;
    // The read thread: anyone may send datagrams too large to take.
    LogBudget _oversizeLog{"UdpSocketConnection", "warnings about oversized datagrams"};

    // _queueLock protects the following state.
    std::mutex _queueLock;
    std::deque<TxEntry> _txQueue;
    bool _writeArmed = false;
};
