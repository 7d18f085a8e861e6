#include "shared/ReferenceCountedObject.h"

ReferenceCountedObject::ReferenceCountedObject()
{
    // A sequentially consistent store acts as the full fence: the zero count
    // is visible before the object is handed to another thread.
    _count.store(0, std::memory_order_seq_cst);
}

ReferenceCountedObject::~ReferenceCountedObject() = default;

void ReferenceCountedObject::addRef()
{
    _count.fetch_add(1, std::memory_order_seq_cst);
}

void ReferenceCountedObject::release()
{
    // Only the decrement that moves the count from 1 to 0 sees 1 here, so
    // onLastRelease runs once per life even when releases race.
    if (_count.fetch_sub(1, std::memory_order_seq_cst) == 1)
        onLastRelease();
}

void ReferenceCountedObject::onLastRelease()
{
    delete this;
}

int ReferenceCountedObject::getRefCount()
{
    return _count.load(std::memory_order_relaxed);
}

void ReferenceCountedObject::reservedHook() {}
