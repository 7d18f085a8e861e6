#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace Crypto
{

// Normalises a configured revoked-serial text to upper-case hex byte pairs
// joined by ':' (so "0a1b2c" and "0A:1b:2C" both give "0A:1B:2C"). False,
// out untouched, when the text is not even-length hexadecimal.
bool normaliseCrlSerial(const std::string& text, std::string& out);

// Whether the certificate's serial is one of the normalised texts.
bool isSerialListed(X509* certificate, const std::vector<std::string>& normalisedSerials);

} // namespace Crypto
