/*
 * Parses HTTP/1.x heads, decodes chunked bodies and splits URLs, all inside the caller's buffers.
 * The head parsers walk a Cursor over the text and return the bytes consumed or a negative result;
 * the pointers they hand out refer to that text and are not terminated, so it must outlive them.
 * An incomplete head is parsed again from its start once more bytes are there, while the chunk
 * decoder remembers its position between calls. The URL functions write terminators into the
 * string they are given, so it must be writable and is changed even on failure.
 */
#include "shared/HttpParser.h"

#include <cstring>

namespace
{

// A cursor over the text being parsed; every step reports -1 or -2 through
// the result convention of the head parsers.
struct Cursor
{
    const char* at;
    const char* end;

    bool done() const { return at >= end; }
};

bool isTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr would also match the terminating zero of its list, so a zero byte is excluded first.
    return c != '\0' && strchr("!#$%&'*+-.^_|~`", c) != nullptr;
}

bool isLineTokenChar(unsigned char c)
{
    return (c >= 0x20 && c != 0x7F) || c == '\t';
}

// Looks for the empty line that completes a head, starting a little before
// what the last call had already seen. A header block alone starts at the
// start of a line, so a line end there is already its empty line.
int isHeadComplete(const char* text, size_t length, size_t lastLength, bool startsAtLineStart)
{
    // The terminator is at most four bytes, so up to three may have been seen already. If the last
    // call saw 40 bytes ending in CR LF CR, the scan resumes at index 37 and finds the whole
    // terminator once the LF arrives.
    size_t from = lastLength < 3 ? 0 : lastLength - 3;
    int lineEnds = from == 0 && startsAtLineStart ? 1 : 0;
    for (size_t i = from; i < length; ++i)
    {
        char c = text[i];
        if (c == '\r')
        {
            if (i + 1 >= length)
                return kHttpParseIncomplete;
            if (text[i + 1] != '\n')
                return kHttpParseMalformed;
            ++i;
            ++lineEnds;
        }
        else if (c == '\n')
        {
            ++lineEnds;
        }
        else
        {
            // Any other byte starts a non-empty line, so the count of consecutive line ends begins
            // again.
            lineEnds = 0;
        }
        if (lineEnds == 2)
            return 0;
    }
    return kHttpParseIncomplete;
}

// Consumes a line end (CR LF or LF). 1 when one was there, 0 when not,
// or a parse result.
int takeLineEnd(Cursor& c)
{
    if (c.done())
        return kHttpParseIncomplete;
    if (*c.at == '\r')
    {
        if (c.at + 1 >= c.end)
            return kHttpParseIncomplete;
        if (c.at[1] != '\n')
            return kHttpParseMalformed;
        c.at += 2;
        return 1;
    }
    if (*c.at == '\n')
    {
        ++c.at;
        return 1;
    }
    return 0;
}

// The rest of a line, without its line end, which is consumed.
int takeLineToken(Cursor& c, const char** token, size_t* tokenLength)
{
    const char* start = c.at;
    for (;;)
    {
        if (c.done())
            return kHttpParseIncomplete;
        unsigned char ch = static_cast<unsigned char>(*c.at);
        if (ch == '\r' || ch == '\n')
        {
            const char* tokenEnd = c.at;
            // Consumed before the outputs are set, so a CR at the very end of the text reports
            // incomplete instead of yielding a token.
            int rc = takeLineEnd(c);
            if (rc < 0)
                return rc;
            *token = start;
            *tokenLength = static_cast<size_t>(tokenEnd - start);
            return 0;
        }
        if (!isLineTokenChar(ch))
            return kHttpParseMalformed;
        ++c.at;
    }
}

