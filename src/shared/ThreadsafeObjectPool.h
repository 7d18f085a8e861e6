#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shared/IObjectPool.h"
#include "shared/IPooledObject.h"

// A pool of one concrete IPooledObject type, T, reused last-in, first-out.
// Any thread may allocate, release and clear; a pooled object keeps its
// arrays (and old contents) until its next user sets them.
template <typename T> class ThreadsafeObjectPool : public IObjectPool
{
  public:
    ThreadsafeObjectPool() = default;
    ~ThreadsafeObjectPool() override { deletePooled(); }

    void clear() override
    {
        std::lock_guard<std::mutex> guard(_lock);
        deletePooled();
        _pooledCount = 0;
        _pooledBytes = 0;
    }

    IPooledObject* allocate() override
    {
        IPooledObject* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (activeLimitReached())
            {
                ++_denied;
                return nullptr;
            }
            if (!_pooled.empty())
            {
                object = _pooled.back();
                _pooled.pop_back();
                --_pooledCount;
                _pooledBytes -= object->memoryFootprint();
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
        if (object == nullptr)
        {
            try
            {
                object = new T();
            }
            catch (...)
            {
                std::lock_guard<std::mutex> guard(_lock);
                --_allocated;
                --_misses;
                throw;
            }
            object->setPool(this);
        }
        object->reset();
        return object;
    }

    void release(IPooledObject* object) override
    {
        if (object == nullptr)
            return;
        std::lock_guard<std::mutex> guard(_lock);
        ++_released;
        if (mustDiscard(object->memoryFootprint()))
        {
            delete static_cast<T*>(object);
            return;
        }
        object->reset();
        _pooledBytes += object->memoryFootprint();
        ++_pooledCount;
        _pooled.push_back(object);
    }

    std::string getStatsText() override
    {
        std::lock_guard<std::mutex> guard(_lock);
        return formatStatsText();
    }

    void setMaxPoolBytes(uint64_t bytes) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _maxPoolBytes = bytes;
    }

    void setMaxPooled(uint64_t count) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _maxPooled = count;
    }

    void setMaxActive(uint64_t count) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _maxActive = count;
    }

    void getStats(PoolStats& stats) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        fillStats(stats);
    }

    void tick() override {}

  private:
    // Callers hold _lock, or are the destructor.
    void deletePooled()
    {
        for (IPooledObject* object : _pooled)
            delete static_cast<T*>(object);
        _pooled.clear();
    }

    // _lock protects the following state and every counter and limit of the base.
    std::mutex _lock;
    // The warmest at the back; a vector, as a deque emptied and refilled by
    // one element allocates a node every time.
    std::vector<IPooledObject*> _pooled;
};
