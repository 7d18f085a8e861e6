#pragma once

#include "shared/IBuffer.h"
#include "shared/IPooledObject.h"
#include "shared/SmartBuffer.h"

namespace Crypto
{
class Transformer;
}

// A datagram built in a pooled object: a producer fills it and hands it to a
// socket connection, which releases it to its pool after sending or dropping.
class IPooledPacket : public IBuffer, public IPooledObject
{
  public:
    // Runs the contents through the transformer and takes the result as the
    // new contents; scratch belongs to the caller and may be reused. False
    // leaves the packet unchanged.
    virtual bool transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) = 0;

    // Whoever hands out pooled packets.
    class IAllocator
    {
      public:
        virtual ~IAllocator() = default;
        // Null when none can be had (also for an unknown kind).
        virtual IPooledPacket* allocatePacket(int kind) = 0;
    };
};
