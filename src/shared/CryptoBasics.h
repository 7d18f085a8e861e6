#pragma once

#include <cstdint>

namespace Crypto
{

// Fills buffer with length bytes from OpenSSL's default generator. Returns 1
// on success, 0 or less on failure; 0 for a negative length (nothing written).
int randomBytes(void* buffer, int length);

uint16_t randomUint16();
uint32_t randomUint32();
uint64_t randomUint64();

// Logs the library's text for one OpenSSL error code at error level.
void logOpenSslError(unsigned long code);

} // namespace Crypto