// Reads fields up to and including the empty line. The count grows after a field is complete, so
// on an early return it covers finished entries only.
int takeHeaders(Cursor& c, HttpHeaderField* headers, size_t* headerCount, size_t capacity)
{
    for (;;)
    {
        int rc = takeLineEnd(c);
        if (rc < 0)
            return rc;
        if (rc == 1)
            return 0;
        // Tested after the empty line, so a head with exactly capacity fields still passes.
        if (*headerCount == capacity)
            return kHttpParseMalformed;

        HttpHeaderField& field = headers[*headerCount];
        // takeLineEnd returned 0, so there is a byte to read. A line starting with a blank
        // continues the previous value and becomes an entry of its own with a null name; as the
        // first line it has nothing to continue and fails the name check.
        if (*headerCount != 0 && (*c.at == ' ' || *c.at == '\t'))
        {
            field.name = nullptr;
            field.nameLength = 0;
        }
        else
        {
            const char* name = c.at;
            for (;;)
            {
                if (c.done())
                    return kHttpParseIncomplete;
                if (*c.at == ':')
                    break;
                // A blank is not a token character, so a space between the name and the colon is
                // refused.
                if (!isTokenChar(static_cast<unsigned char>(*c.at)))
                    return kHttpParseMalformed;
                ++c.at;
            }
            if (c.at == name)
                return kHttpParseMalformed;
            field.name = name;
            field.nameLength = static_cast<size_t>(c.at - name);
            ++c.at;
        }
        for (;;)
        {
            if (c.done())
                return kHttpParseIncomplete;
            if (*c.at != ' ' && *c.at != '\t')
                break;
            ++c.at;
        }
        const char* value = nullptr;
        size_t valueLength = 0;
        rc = takeLineToken(c, &value, &valueLength);
        if (rc < 0)
            return rc;
        // Leading blanks were skipped above, so for a value of two blanks, a b and one more blank,
        // the token is 4 bytes long and this leaves 3.
        while (valueLength > 0 && (value[valueLength - 1] == ' ' || value[valueLength - 1] == '\t'))
            --valueLength;
        field.value = value;
        field.valueLength = valueLength;
        ++*headerCount;
    }
}

// "HTTP/1." and one digit; the caller has checked there are enough bytes.
int takeVersion(Cursor& c, int* minorVersion)
{
    if (memcmp(c.at, "HTTP/1.", 7) != 0)
        return kHttpParseMalformed;
    c.at += 7;
    if (*c.at < '0' || *c.at > '9')
        return kHttpParseMalformed;
    *minorVersion = *c.at - '0';
    ++c.at;
    return 0;
}

int consumed(const Cursor& c, const char* text)
{
    return static_cast<int>(c.at - text);
}

} // namespace

// *headerCount is the array's capacity on entry and the number of fields on return, so the caller
// must set it again before each retry. lastLength is the text length of the previous attempt, or 0
// for the first; it allows a quick check for the end of the head before the full parse.
int parseHttpResponse(const char* text, size_t length, int* minorVersion, int* status, const char** reason,
                      size_t* reasonLength, HttpHeaderField* headers, size_t* headerCount, size_t lastLength)
{
    size_t capacity = *headerCount;
    *headerCount = 0;
    *minorVersion = -1;
    *status = 0;
    *reason = nullptr;
    *reasonLength = 0;
    if (lastLength != 0)
    {
        int rc = isHeadComplete(text, length, lastLength, false);
        if (rc != 0)
            return rc;
    }

    Cursor c{text, text + length};
    // Eight bytes of version plus the one after it, which lets takeVersion and the test for a
    // space read without bounds checks.
    if (length < 9)
        return kHttpParseIncomplete;
    int rc = takeVersion(c, minorVersion);
    if (rc < 0)
        return rc;
    if (*c.at != ' ')
        return kHttpParseMalformed;
    while (!c.done() && *c.at == ' ')
        ++c.at;
    // Three digits and at least one following byte are needed, so the digit loop cannot pass the
    // end.
    if (c.end - c.at <= 3)
        return kHttpParseIncomplete;
    for (int i = 0; i < 3; ++i, ++c.at)
    {
        if (*c.at < '0' || *c.at > '9')
            return kHttpParseMalformed;
        *status = *status * 10 + (*c.at - '0');
    }

    const char* phrase = nullptr;
    size_t phraseLength = 0;
    rc = takeLineToken(c, &phrase, &phraseLength);
    if (rc < 0)
        return rc;
    if (phraseLength != 0)
    {
        // The token starts right after the third digit. For 200 OK it is a space and OK, trimmed
        // to two bytes; for 2000 it is the fourth digit, which is refused. An empty phrase is
        // allowed.
        if (*phrase != ' ')
            return kHttpParseMalformed;
        while (phraseLength != 0 && *phrase == ' ')
        {
            ++phrase;
            --phraseLength;
        }
    }
    *reason = phrase;
    *reasonLength = phraseLength;

    rc = takeHeaders(c, headers, headerCount, capacity);
    return rc < 0 ? rc : consumed(c, text);
}

