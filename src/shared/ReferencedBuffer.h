#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"

class BufferPool;

// Flag bit: the 10-byte frame header at the start of the payload is already in
// network byte order, so a sender must not convert it again.
constexpr uint32_t kBufferFlagHeaderInNetworkOrder = 0x1;

// A pooled, reference-counted byte buffer: the unit in which frames and
// datagrams cross threads. The last release returns it to its pool.
//
// Contents are not guarded: one thread fills a buffer before handing it on
// (adding a reference for the receiver); afterwards it is read, or changed
// only by the single thread that owns that step.
class ReferencedBuffer : public ReferenceCountedObject
{
  public:
    SmartBuffer<unsigned char>& payload() { return _payload; }
    const SmartBuffer<unsigned char>& payload() const { return _payload; }
    // Data that travels with the payload, e.g. a datagram's 128-byte sender
    // address. Its size is 0 each time the pool hands the buffer out.
    SmartBuffer<unsigned char>& sideBuffer() { return _sideBuffer; }
    const SmartBuffer<unsigned char>& sideBuffer() const { return _sideBuffer; }

    uint32_t flags() const { return _flags; }
    void setFlags(uint32_t flags) { _flags = flags; }

    BufferPool* owner() const { return _owner; }

    // What the pool's byte limit counts for this buffer.
    uint64_t footprint() const { return _payload.capacity() + _sideBuffer.capacity() + sizeof(ReferencedBuffer); }

    void onLastRelease() override;

  private:
    friend class BufferPool;

    explicit ReferencedBuffer(BufferPool* owner);
    ~ReferencedBuffer() override;

    // Sets the payload for a new user and clears the flags. A null data with
    // a non-zero len leaves len bytes of undefined content to fill in place.
    void setData(const void* data, size_t len);

    BufferPool* const _owner;
    SmartBuffer<unsigned char> _payload;
    uint32_t _flags = 0;
    SmartBuffer<unsigned char> _sideBuffer;
};
