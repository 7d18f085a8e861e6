#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/IPooledPacket.h"
#include "shared/SmartBuffer.h"

// Headroom a transformer may add to a message: an initialisation vector and
// padding.
constexpr size_t kTransformHeadroom = 32;

// The pooled packet of the server's packet pool: a byte payload.
//
// Not guarded: the producer fills it before handing it over and does not
// touch it afterwards.
class BlobPacket : public IPooledPacket
{
  public:
    BlobPacket() = default;
    // Starts with a copy of data when both are non-zero.
    BlobPacket(const void* data, size_t length);
    ~BlobPacket() override = default;

    unsigned char* data() override { return _payload.data(); }
    uint64_t size() override { return _payload.size(); }
    // A null data or a length of 0 frees the array, even when fixed.
    void setData(const void* data, size_t length) override;
    bool transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) override;

    void reset() override {}
    uint64_t memoryFootprint() override { return _payload.capacity() + sizeof(BlobPacket); }

    SmartBuffer<unsigned char>& payload() { return _payload; }

  private:
    SmartBuffer<unsigned char> _payload;
};
