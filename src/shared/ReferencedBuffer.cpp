/*
 * Ties a buffer's life to its pool: the last release hands it back to the owner instead of
 * deleting it, and setData prepares it for its next user.
 */
#include "shared/ReferencedBuffer.h"

#include "shared/BufferPool.h"

ReferencedBuffer::ReferencedBuffer(BufferPool* owner) : _owner(owner) {}

ReferencedBuffer::~ReferencedBuffer() = default;

void ReferencedBuffer::onLastRelease()
{
    _owner->release(this);
}

void ReferencedBuffer::setData(const void* data, size_t len)
{
    // A fixed payload keeps its size and contents; only the flags are cleared.
    if (!_payload.isFixed())
    {
        _payload.setSize(0);
        if (data == nullptr && len == 0)
        {
            _payload.reset();
        }
        else if (data == nullptr)
        {
            // Room only: the producer builds the message in place.
            _payload.reserve(len);
            _payload.setSize(len);
        }
        else if (len != 0)
        {
            _payload.assign(static_cast<const unsigned char*>(data), len);
        }
    }
    _flags = 0;
}
