#pragma once

#include <cstddef>

// Bounded copy and formatting. Both always terminate a usable buffer and
// answer -1 when the text was cut; a cut text is left in the buffer for
// callers that use it as cut.

// Copies at most size - 1 characters of source. Returns 0 when the whole text
// fitted, -1 when it was cut, for a null buffer or size 0 (nothing written),
// or for a null source (an empty text is stored).
int safeStrCopy(char* buffer, size_t size, const char* source);

// Formats like vsnprintf. Returns the length written, or -1 when the text did
// not fit or formatting failed (the buffer then ends at size - 1), or for a
// null buffer or size 0 (nothing written).
int safeSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
