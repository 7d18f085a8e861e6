#pragma once

#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321) computed here rather than through OpenSSL, so that it keeps
// working whatever providers are loaded (a FIPS-only library refuses MD5).
// Not for security: callers use it for identifiers and cache keys.
struct Md5Context
{
    uint64_t byteCount = 0;
    uint32_t state[4] = {0, 0, 0, 0};
    uint8_t block[64] = {};
    uint8_t digest[16] = {};

    void init();
    void update(const void* data, size_t length);
    // Pads, appends the bit length and leaves the result in digest.
    void finish();

  private:
    void transform(const uint8_t* block64);
};
