#pragma once

#include <cstddef>
#include <cstdint>

// Allocation-free parsers for HTTP/1.x message heads and URLs. The HTTP
// parsers report every piece as a pointer into the caller's text with a
// length; the URL parsers cut the caller's text in place with zero bytes.
//
// The three head parsers answer the number of bytes of the head consumed
// (start line and header block including its empty line), -1 for a
// malformed head, or -2 when the text ends before the head is complete (read
// more and call again with the longer text).

struct HttpHeaderField
{
    const char* name = nullptr; // null for a continuation line
    size_t nameLength = 0;
    const char* value = nullptr;
    size_t valueLength = 0;
};

struct ParsedUrl
{
    char* scheme = nullptr;
    char* userName = nullptr;
    char* password = nullptr;
    char* host = nullptr;
    int port = 0;             // 0 when absent or invalid
    char* path = nullptr;     // without its leading "/"
    char* query = nullptr;    // without its "?"
    char* fragment = nullptr; // without its "#"
};

struct ChunkedDecoder
{
    size_t bytesLeftInChunk = 0;
    bool consumeTrailer = false;
    uint8_t hexCount = 0;
    uint8_t state = 0;
};

constexpr int kHttpParseMalformed = -1;
constexpr int kHttpParseIncomplete = -2;

// On entry *headerCount holds the capacity of headers; on return the number
// of header lines filled.
int parseHttpResponse(const char* text, size_t length, int* minorVersion, int* status, const char** reason,
                      size_t* reasonLength, HttpHeaderField* headers, size_t* headerCount, size_t lastLength);
int parseHttpHeaders(const char* text, size_t length, HttpHeaderField* headers, size_t* headerCount, size_t lastLength);
int parseHttpRequestHead(const char* text, size_t length, const char** method, size_t* methodLength, const char** path,
                         size_t* pathLength, int* minorVersion, HttpHeaderField* headers, size_t* headerCount,
                         size_t lastLength);

// Decodes chunked transfer coding in place: on return *length holds the
// decoded bytes at the start of data. Answers -1 malformed, -2 more input
// needed, else the number of undecoded bytes after the end of the body.
long decodeChunkedBody(ChunkedDecoder* decoder, char* data, size_t* length);
bool isChunkedDecoderInData(const ChunkedDecoder* decoder);

// 0 on success, -1 on failure; url is cut in place.
int parseUrl(ParsedUrl* out, char* url);
int splitUrlPath(char* path, char** parts, int maximum);

struct UrlQueryPair
{
    char* key = nullptr;
    char* value = nullptr; // null without "="
};
int parseUrlQuery(char* query, char delimiter, UrlQueryPair* pairs, int maximum);