// Parses fields without a start line, under the same capacity and lastLength rules as the response
// parser. A text that is just CR LF gives no fields and returns 2.
int parseHttpHeaders(const char* text, size_t length, HttpHeaderField* headers, size_t* headerCount, size_t lastLength)
{
    size_t capacity = *headerCount;
    *headerCount = 0;
    if (lastLength != 0)
    {
        int rc = isHeadComplete(text, length, lastLength, true);
        if (rc != 0)
            return rc;
    }
    Cursor c{text, text + length};
    int rc = takeHeaders(c, headers, headerCount, capacity);
    return rc < 0 ? rc : consumed(c, text);
}

// For GET /a HTTP/1.1 followed by two CR LF pairs, the method length is 3, the path length 2, the
// minor version 1 and the result 19, the offset of the first byte after the head.
int parseHttpRequestHead(const char* text, size_t length, const char** method, size_t* methodLength, const char** path,
                         size_t* pathLength, int* minorVersion, HttpHeaderField* headers, size_t* headerCount,
                         size_t lastLength)
{
    size_t capacity = *headerCount;
    *headerCount = 0;
    *method = nullptr;
    *methodLength = 0;
    *path = nullptr;
    *pathLength = 0;
    *minorVersion = -1;
    if (lastLength != 0)
    {
        int rc = isHeadComplete(text, length, lastLength, false);
        if (rc != 0)
            return rc;
    }

    Cursor c{text, text + length};
    int rc = takeLineEnd(c); // an empty line before the request is tolerated
    if (rc < 0)
        return rc;

    // Takes the bytes up to a space and then skips the run of spaces. A control byte, line ends
    // included, is malformed, so a request line that stops after the path is refused rather than
    // read into the next line.
    auto takeWord = [&c](const char** word, size_t* wordLength) -> int
    {
        const char* start = c.at;
        for (;;)
        {
            if (c.done())
                return kHttpParseIncomplete;
            unsigned char ch = static_cast<unsigned char>(*c.at);
            if (ch == ' ')
                break;
            if (ch < 0x20 || ch == 0x7F)
                return kHttpParseMalformed;
            ++c.at;
        }
        if (c.at == start)
            return kHttpParseMalformed;
        *word = start;
        *wordLength = static_cast<size_t>(c.at - start);
        while (!c.done() && *c.at == ' ')
            ++c.at;
        return 0;
    };

    rc = takeWord(method, methodLength);
    if (rc < 0)
        return rc;
    rc = takeWord(path, pathLength);
    if (rc < 0)
        return rc;
    // Covers the eight version bytes and the start of the line end.
    if (c.end - c.at < 9)
        return kHttpParseIncomplete;
    rc = takeVersion(c, minorVersion);
    if (rc < 0)
        return rc;
    rc = takeLineEnd(c);
    if (rc < 0)
        return rc;
    // Something other than a line end follows the version digit, as in HTTP/1.10.
    if (rc == 0)
        return kHttpParseMalformed;
    rc = takeHeaders(c, headers, headerCount, capacity);
    return rc < 0 ? rc : consumed(c, text);
}

