/*
 * Owns a heap array that grows on append by copying the old bytes into a new allocation.
 */
#include "shared/ByteArray.h"

#include <cstring>

ByteArray::~ByteArray()
{
    clear();
}

void ByteArray::append(const void* data, size_t length)
{
    if (length == 0 || data == nullptr)
        return;
    // Subtracting cannot wrap, as the length never exceeds the capacity. With capacity 10 and
    // length 8, appending 5 bytes reallocates to 13.
    if (_capacity - _length < length)
    {
        const size_t newCapacity = _length + length;
        uint8_t* grown = new uint8_t[newCapacity];
        if (_length != 0)
            memcpy(grown, _data, _length);
        delete[] _data;
        _data = grown;
        _capacity = newCapacity;
    }
    memcpy(_data + _length, data, length);
    _length += length;
}

void ByteArray::clear()
{
    delete[] _data;
    _data = nullptr;
    _capacity = 0;
    _length = 0;
}
