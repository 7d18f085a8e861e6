/*
 * Wraps OpenSSL's random generator and error text: the integer helpers fill a value's bytes
 * through randomBytes, and logOpenSslError formats into one locked buffer.
 */
#include "shared/CryptoBasics.h"

#include "shared/ILogger.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace Crypto
{

namespace
{

// Size of the shared text buffer for one OpenSSL error string.
constexpr size_t kOpenSslErrorTextSize = 1024;

std::mutex errorTextLock;
char errorText[kOpenSslErrorTextSize];

template <typename T> T randomValue()
{
    T value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

} // namespace

int randomBytes(void* buffer, int length)
{
    if (length < 0)
        return 0;
    // Nothing to fill counts as success, without a call to the generator.
    if (length == 0)
        return 1;
    return RAND_bytes(static_cast<unsigned char*>(buffer), length);
}

uint16_t randomUint16()
{
    return randomValue<uint16_t>();
}

uint32_t randomUint32()
{
    return randomValue<uint32_t>();
}

uint64_t randomUint64()
{
    return randomValue<uint64_t>();
}

void logOpenSslError(unsigned long code)
{
    // Held until the line is logged, as another thread could otherwise overwrite errorText before
    // it is read.
    std::lock_guard<std::mutex> guard(errorTextLock);
    ERR_error_string_n(code, errorText, sizeof(errorText));
    CV_LOGE("Crypto", "%s", errorText);
}

} // namespace Crypto
