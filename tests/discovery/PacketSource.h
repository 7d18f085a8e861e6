#pragma once

#include "shared/BlobPacket.h"
#include "shared/IPooledPacket.h"
#include "shared/ThreadsafeObjectPool.h"

// The packet allocator the server gives the advertiser: kind 1 from a pool of
// BlobPackets, or nothing while refusing.
class PacketSource : public IPooledPacket::IAllocator
{
  public:
    bool refuse = false;

    IPooledPacket* allocatePacket(int kind) override
    {
        if (refuse || kind != 1)
            return nullptr;
        return static_cast<BlobPacket*>(_pool.allocate());
    }

  private:
    ThreadsafeObjectPool<BlobPacket> _pool;
};
