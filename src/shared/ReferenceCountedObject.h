#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// Intrusive atomic reference count. The creator takes the first reference
// with addRef; the release that brings the count to 0 calls onLastRelease
// exactly once, on the releasing thread. After that only onLastRelease may
// touch the object.
class ReferenceCountedObject
{
  public:
    ReferenceCountedObject();
    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;
    virtual ~ReferenceCountedObject();

    virtual void addRef();
    // Releasing an object whose count is already 0 drives the count negative
    // and calls nothing: callers keep their pairs balanced.
    virtual void release();
    // Deletes the object by default; pooled objects return to their pool.
    virtual void onLastRelease();
    // A snapshot for diagnostics only.
    virtual int getRefCount();
    virtual void reservedHook();

  private:
    std::atomic<int32_t> _count;
};

// Owning handle for a reference-counted object: holds one reference and
// releases it exactly once, on reset, reassignment or destruction.
template <typename T> class RefPtr
{
  public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) {}

    // Takes a new reference on p.
    explicit RefPtr(T* p) : _p(p)
    {
        if (_p != nullptr)
            _p->addRef();
    }

    // Takes over a reference the caller already holds (e.g. the creator's
    // first reference, or one handed across threads).
    static RefPtr adopt(T* p)
    {
        RefPtr r;
        r._p = p;
        return r;
    }

    RefPtr(const RefPtr& o) : RefPtr(o._p) {}
    RefPtr(RefPtr&& o) noexcept : _p(o._p) { o._p = nullptr; }

    template <typename U> RefPtr(const RefPtr<U>& o) : RefPtr(o.get()) {}

    ~RefPtr() { reset(); }

    RefPtr& operator=(const RefPtr& o)
    {
        RefPtr tmp(o);
        swap(tmp);
        return *this;
    }

    RefPtr& operator=(RefPtr&& o) noexcept
    {
        RefPtr tmp(std::move(o));
        swap(tmp);
        return *this;
    }

    RefPtr& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    void reset()
    {
        T* p = _p;
        _p = nullptr;
        if (p != nullptr)
            p->release();
    }

    // Hands the reference to the caller, who must release it.
    T* detach()
    {
        T* p = _p;
        _p = nullptr;
        return p;
    }

    void swap(RefPtr& o) noexcept { std::swap(_p, o._p); }

    T* get() const { return _p; }
    T* operator->() const { return _p; }
    T& operator*() const { return *_p; }
    explicit operator bool() const { return _p != nullptr; }

    bool operator==(const RefPtr& o) const { return _p == o._p; }
    bool operator!=(const RefPtr& o) const { return _p != o._p; }

  private:
    T* _p = nullptr;
};

// Creates an object and adopts its first reference.
template <typename T, typename... Args> RefPtr<T> makeRef(Args&&... args)
{
    T* p = new T(std::forward<Args>(args)...);
    p->addRef();
    return RefPtr<T>::adopt(p);
}
