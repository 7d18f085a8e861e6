/*
 * Turns a received datagram into a checked notice and compares a host with the datagram's sender.
 * parse matches the first line, hands the rest to the HTTP header parser, picks out the fields it
 * knows and only then decides whether the notice is complete. Values are copied with a closing
 * zero, because header fields are pointer and length pairs. hostIsSource is a separate test that
 * parse does not make itself.
 */
#include "discovery/SsdpNotice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>

#include <cstdlib>

#include "shared/HttpParser.h"
#include "shared/Utils.h"

namespace SsdpNotice
{

namespace
{

constexpr const char kFirstLine[] = "NOTIFY * ";

bool nameIs(const HttpHeaderField& field, const char* name)
{
    return field.name != nullptr && field.nameLength == strlen(name) &&
           strncasecmp(field.name, name, field.nameLength) == 0;
}

// Copies the value terminated; false when it does not fit.
bool copyValue(const HttpHeaderField& field, char* out, size_t capacity)
{
    // Equality is refused as well, since the closing zero needs a byte: an id may have at most 255
    // characters.
    if (field.valueLength >= capacity)
        return false;
    memcpy(out, field.value, field.valueLength);
    out[field.valueLength] = '\0';
    return true;
}

// Base-10 with leading blanks and a sign, up to the first other character;
// 0 without a leading digit.
int64_t leadingNumber(const HttpHeaderField& field)
{
    char text[32];
    // Cut to 31 characters to leave room for the zero. A number too large for 64 bits comes back
    // from strtoll as the limit, which the range checks in parse then handle.
    const size_t length = field.valueLength < sizeof(text) - 1 ? field.valueLength : sizeof(text) - 1;
    memcpy(text, field.value, length);
    text[length] = '\0';
    return strtoll(text, nullptr, 10);
}

} // namespace

bool parse(const uint8_t* datagram, size_t length, Notice& out)
{
    // Clears earlier contents, so a missing id or location stays empty and is refused at the end.
    // After a false return the fields may be partly filled.
    out = Notice();
    const char* text = reinterpret_cast<const char*>(datagram);
    const size_t prefixLength = sizeof(kFirstLine) - 1;
    if (length < prefixLength || strncasecmp(text, kFirstLine, prefixLength) != 0)
        return false;
    const char* end = text + length;
    const char* lineEnd = nullptr;
    // The bound p + 1 < end keeps the look at p[1] inside the datagram, which has no closing zero.
    for (const char* p = text; p + 1 < end; ++p)
    {
        if (p[0] == '\r' && p[1] == '\n')
        {
            lineEnd = p;
            break;
        }
    }
    if (lineEnd == nullptr)
        return false;
    const char* headers = lineEnd + 2;

    HttpHeaderField fields[kMaxHeaders];
    size_t count = kMaxHeaders;
    // An incomplete or malformed block still yields the lines read so far.
    parseHttpHeaders(headers, static_cast<size_t>(end - headers), fields, &count, 0);
    if (count > kMaxHeaders)
        count = kMaxHeaders;

    bool idFits = true;
    bool locationFits = true;
    int64_t version = 0;
    int64_t maxAge = -1;
    // When a header is repeated the last one counts, including whether it fitted.
    for (size_t i = 0; i < count; ++i)
    {
        const HttpHeaderField& field = fields[i];
        // Continuation lines carry no name: nothing to match them against.
        if (field.name == nullptr || field.value == nullptr)
            continue;
        if (nameIs(field, "X-PELORIN-ID"))
            idFits = copyValue(field, out.id, sizeof(out.id));
        else if (nameIs(field, "X-PELORIN-CV"))
            version = leadingNumber(field);
        else if (nameIs(field, "LOCATION"))
            locationFits = copyValue(field, out.location, sizeof(out.location));
        else if (nameIs(field, "CACHE-CONTROL"))
        {
            char value[kCacheControlCapacity];
            const size_t valueLength = field.valueLength < sizeof(value) - 1 ? field.valueLength : sizeof(value) - 1;
            memcpy(value, field.value, valueLength);
            value[valueLength] = '\0';
            // Zero-filled and offered one byte short, so the text stays terminated for strtoll.
            char number[32] = {};
            bool found = false;
            const size_t copied = Utils::findKeyValue(value, "max-age", number, sizeof(number) - 1, &found);
            if (found && copied > 0)
                maxAge = strtoll(number, nullptr, 10);
        }
    }
    // The upper bound protects the narrowing below: 4294967296 would otherwise become version 0.
    if (!idFits || !locationFits || version <= 0 || version > UINT32_MAX || out.id[0] == '\0' ||
        out.location[0] == '\0')
        return false;
    out.version = static_cast<uint32_t>(version);
    // The initial -1 of an absent max-age and a sent 0 both become 900; 100000 is lowered to
    // 86400.
    if (maxAge < 1)
        maxAge = kDefaultMaxAgeSecs;
    if (maxAge > kMaxMaxAgeSecs)
        maxAge = kMaxMaxAgeSecs;
    out.maxAgeSecs = maxAge;
    return true;
}

bool hostIsSource(const char* host, const sockaddr* source, size_t sourceLength)
{
    if (host == nullptr || source == nullptr)
        return false;
    // The length is checked before the cast, so a truncated address is never read as a full one.
    if (source->sa_family == AF_INET && sourceLength >= sizeof(sockaddr_in))
    {
        in_addr literal{};
        // inet_pton takes numeric literals only, so a host name gives false without any lookup.
        // Both sides are in network order and compare directly; ports play no part.
        return inet_pton(AF_INET, host, &literal) == 1 &&
               literal.s_addr == reinterpret_cast<const sockaddr_in*>(source)->sin_addr.s_addr;
    }
    if (source->sa_family == AF_INET6 && sourceLength >= sizeof(sockaddr_in6))
    {
        in6_addr literal{};
        // A dotted IPv4 host fails to parse here, so it never matches an IPv6 source, not even an
        // IPv4-mapped one.
        return inet_pton(AF_INET6, host, &literal) == 1 &&
               memcmp(&literal, &reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr, sizeof(literal)) == 0;
    }
    return false;
}

} // namespace SsdpNotice
