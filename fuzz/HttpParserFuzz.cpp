// The HTTP parsers: response heads (as the URL fetcher reads a device's
// answer), header blocks, request heads (as the websocket and health-check
// listeners read a request), chunked bodies, and the text-form request and
// response readers of the network utilities.
//
// Input: 1 byte choosing the parser, 1 byte of header capacity, 4 bytes
// seeding the read sizes, then the bytes as received. Every piece a parser
// reports lies inside the text; a head read as it arrives, in any read
// sizes, gives what the whole text gives; a chunked body decoded in pieces
// gives the same bytes and the same end as one decoded whole.

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/HttpParser.h"
#include "shared/UtilsNet.h"

namespace
{

using FuzzSupport::check;

constexpr size_t kMaxHeaders = 64;

struct Head
{
    int rc = 0;
    int minorVersion = -1;
    int status = 0;
    std::string first;  // reason, or method
    std::string second; // path
    std::vector<std::string> headers;
    size_t headerCount = 0;

    bool operator==(const Head& other) const
    {
        return rc == other.rc && minorVersion == other.minorVersion && status == other.status && first == other.first &&
               second == other.second && headers == other.headers && headerCount == other.headerCount;
    }
};

void checkWithin(const char* text, size_t length, const char* piece, size_t pieceLength, const char* what)
{
    if (piece == nullptr)
    {
        check(pieceLength == 0, what);
        return;
    }
    check(piece >= text && pieceLength <= length && piece - text <= static_cast<long>(length - pieceLength), what);
}

// Parses the first length bytes of text with the chosen head parser. The
// text lies in a heap block of exactly that size, so a read past it is seen.
Head parseHead(int parser, const std::vector<char>& text, size_t length, size_t capacity, size_t lastLength)
{
    std::vector<char> exact(text.begin(), text.begin() + static_cast<long>(length));
    const char* data = exact.empty() ? "" : exact.data();
    HttpHeaderField fields[kMaxHeaders];
    size_t count = capacity;
    Head head;
    const char* first = nullptr;
    size_t firstLength = 0;
    const char* second = nullptr;
    size_t secondLength = 0;
    if (parser == 0)
        head.rc = parseHttpResponse(data, length, &head.minorVersion, &head.status, &first, &firstLength, fields,
                                    &count, lastLength);
    else if (parser == 1)
        head.rc = parseHttpHeaders(data, length, fields, &count, lastLength);
    else
        head.rc = parseHttpRequestHead(data, length, &first, &firstLength, &second, &secondLength, &head.minorVersion,
                                       fields, &count, lastLength);

    check(head.rc == kHttpParseMalformed || head.rc == kHttpParseIncomplete ||
              (head.rc > 0 && static_cast<size_t>(head.rc) <= length),
          "a head parser answered outside its range");
    check(count <= capacity, "more header lines than room for them");
    if (head.rc < 0)
    {
        // What a parser leaves behind on failure is not part of its answer.
        head.minorVersion = -1;
        head.status = 0;
        return head;
    }
    head.headerCount = count;
    {
        checkWithin(data, length, first, firstLength, "a start-line piece lies outside the text");
        checkWithin(data, length, second, secondLength, "a start-line piece lies outside the text");
        if (first != nullptr)
            head.first.assign(first, firstLength);
        if (second != nullptr)
            head.second.assign(second, secondLength);
        for (size_t i = 0; i < count; ++i)
        {
            checkWithin(data, length, fields[i].name, fields[i].nameLength, "a header name lies outside the text");
            checkWithin(data, length, fields[i].value, fields[i].valueLength, "a header value lies outside the text");
            std::string line = fields[i].name != nullptr ? std::string(fields[i].name, fields[i].nameLength) : "~";
            line += ':';
            if (fields[i].value != nullptr)
                line.append(fields[i].value, fields[i].valueLength);
            head.headers.push_back(line);
        }
    }
    return head;
}

void fuzzHead(int parser, const std::vector<char>& text, size_t capacity, uint32_t seed)
{
    const Head whole = parseHead(parser, text, text.size(), capacity, 0);

    // As a reader sees it: the text grows read by read, and each parse is
    // told how long the text was at the previous one.
    FuzzSupport::ReadSizes sizes(seed);
    size_t length = 0;
    size_t lastLength = 0;
    while (length < text.size())
    {
        const size_t want = sizes.next();
        length = want < text.size() - length ? length + want : text.size();
        const Head partial = parseHead(parser, text, length, capacity, lastLength);
        if (partial.rc == kHttpParseIncomplete)
        {
            lastLength = length;
            continue;
        }
        if (partial.rc == kHttpParseMalformed)
        {
            // Bad bytes may be seen before the parser would otherwise look at
            // them; they never belong to a good head.
            check(whole.rc < 0, "a head found malformed as it arrived is good in the whole text");
            return;
        }
        check(partial == parseHead(parser, text, length, capacity, 0), "the previous length changed the head");
        check(partial == whole, "a head read as it arrived differs from the whole text's");
        return;
    }
    check(whole.rc <= 0, "a head complete in the whole text never completed as it arrived");
}

struct Chunked
{
    long rc = kHttpParseIncomplete;
    std::string decoded;
    size_t trailing = 0; // undecoded bytes after the body, in the whole input
};

void fuzzChunked(const std::vector<char>& text, bool consumeTrailer, uint32_t seed)
{
    Chunked whole;
    {
        ChunkedDecoder decoder;
        decoder.consumeTrailer = consumeTrailer;
        std::vector<char> buffer(text);
        size_t length = buffer.size();
        whole.rc = decodeChunkedBody(&decoder, buffer.data(), &length);
        check(whole.rc >= kHttpParseIncomplete, "the chunked decoder answered outside its range");
        if (whole.rc != kHttpParseMalformed)
        {
            check(length <= text.size(), "more bytes decoded than given");
            whole.decoded.assign(buffer.data(), length);
        }
        if (whole.rc >= 0)
        {
            check(length + static_cast<size_t>(whole.rc) <= text.size(), "the body ends past the input");
            whole.trailing = static_cast<size_t>(whole.rc);
        }
    }

    Chunked pieces;
    {
        ChunkedDecoder decoder;
        decoder.consumeTrailer = consumeTrailer;
        FuzzSupport::ReadSizes sizes(seed);
        size_t offset = 0;
        while (offset < text.size())
        {
            const size_t want = sizes.next();
            const size_t count = want < text.size() - offset ? want : text.size() - offset;
            std::vector<char> buffer(text.begin() + static_cast<long>(offset),
                                     text.begin() + static_cast<long>(offset + count));
            size_t length = count;
            const long rc = decodeChunkedBody(&decoder, buffer.data(), &length);
            offset += count;
            if (rc == kHttpParseMalformed)
            {
                pieces.rc = rc;
                break;
            }
            check(length <= count, "more bytes decoded than given");
            pieces.decoded.append(buffer.data(), length);
            if (rc >= 0)
            {
                pieces.rc = 0;
                pieces.trailing = static_cast<size_t>(rc) + (text.size() - offset);
                break;
            }
        }
    }

    if (whole.rc == kHttpParseMalformed || pieces.rc == kHttpParseMalformed)
    {
        check(whole.rc == pieces.rc, "read sizes changed whether a chunked body is malformed");
        return;
    }
    check((whole.rc >= 0) == (pieces.rc >= 0), "read sizes changed whether a chunked body ended");
    check(whole.decoded == pieces.decoded, "read sizes changed the decoded body");
    check(whole.trailing == pieces.trailing, "read sizes changed where a chunked body ended");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::InputReader input(data, size);
    const uint8_t parser = input.byte() % 6;
    const size_t capacity = input.byte() % (kMaxHeaders + 1);
    uint32_t seed = 0;
    for (int i = 0; i < 4; ++i)
        seed = (seed << 8) | input.byte();
    const std::string rest = input.rest();
    const std::vector<char> text(rest.begin(), rest.end());

    switch (parser)
    {
    case 0:
    case 1:
    case 2:
        fuzzHead(parser, text, capacity, seed);
        break;
    case 3:
        fuzzChunked(text, (capacity & 1) != 0, seed);
        break;
    case 4:
    {
        const Utils::HttpRequest request = Utils::parseHttpRequest(rest);
        std::string error;
        (void)Utils::checkWebSocketUpgradeRequest(request, error);
        break;
    }
    default:
    {
        const Utils::HttpResponse response = Utils::parseHttpResponseText(rest);
        std::string error;
        (void)Utils::checkWebSocketUpgradeResponse(response, "dGhlIHNhbXBsZSBub25jZQ==", error);
        break;
    }
    }
    return 0;
}
