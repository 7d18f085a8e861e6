/*
 * Holds a byte payload and can replace it with the output of a transformer, using a scratch buffer
 * lent by the caller.
 */
#include "shared/BlobPacket.h"

#include <new>

#include "shared/CryptoTransformer.h"
#include "shared/ILogger.h"

BlobPacket::BlobPacket(const void* data, size_t length)
{
    if (data == nullptr || length == 0)
        return;
    try
    {
        _payload.assign(static_cast<const unsigned char*>(data), length);
    }
    catch (const std::bad_alloc&)
    {
        _payload.reset();
        throw;
    }
}

void BlobPacket::setData(const void* data, size_t length)
{
    if (data == nullptr || length == 0)
    {
        _payload.reset();
        return;
    }
    _payload.assign(static_cast<const unsigned char*>(data), length);
}

// On false the payload is unchanged. A payload of 100 bytes needs a scratch capacity of 132.
bool BlobPacket::transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch)
{
    if (transformer == nullptr || scratch == nullptr)
        return false;
    scratch->reserve(_payload.size() + kTransformHeadroom);
    // A fixed scratch buffer is never grown: one too small would be overrun.
    if (scratch->capacity() < _payload.size() + kTransformHeadroom)
        return false;

    // The output goes to scratch because the payload is still being read as input; it is copied
    // back only once its length is known.
    size_t outputLength = transformer->transform(_payload.data(), _payload.size(), 0, scratch->data());
    if (outputLength == 0)
        return false;
    setData(scratch->data(), outputLength);
    return true;
}
