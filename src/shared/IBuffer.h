#pragma once

#include <cstddef>
#include <cstdint>

// A byte container whose contents can be read and replaced.
class IBuffer
{
  public:
    virtual ~IBuffer() = default;

    virtual unsigned char* data() = 0;
    virtual uint64_t size() = 0;
    virtual void setData(const void* data, size_t length) = 0;
};