namespace
{

// The decoder's position between bytes. kChunkSize is 0, so a zeroed decoder starts at a size
// line.
enum ChunkState : uint8_t
{
    kChunkSize = 0,
    kChunkExtension = 1,
    kChunkData = 2,
    kChunkDataEnd = 3,
    kTrailerLineStart = 4,
    kTrailerLine = 5
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Removes the chunk framing in place and can stop and resume at any byte. *length is the input
// size on entry and the decoded size on return. At the end of the body the result is the number of
// bytes left over, which are moved to just behind the decoded data. A malformed body returns at
// once, with *length unchanged and the data possibly shifted already. The decoder is not rewound
// at the end, so another body needs a fresh one.
long decodeChunkedBody(ChunkedDecoder* decoder, char* data, size_t* length)
{
    size_t dst = 0;
    size_t src = 0;
    size_t size = *length;
    long result = kHttpParseIncomplete;

    while (src < size)
    {
        switch (decoder->state)
        {
        case kChunkSize:
        {
            int v = hexValue(data[src]);
            if (v < 0)
            {
                if (decoder->hexCount == 0)
                    return kHttpParseMalformed;
                // The byte is not consumed, because it may be the line end that the next state
                // looks for.
                decoder->state = kChunkExtension;
                break;
            }
            // Two digits per byte of size_t, leading zeros included, keep the multiplication below
            // from overflowing.
            if (decoder->hexCount == sizeof(size_t) * 2)
                return kHttpParseMalformed;
            // The digits 1a3 build up as 1, 26 and 419.
            decoder->bytesLeftInChunk = decoder->bytesLeftInChunk * 16 + static_cast<size_t>(v);
            ++decoder->hexCount;
            ++src;
            break;
        }
        case kChunkExtension:
            // Everything up to the LF is skipped, the CR and any extension text alike.
            if (data[src++] != '\n')
                break;
            if (decoder->bytesLeftInChunk == 0)
            {
                if (!decoder->consumeTrailer)
                {
                    // For 4 CR LF Wiki CR LF 0 CR LF CR LF, src is 12 of 14 here: the decoded
                    // length is 4, the result 2, and the last CR LF is left to the caller.
                    result = static_cast<long>(size - src);
                    goto exit;
                }
                decoder->state = kTrailerLineStart;
                break;
            }
            decoder->state = kChunkData;
            break;
        case kChunkData:
        {
            size_t available = size - src;
            size_t take = available < decoder->bytesLeftInChunk ? available : decoder->bytesLeftInChunk;
            // dst never passes src, and the ranges may overlap, hence memmove. They are equal when
            // a call resumes inside a chunk, and then nothing has to move.
            if (dst != src)
                memmove(data + dst, data + src, take);
            src += take;
            dst += take;
            decoder->bytesLeftInChunk -= take;
            if (decoder->bytesLeftInChunk == 0)
                decoder->state = kChunkDataEnd;
            break;
        }
        case kChunkDataEnd:
            // A lone LF is accepted as the end of the chunk. A CR is stepped over without leaving
            // this state.
            if (data[src] == '\n')
            {
                ++src;
                decoder->state = kChunkSize;
                // Cleared for the next size line, whose digits would otherwise be added to the old
                // count.
                decoder->hexCount = 0;
                decoder->bytesLeftInChunk = 0;
                break;
            }
            if (data[src] != '\r')
                return kHttpParseMalformed;
            ++src;
            break;
        case kTrailerLineStart:
            if (data[src] == '\r')
            {
                ++src;
                break;
            }
            // An LF at the start of a line is the empty line that ends the trailer; other trailer
            // lines are skipped without being stored.
            if (data[src++] == '\n')
            {
                result = static_cast<long>(size - src);
                goto exit;
            }
            decoder->state = kTrailerLine;
            break;
        case kTrailerLine:
            if (data[src++] == '\n')
                decoder->state = kTrailerLineStart;
            break;
        default:
            return kHttpParseMalformed;
        }
    }

exit:
    // Moves the leftover bytes only when the body is complete; in the other case all input has
    // been used up.
    if (dst != src && result >= 0)
        memmove(data + dst, data + src, size - src);
    *length = dst;
    return result;
}

// After input has run out, this tells a stop within a chunk's data from one in the framing around
// it.
bool isChunkedDecoderInData(const ChunkedDecoder* decoder)
{
    return decoder->state == kChunkData;
}

int parseUrl(ParsedUrl* out, char* url)
{
    if (out == nullptr || url == nullptr)
        return -1;
    *out = ParsedUrl();

    // The fragment is cut off before the query is looked for, so a question mark after the hash
    // stays in the fragment.
    char* hash = strchr(url, '#');
    if (hash != nullptr)
    {
        *hash = '\0';
        out->fragment = hash + 1;
    }
    char* question = strchr(url, '?');
    if (question != nullptr)
    {
        *question = '\0';
        out->query = question + 1;
    }
    if (*url == '/')
    {
        out->path = url + 1;
        return 0;
    }

    char* colon = strchr(url, ':');
    if (colon == nullptr || colon == url || strncmp(colon, "://", 3) != 0)
        return -1;
    *colon = '\0';
    out->scheme = url;
    char* hostPart = colon + 3;
    if (*hostPart == '\0')
        return -1;

    // Cut before the search for an at sign, so one in the path is not mistaken for the end of a
    // user name.
    char* slash = strchr(hostPart, '/');
    if (slash != nullptr)
    {
        *slash = '\0';
        out->path = slash + 1;
    }

    char* at = strchr(hostPart, '@');
    if (at != nullptr)
    {
        if (at == hostPart)
            return -1;
        *at = '\0';
        // Credentials need a colon, and the first one divides them, so a password may contain
        // more.
        char* separator = strchr(hostPart, ':');
        if (separator == nullptr)
            return -1;
        *separator = '\0';
        out->userName = hostPart;
        out->password = separator + 1;
        hostPart = at + 1;
    }
    if (*hostPart == '\0')
        return -1;
    out->host = hostPart;

    // Searched after the credentials are gone, so their colon is not taken for the port's.
    char* portSeparator = strchr(hostPart, ':');
    if (portSeparator != nullptr)
    {
        *portSeparator = '\0';
        char* portText = portSeparator + 1;
        if (*portText == '\0')
            return -1;
        // Accept a port only as 1 to 5 digits worth 1 to 65535; anything else
        // reads as no port.
        size_t digits = strlen(portText);
        long value = 0;
        // At most five digits also keeps value small enough for any long. 70000 passes this test
        // but not the range check, so it gives port 0 and the URL is still accepted.
        bool valid = digits >= 1 && digits <= 5;
        for (size_t i = 0; valid && i < digits; ++i)
        {
            if (portText[i] < '0' || portText[i] > '9')
                valid = false;
            else
                value = value * 10 + (portText[i] - '0');
        }
        out->port = valid && value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
    }
    return *out->host != '\0' ? 0 : -1;
}

// Empty segments are left out: a//b/ gives the two parts a and b. Once maximum parts are stored
// the rest of the path is ignored. An empty path returns -1, one made of slashes alone 0.
int splitUrlPath(char* path, char** parts, int maximum)
{
    if (path == nullptr || *path == '\0')
        return -1;
    int count = 0;
    char* segment = path;
    while (count < maximum)
    {
        char* slash = strchr(segment, '/');
        if (slash != nullptr)
            *slash = '\0';
        if (*segment != '\0')
            parts[count++] = segment;
        if (slash == nullptr)
            break;
        segment = slash + 1;
    }
    return count;
}

// With an ampersand as delimiter, a=1&b&c= gives a with value 1, b with a null value and c with an
// empty one. Nothing is percent-decoded, and pairs beyond maximum are dropped.
int parseUrlQuery(char* query, char delimiter, UrlQueryPair* pairs, int maximum)
{
    if (query == nullptr || *query == '\0')
        return -1;
    int count = 0;
    char* item = query;
    while (count < maximum && item != nullptr)
    {
        char* next = strchr(item, delimiter);
        if (next != nullptr)
            *next++ = '\0';
        // Only the first equals sign divides the item, so a value may contain others. The item was
        // terminated above, which keeps this search from running into the next pair.
        char* equals = strchr(item, '=');
        if (equals != nullptr)
            *equals = '\0';
        pairs[count].key = item;
        pairs[count].value = equals != nullptr ? equals + 1 : nullptr;
        ++count;
        // After a trailing delimiter this is an empty string rather than null, so one more pair
        // with an empty key is stored.
        item = next;
    }
    return count;
}
