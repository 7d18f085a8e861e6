/*
 * Brings configured serials to the text form used for a certificate's serial, so that looking one
 * up is a plain string comparison.
 */
#include "shared/CrlSerials.h"

#include <algorithm>
#include <cctype>

#include "shared/Certificates.h"
#include "shared/Utils.h"

namespace Crypto
{

bool normaliseCrlSerial(const std::string& text, std::string& out)
{
    std::string digits;
    for (char c : text)
    {
        if (c != ':')
            digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    std::string joined;
    for (size_t i = 0; i < digits.size(); ++i)
    {
        if (i != 0 && i % 2 == 0)
            joined.push_back(':');
        joined.push_back(digits[i]);
    }
    // An odd digit count is refused: "abc" gives "AB:C", whose last byte is half written.
    if (digits.empty() || digits.size() % 2 != 0 || !Utils::isHexString(joined.c_str(), joined.size()))
        return false;
    out = joined;
    return true;
}

bool isSerialListed(X509* certificate, const std::vector<std::string>& normalisedSerials)
{
    if (normalisedSerials.empty())
        return false;
    // The comparison is by text, so this must yield the same upper-case, colon-joined pairs as
    // normaliseCrlSerial.
    std::string serial = getCertificateSerialNumber(certificate, ":");
    return std::find(normalisedSerials.begin(), normalisedSerials.end(), serial) != normalisedSerials.end();
}

} // namespace Crypto
