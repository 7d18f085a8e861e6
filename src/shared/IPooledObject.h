#pragma once

#include <cstdint>

class IObjectPool;

// An object that can live in an IObjectPool.
//
// The pool pointer is set once, by the pool that creates the object, before
// the object is handed out; the object's holder is its only user.
class IPooledObject
{
  public:
    virtual ~IPooledObject() = default;

    // Called by the pool when it hands the object out and when it keeps it.
    virtual void reset() = 0;
    virtual void setPool(IObjectPool* pool) { _pool = pool; }
    // Gives the object back to its pool, or destroys it when it has none.
    virtual void release();
    // The bytes the pool counts against its byte limit.
    virtual uint64_t memoryFootprint() = 0;

  protected:
    IObjectPool* _pool = nullptr;
};
