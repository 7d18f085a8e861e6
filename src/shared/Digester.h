#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Crypto
{

// SHA-256 digester: init, one or more updates, finalize, then read the bytes
// or the hex text; reset (or destroy) before the next digest.
// No lock: one thread uses an instance at a time.
class Digester
{
  public:
    Digester() = default;
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;
    virtual ~Digester();

    bool init();
    bool update(const void* data, size_t length);
    bool finalize();
    // Frees the context and the digest bytes; the last hex text stays readable.
    void reset();

    int getDigestSize() const { return int(_digestSize); }
    const uint8_t* getDigest() const { return _digest; }
    const char* getDigestHex() const { return _digestHex.c_str(); }

  private:
    EVP_MD_CTX* _context = nullptr;
    uint8_t* _digest = nullptr;
    uint32_t _digestSize = 0;
    std::string _digestHex;
};

// MD5 (RFC 1321) as 32 upper-case hex digits; does not depend on OpenSSL's
// providers, so it also works in FIPS mode.
std::string md5Hex(const void* data, size_t length);

// One-shot SHA-1 into the caller's 20 bytes; returns out20, or null on failure.
uint8_t* sha1(const void* data, size_t length, uint8_t* out20);

// SHA-256 of a file's content as upper-case hex; "" when it cannot be opened.
std::string sha256FileHex(const char* path);

} // namespace Crypto
