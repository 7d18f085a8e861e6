/*
 * Hands out reference-counted buffers and takes them back when their last reference goes. One
 * mutex guards the list and the counters, while buffers are constructed and filled outside it. The
 * byte total must rise and fall by the same footprint for a buffer, so a pooled buffer must not be
 * changed.
 */
#include "shared/BufferPool.h"

// Frees just the buffers lying in the pool; those still in flight are not tracked here.
BufferPool::~BufferPool()
{
    for (ReferencedBuffer* b : _pooled)
        delete b;
    _pooled.clear();
}

ReferencedBuffer* BufferPool::allocate(const void* data, size_t len)
{
    ReferencedBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (activeLimitReached())
        {
            ++_denied;
            return nullptr;
        }
        if (!_pooled.empty())
        {
            buffer = _pooled.back();
            _pooled.pop_back();
            --_pooledCount;
            // Equals the amount release added, as nobody touches the buffer between the two.
            _pooledBytes -= buffer->footprint();
            ++_hits;
        }
        else
        {
            // Counted before the lock is dropped for construction, so that
            // concurrent misses see each other against the active limit.
            ++_misses;
        }
        ++_allocated;
    }

    if (buffer == nullptr)
    {
        try
        {
            buffer = new ReferencedBuffer(this);
        }
        catch (...)
        {
            // The lock was dropped before construction, so it is taken again to undo the counts;
            // otherwise a failed construction would count as a buffer in flight for good.
            std::lock_guard<std::mutex> guard(_lock);
            --_allocated;
            --_misses;
            throw;
        }
    }

    // The caller is the only holder from here on: no lock needed.
    SmartBuffer<unsigned char>& side = buffer->sideBuffer();
    if (!side.isFixed())
        side.setSize(0);
    buffer->setData(data, len);
    buffer->addRef();
    return buffer;
}

void BufferPool::release(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    std::lock_guard<std::mutex> guard(_lock);
    // Measured at each return, since the buffer may have grown while in use.
    uint64_t footprint = buffer->footprint();
    // Counted for discarded buffers too, because they are no longer in flight either.
    ++_released;
    if (mustDiscard(footprint))
    {
        delete buffer;
        return;
    }
    _pooledBytes += footprint;
    ++_pooledCount;
    _pooled.push_back(buffer);
}

std::string BufferPool::getStatsText()
{
    std::lock_guard<std::mutex> guard(_lock);
    return formatStatsText();
}

void BufferPool::setMaxPoolBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(_lock);
    _maxPoolBytes = bytes;
}

void BufferPool::setMaxPooled(uint64_t count)
{
    std::lock_guard<std::mutex> guard(_lock);
    _maxPooled = count;
}

void BufferPool::setMaxActive(uint64_t count)
{
    std::lock_guard<std::mutex> guard(_lock);
    _maxActive = count;
}

void BufferPool::getStats(PoolStats& stats)
{
    std::lock_guard<std::mutex> guard(_lock);
    fillStats(stats);
}
