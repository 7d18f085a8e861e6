/*
 * Copies and formats text into buffers of a given size so that the result stays terminated even
 * when cut; -1 reports a cut or a failure.
 */
#include "shared/SafeString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int safeStrCopy(char* buffer, size_t size, const char* source)
{
    if (buffer == nullptr || size == 0)
        return -1;
    if (source == nullptr)
    {
        buffer[0] = '\0';
        return -1;
    }
    // Looks at no more than size bytes of source. With size 4, "abcd" gives 4, so "abc" is stored
    // and -1 returned.
    const size_t length = strnlen(source, size);
    if (length < size)
    {
        memcpy(buffer, source, length + 1);
        return 0;
    }
    memcpy(buffer, source, size - 1);
    buffer[size - 1] = '\0';
    return -1;
}

int safeSnprintf(char* buffer, size_t size, const char* format, ...)
{
    if (buffer == nullptr || size == 0)
        return -1;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size)
    {
        buffer[size - 1] = '\0';
        return -1;
    }
    return n;
}
