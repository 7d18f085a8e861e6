#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// The receiving side of a datagram socket connection. Every call carries the
// cookie the receiver gave the connection. Only allocatePacketBuffer and
// onPacketReceived are called, both on the connection's event-loop thread.
class IPacketReceiver
{
  public:
    virtual ~IPacketReceiver() = default;

    virtual bool onPacketReceiverConnected(uint64_t cookie) = 0;
    virtual bool onPacketReceiverConnectFailed(uint64_t cookie) = 0;
    virtual bool onPacketReceiverDisconnected(uint64_t cookie) = 0;
    // The receiver takes over the buffer's one reference. The side buffer
    // holds the sender's 128-byte socket address.
    virtual bool onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer) = 0;
    // A buffer holding a copy of the bytes, or null to drop the datagram.
    virtual ReferencedBuffer* allocatePacketBuffer(uint64_t cookie, const uint8_t* data, size_t length) = 0;
};
