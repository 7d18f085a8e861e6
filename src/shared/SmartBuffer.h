#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Growth factor applied when new contents no longer fit: the array is sized
// for two and a half times what is needed, so that a growing stream of
// messages reallocates rarely.
constexpr double kSmartBufferGrowthFactor = 2.5;

// A growable, owned array of trivially copyable elements. A first or exact
// allocation keeps one spare element past the requested size so that a text
// payload can be terminated in place.
//
// Not thread-safe: a buffer is filled by one thread before it is handed on.
// While the fixed-storage flag is set, operations that would replace or resize
// the contents leave the buffer unchanged.
template <typename T> class SmartBuffer
{
    static_assert(std::is_trivially_copyable<T>::value, "SmartBuffer copies its elements with memcpy");

  public:
    SmartBuffer() = default;
    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;
    virtual ~SmartBuffer() { delete[] _data; }

    T* data() { return _data; }
    const T* data() const { return _data; }
    uint64_t capacity() const { return _capacity; }
    uint64_t size() const { return _size; }
    bool isFixed() const { return _fixed; }
    uint64_t reuseCount() const { return _reuseCount; }
    uint64_t reallocCount() const { return _reallocCount; }

    void setFixed(bool fixed) { _fixed = fixed; }

    // For producers that fill data() in place; never beyond the capacity.
    void setSize(uint64_t size) { _size = size <= _capacity ? size : _capacity; }

    // Frees the array; the reuse and reallocation counters keep their values.
    void reset()
    {
        delete[] _data;
        _data = nullptr;
        _capacity = 0;
        _size = 0;
        _fixed = false;
    }

    // Makes room for at least n elements, discarding the contents when the
    // array must be replaced (size 0, exactly n + 1 elements).
    void reserve(size_t n)
    {
        if (_fixed || _capacity >= n)
            return;
        delete[] _data;
        _data = nullptr;
        _size = 0;
        _capacity = 0;
        _data = new T[n + 1];
        _capacity = n + 1;
        ++_reallocCount;
    }

    // Adds len elements after the current contents; a null source with a
    // non-zero len only reserves, a null source with len 0 frees the array.
    void append(const T* src, size_t len)
    {
        if (_fixed)
            return;
        if (src == nullptr)
        {
            if (len == 0)
                reset();
            else
                reserve(len);
            return;
        }
        if (len == 0)
            return;
        if (_capacity == 0)
        {
            _data = new T[len + 1];
            _capacity = len + 1;
            _size = 0;
            ++_reallocCount;
        }
        else if (_size + len > _capacity)
        {
            uint64_t newCapacity = grownCapacity(_size + len);
            T* grown = new T[newCapacity];
            if (_size != 0)
                std::memcpy(grown, _data, _size * sizeof(T));
            delete[] _data;
            _data = grown;
            _capacity = newCapacity;
            ++_reallocCount;
        }
        else
        {
            ++_reuseCount;
        }
        std::memcpy(_data + _size, src, len * sizeof(T));
        _size += len;
    }

    // Replaces the contents with len elements of src (src not null, len not
    // 0): a first array gets len + 1 elements, a too small one is replaced by
    // one of grownCapacity(len), a large enough one is reused.
    void assign(const T* src, size_t len)
    {
        if (_fixed || src == nullptr || len == 0)
            return;
        _size = 0;
        if (_capacity == 0)
        {
            _data = new T[len + 1];
            _capacity = len + 1;
            ++_reallocCount;
        }
        else if (_capacity < len)
        {
            uint64_t newCapacity = grownCapacity(len);
            delete[] _data;
            _data = nullptr;
            _capacity = 0;
            _data = new T[newCapacity];
            _capacity = newCapacity;
            ++_reallocCount;
        }
        else
        {
            ++_reuseCount;
        }
        std::memcpy(_data, src, len * sizeof(T));
        _size = len;
    }

    // Computed in double precision and truncated toward zero, so 200 gives 501.
    static uint64_t grownCapacity(uint64_t needed)
    {
        return static_cast<uint64_t>(kSmartBufferGrowthFactor * static_cast<double>(needed) + 1.0);
    }

  private:
    T* _data = nullptr;
    uint64_t _capacity = 0;
    uint64_t _size = 0; // never more than _capacity
    bool _fixed = false;
    uint64_t _reuseCount = 0;
    uint64_t _reallocCount = 0;
};
