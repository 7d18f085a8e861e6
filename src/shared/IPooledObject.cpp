/*
 * Returns an object to its pool, or deletes it when it has none.
 */
#include "shared/IPooledObject.h"

#include "shared/IObjectPool.h"

void IPooledObject::release()
{
    if (_pool != nullptr)
        _pool->release(this);
    else
        delete this;
}
