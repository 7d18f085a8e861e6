/*
 * Computes SHA-256 digests step by step or over a whole file, and offers one-shot MD5 and SHA-1
 * helpers. A Digester creates its OpenSSL context in init, feeds it in update, and in finalize
 * stores the digest as bytes and as hex text; sha256FileHex runs that sequence on a file read in
 * chunks. Failing steps log an OpenSSL error and return false, and update and finalize fail if
 * init has not created the context.
 */
#include "shared/Digester.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "shared/CryptoBasics.h"
#include "shared/Md5.h"
#include "shared/Utils.h"

namespace Crypto
{

namespace
{

// Chunk size of the file digest; a chunk shorter than this ends the read.
constexpr size_t kFileDigestChunkSize = 2048;

void logLastOpenSslError()
{
    logOpenSslError(ERR_get_error());
}

} // namespace

Digester::~Digester()
{
    reset();
}

bool Digester::init()
{
    // An existing context is reused and started afresh, so calling init again abandons unfinished
    // input.
    if (_context == nullptr)
        _context = EVP_MD_CTX_new();
    if (_context == nullptr || EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1)
    {
        logLastOpenSslError();
        return false;
    }
    return true;
}

bool Digester::update(const void* data, size_t length)
{
    if (_context == nullptr || EVP_DigestUpdate(_context, data, length) != 1)
    {
        logLastOpenSslError();
        return false;
    }
    return true;
}

bool Digester::finalize()
{
    if (_context == nullptr)
    {
        logLastOpenSslError();
        return false;
    }
    // Reports 32 for SHA-256; a context without a digest set gives no positive size, which must
    // not reach the allocation below.
    const int size = EVP_MD_CTX_get_size(_context);
    if (size <= 0)
    {
        logLastOpenSslError();
        return false;
    }
    // A repeated init and finalize without reset would otherwise leak the earlier bytes. Pointers
    // obtained from getDigest end here.
    delete[] _digest;
    _digest = new uint8_t[size];
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(_context, _digest, &written) != 1)
    {
        logLastOpenSslError();
        // Dropping the array and the size together keeps getDigest and getDigestSize consistent
        // after a failure.
        delete[] _digest;
        _digest = nullptr;
        _digestSize = 0;
        return false;
    }
    _digestSize = written;
    _digestHex = Utils::bytesToHex(_digest, _digestSize);
    return true;
}

void Digester::reset()
{
    EVP_MD_CTX_free(_context);
    _context = nullptr;
    delete[] _digest;
    _digest = nullptr;
    _digestSize = 0;
}

std::string md5Hex(const void* data, size_t length)
{
    Md5Context md5;
    md5.init();
    md5.update(data, length);
    md5.finish();
    return Utils::bytesToHex(md5.digest, sizeof(md5.digest));
}

uint8_t* sha1(const void* data, size_t length, uint8_t* out20)
{
    if (out20 == nullptr)
        return nullptr;
    unsigned int written = 0;
    if (EVP_Digest(data, length, out20, &written, EVP_sha1(), nullptr) != 1 || written != 20)
        return nullptr;
    return out20;
}

// Gives an empty string on a read or digest failure too, whereas an empty file has a real digest.
std::string sha256FileHex(const char* path)
{
    if (path == nullptr)
        return std::string();
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return std::string();

    std::string hex;
    Digester digester;
    if (digester.init())
    {
        unsigned char chunk[kFileDigestChunkSize];
        for (;;)
        {
            // A 5000-byte file arrives as 2048, 2048 and 904 bytes. One of exactly 4096 bytes
            // needs a third read that returns 0.
            const size_t got = std::fread(chunk, 1, sizeof(chunk), file);
            digester.update(chunk, got); // a failed update is logged there; reading goes on
            if (got < sizeof(chunk))
                break;
        }
        // A read error is not the end of the file: a digest of part of the
        // content must not pass for the file's digest.
        if (!std::ferror(file) && digester.finalize())
            hex = digester.getDigestHex();
    }
    std::fclose(file);
    return hex;
}

} // namespace Crypto
