/*
 * Runs the HTTP parsing functions over tables of inputs: response and request heads, header
 * blocks, chunked bodies, URLs, paths and queries. The head parsers return the number of bytes
 * consumed, -1 for malformed text and -2 for text that is still incomplete. Their results are
 * pointer and length pairs, which piece turns into strings for comparison. The chunk decoder, by
 * contrast, rewrites its buffer and reports what is left over after the body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/HttpParser.h"

namespace
{

// Maps a null pointer to a visible marker, so a missing name differs from an empty one. The
// response table relies on this for a folded header line, whose name is null and whose value is
// the continuation.
std::string piece(const char* p, size_t n)
{
    return p == nullptr ? std::string("<null>") : std::string(p, n);
}

} // namespace

TEST(HttpParsing, ResponseHeadsAsTable)
{
    struct Case
    {
        std::string text;
        int result; // > 0: expect the whole text consumed
        int minor;
        int status;
        const char* reason;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1, 1, 200, "OK", {{"Content-Length", "5"}}},
        {"HTTP/1.0 204 No Content\n\n", 1, 0, 204, "No Content", {}},
        {"HTTP/1.1 200  Spaced\r\nA: a  \r\n b\r\n\r\n", 1, 1, 200, "Spaced", {{"A", "a"}, {"<null>", "b"}}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", -2, 1, 200, "", {}},
        {"HTTP/2.0 200 OK\r\n\r\n", -1, -1, 0, "", {}},
        {"HTTP/1.1 20", -2, 1, 0, "", {}},
        {"HTTP/1.1 2x0 OK\r\n\r\n", -1, 1, 2, "", {}}, // digits are stored as they are read
        {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", -1, 1, 200, "", {}},
        {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", -1, 1, 200, "", {}},
        {"HTTP/1.1 200 OK\rX\r\n\r\n", -1, 1, 200, "", {}},
        {"HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", -1, 1, 200, "", {}},
        {"HTTP/1.1 200OK\r\n\r\n", -1, 1, 200, "", {}},
    };
    for (const Case& c : cases)
    {
        HttpHeaderField headers[8];
        // Capacity on the way in, number of headers found on the way out, so it is set afresh for
        // each case.
        size_t count = 8;
        int minor, status;
        const char* reason;
        size_t reasonLength;
        int rc = parseHttpResponse(c.text.data(), c.text.size(), &minor, &status, &reason, &reasonLength, headers,
                                   &count, 0);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result > 0 ? static_cast<int>(c.text.size()) : c.result, rc);
        // Version and status are compared for failed cases too, since the parser leaves there what
        // it had read before stopping: a head cut off after its first header still gives 1 and
        // 200.
        EXPECT_EQ(c.minor, minor);
        EXPECT_EQ(c.status, status);
        if (rc > 0)
        {
            EXPECT_EQ(c.reason, piece(reason, reasonLength));
            ASSERT_EQ(c.headers.size(), count);
            for (size_t i = 0; i < count; ++i)
            {
                EXPECT_EQ(c.headers[i].first, piece(headers[i].name, headers[i].nameLength));
                EXPECT_EQ(c.headers[i].second, piece(headers[i].value, headers[i].valueLength));
            }
        }
    }
}

TEST(HttpParsing, HeaderBlockLimitAndIncrementalCompletion)
{
    std::string block;
    // Lines H0 to H64 make 65 headers, one more than the array holds. The parser must refuse the
    // block and leave count at the 64 entries it filled.
    for (int i = 0; i < 65; ++i)
        block += "H" + std::to_string(i) + ": v\r\n";
    block += "\r\n";
    HttpHeaderField headers[64];
    size_t count = 64;
    EXPECT_EQ(-1, parseHttpHeaders(block.data(), block.size(), headers, &count, 0));
    EXPECT_EQ(64u, count);

    // With lastLength the parser first looks for the end of the head.
    std::string head = "Host: a\r\n\r\n";
    count = 64;
    // The first 9 bytes are "Host: a" and one line end, so the blank line that closes the head is
    // still to come.
    EXPECT_EQ(-2, parseHttpHeaders(head.data(), 9, headers, &count, 5));
    count = 64;
    // Here lastLength is the 9 bytes seen by the previous call. The two new bytes complete the
    // head, and the result is its full 11 bytes, not just the new ones.
    EXPECT_EQ(static_cast<int>(head.size()), parseHttpHeaders(head.data(), head.size(), headers, &count, 9));
    EXPECT_EQ(1u, count);

    // A block without header lines ends at its first line end, however the
    // bytes arrive.
    const std::string empty = "\r\n: more";
    // The second call is made both as a fresh parse and as a continuation after the single "\r"
    // already seen; both must agree.
    for (size_t lastLength : {0, 1})
    {
        SCOPED_TRACE(lastLength);
        count = 64;
        EXPECT_EQ(-2, parseHttpHeaders(empty.data(), 1, headers, &count, 0));
        count = 64;
        EXPECT_EQ(2, parseHttpHeaders(empty.data(), 2, headers, &count, lastLength));
        count = 64;
        // Returns 2 and leaves ": more" alone. Read as a header line, that text would have an
        // empty name and be refused.
        EXPECT_EQ(2, parseHttpHeaders(empty.data(), empty.size(), headers, &count, lastLength));
        EXPECT_EQ(0u, count);
    }
}

TEST(HttpParsing, RequestHeads)
{
    struct Case
    {
        std::string text;
        int result;
        const char* method;
        const char* path;
        int minor;
    } cases[] = {
        {"GET /x?y HTTP/1.1\r\nHost: h\r\n\r\n", 1, "GET", "/x?y", 1},
        {"\r\nNOTIFY * HTTP/1.1\n\n", 1, "NOTIFY", "*", 1},
        {"GET  /a  HTTP/1.0\r\n\r\n", 1, "GET", "/a", 0},
        {"GET /a HTTP/1.1", -2, nullptr, nullptr, -1},
        {"GET /a HTTP/2.0\r\n\r\n", -1, nullptr, nullptr, -1},
        {"G\x01T /a HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, -1},
        {"GET /a HTTP/1.1x\r\n\r\n", -1, nullptr, nullptr, -1},
    };
    for (const Case& c : cases)
    {
        HttpHeaderField headers[4];
        size_t count = 4;
        const char *method, *path;
        size_t methodLength, pathLength;
        int minor;
        int rc = parseHttpRequestHead(c.text.data(), c.text.size(), &method, &methodLength, &path, &pathLength, &minor,
                                      headers, &count, 0);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result > 0 ? static_cast<int>(c.text.size()) : c.result, rc);
        // Outputs are compared just for complete heads; the null and -1 entries in the failing
        // rows are placeholders that nothing checks.
        if (rc > 0)
        {
            EXPECT_EQ(c.method, piece(method, methodLength));
            EXPECT_EQ(c.path, piece(path, pathLength));
            EXPECT_EQ(c.minor, minor);
        }
    }
}

TEST(HttpParsing, ChunkedBodiesDecodeInPlace)
{
    struct Case
    {
        std::string input;
        // When true, the decoder reads on through trailer lines to the blank line, as the row with
        // "X-T: 1" shows. When false, the body ends right after the line of the zero-sized chunk.
        bool consumeTrailer;
        // 0 means the body ended with the input, a positive value counts the bytes after it, -2
        // asks for more input and -1 marks bad framing.
        long result;
        std::string decoded;
    } cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n", false, 0, "hello world"},
        {"5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\nrest", true, 4, "hello"},
        {"A\r\n0123456789\r\n0\r\n\r\n", true, 0, "0123456789"},
        {"5\r\nhel", false, -2, "hel"},
        {"z\r\n", false, -1, ""},
        {"3\r\nabcX\n", false, -1, ""},
        {"11111111111111111\r\n", false, -1, ""},
    };
    for (const Case& c : cases)
    {
        ChunkedDecoder decoder;
        decoder.consumeTrailer = c.consumeTrailer;
        std::string buffer = c.input;
        size_t length = buffer.size();
        // length goes in as the raw size and comes back as the decoded size. Decoded bytes are
        // moved to the front of the buffer over the chunk framing.
        long rc = decodeChunkedBody(&decoder, &buffer[0], &length);
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.result, rc);
        // An incomplete body still delivers what has arrived: "5\r\nhel" gives -2 together with
        // "hel".
        if (rc != -1)
        {
            EXPECT_EQ(c.decoded, buffer.substr(0, length));
        }
        if (rc > 0)
        {
            // Leftover bytes are moved to directly behind the decoded ones. For "hello" followed
            // by "rest", length is 5 and rc is 4, so the rest starts at offset 5.
            EXPECT_EQ(c.input.substr(c.input.size() - rc), buffer.substr(length, rc));
        }
    }

    // Split anywhere, the decoder keeps its state between calls.
    std::string whole = "4\r\nabcd\r\n2\r\nef\r\n0\r\n";
    ChunkedDecoder decoder;
    std::string out;
    for (char ch : whole)
    {
        std::string one(1, ch);
        size_t length = 1;
        // Each call sees one byte. A framing byte comes back with length 0 and adds nothing to
        // out, a payload byte with length 1.
        decodeChunkedBody(&decoder, &one[0], &length);
        out += one.substr(0, length);
    }
    EXPECT_EQ("abcdef", out);
}

TEST(HttpParsing, UrlsAsTable)
{
    struct Case
    {
        const char* url;
        int result;
        const char* scheme = nullptr;
        const char* user = nullptr;
        const char* password = nullptr;
        const char* host = nullptr;
        int port = 0;
        const char* path = nullptr;
        const char* query = nullptr;
        const char* fragment = nullptr;
    } cases[] = {
        {"http://h.example:8080/a/b?x=1#frag", 0, "http", nullptr, nullptr, "h.example", 8080, "a/b", "x=1", "frag"},
        {"https://h", 0, "https", nullptr, nullptr, "h", 0, nullptr, nullptr, nullptr},
        {"https://u:p@h:443/", 0, "https", "u", "p", "h", 443, "", nullptr, nullptr},
        {"https://u@h/", -1},
        {"https://@h/", -1},
        {"/only/path?q", 0, nullptr, nullptr, nullptr, nullptr, 0, "only/path", "q", nullptr},
        {"http://h:1234567", 0, "http", nullptr, nullptr, "h", 0, nullptr, nullptr, nullptr},
        {"http://h:99999/p", 0, "http", nullptr, nullptr, "h", 0, "p", nullptr, nullptr},
        {"http://h:0/p", 0, "http", nullptr, nullptr, "h", 0, "p", nullptr, nullptr},
        {"http://h:8a/p", 0, "http", nullptr, nullptr, "h", 0, "p", nullptr, nullptr},
        {"http://h:65535", 0, "http", nullptr, nullptr, "h", 65535, nullptr, nullptr, nullptr},
        {"http://h:/p", -1},
        {"http://[::1]:80/", 0, "http", nullptr, nullptr, "[", 0, "", nullptr, nullptr},
        {"h.example/p", -1},
        {"://h", -1},
        {"http:h", -1},
        {"http://", -1},
    };
    // Building a std::string from null is undefined, and the marker keeps an absent part distinct
    // from an empty one.
    auto text = [](const char* p) { return std::string(p == nullptr ? "<null>" : p); };
    for (const Case& c : cases)
    {
        // The parser is given a mutable copy, because the table holds string literals, which must
        // not be written to.
        std::string copy = c.url;
        ParsedUrl url;
        int rc = parseUrl(&url, &copy[0]);
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.result, rc);
        if (rc != 0)
            continue;
        EXPECT_EQ(text(c.scheme), text(url.scheme));
        EXPECT_EQ(text(c.user), text(url.userName));
        EXPECT_EQ(text(c.password), text(url.password));
        EXPECT_EQ(text(c.host), text(url.host));
        EXPECT_EQ(c.port, url.port);
        EXPECT_EQ(text(c.path), text(url.path));
        EXPECT_EQ(text(c.query), text(url.query));
        EXPECT_EQ(text(c.fragment), text(url.fragment));
    }
    EXPECT_EQ(-1, parseUrl(nullptr, nullptr));
}

TEST(HttpParsing, PathAndQuerySplitting)
{
    char path[] = "a//b/c/";
    char* parts[2];
    // The doubled slash yields no empty part, and splitting stops at the limit of 2, so "c" is not
    // reported.
    EXPECT_EQ(2, splitUrlPath(path, parts, 2));
    EXPECT_STREQ("a", parts[0]);
    EXPECT_STREQ("b", parts[1]);

    char query[] = "x=1&flag&y=";
    UrlQueryPair pairs[4];
    ASSERT_EQ(3, parseUrlQuery(query, '&', pairs, 4));
    EXPECT_STREQ("x", pairs[0].key);
    EXPECT_STREQ("1", pairs[0].value);
    EXPECT_STREQ("flag", pairs[1].key);
    // A key without "=" has a null value, while "y=" has an empty one, so callers must check for
    // null before using a value.
    EXPECT_EQ(nullptr, pairs[1].value);
    EXPECT_STREQ("", pairs[2].value);
    char empty[] = "";
    // An empty query is reported as -1, not as zero pairs.
    EXPECT_EQ(-1, parseUrlQuery(empty, '&', pairs, 4));
}
