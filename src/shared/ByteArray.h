#pragma once

#include <cstddef>
#include <cstdint>

// A growable owned byte buffer. Growth is exact: an append that does not fit
// reallocates to exactly the old length plus the appended size, so capacity
// never exceeds what was asked for.
// Not thread-safe: one thread uses it at a time.
class ByteArray
{
  public:
    ByteArray() = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;
    virtual ~ByteArray();

    void append(const void* data, size_t length);

    // Frees the storage and leaves the array empty.
    void clear();

    const uint8_t* data() const { return _data; }
    uint8_t* data() { return _data; }
    size_t length() const { return _length; }
    size_t size() const { return _length; }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _length == 0; }

  private:
    uint8_t* _data = nullptr;
    size_t _capacity = 0;
    size_t _length = 0;
};
