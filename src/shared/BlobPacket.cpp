#include "shared/BlobPacket.h"

#include <new>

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

bool BlobPacket::transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch)
{
    if (transformer == nullptr || scratch == nullptr)
        return false;
    scratch->reserve(_payload.size() + kTransformHeadroom);

    // STUB: Crypto::Transformer is not in the tree yet. Once it is, run
    // transformer->transform over data()/size() with a clear prefix of 0 into
    // scratch->data(); an output length of 0 is a failure, otherwise
    // setData(scratch->data(), outputLength) and answer true.
    CV_LOGE("BlobPacket", "{%p} transform is not available in this build", static_cast<void*>(this));
    return false;
}
