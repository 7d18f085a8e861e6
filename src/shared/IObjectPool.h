#pragma once

#include "shared/IPoolBase.h"

class IPooledObject;

// A pool of IPooledObjects, with the limits and counters of IPoolBase.
class IObjectPool : public IPoolBase
{
  public:
    // Destroys every pooled object; the counters other than the pooled count
    // and bytes are kept.
    virtual void clear() = 0;
    // Null when the active limit refuses.
    virtual IPooledObject* allocate() = 0;
    virtual void release(IPooledObject* object) = 0;
};
