// The URL parsers: the in-place URL, path and query splitters, the URL
// fetcher's target preparation and the request it builds from it, and the
// network utilities' URL splitter.
//
// Input: the URL text. Every piece lies inside the text; the request line
// built from any URL is one line of three words.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/HttpParser.h"
#include "shared/UrlRetriever.h"
#include "shared/UtilsNet.h"

namespace
{

using FuzzSupport::check;

constexpr int kMaxParts = 8;

// A piece cut from text: null, or a zero-terminated text inside it.
void checkPiece(const std::vector<char>& text, const char* piece, const char* what)
{
    if (piece == nullptr)
        return;
    const char* begin = text.data();
    const char* end = begin + text.size();
    check(piece >= begin && piece < end, what);
    check(std::memchr(piece, '\0', static_cast<size_t>(end - piece)) != nullptr, what);
}

bool holdsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    std::vector<char> text(url.begin(), url.end());
    text.push_back('\0');
    ParsedUrl parsed;
    if (parseUrl(&parsed, text.data()) == 0)
    {
        checkPiece(text, parsed.scheme, "the scheme lies outside the URL");
        checkPiece(text, parsed.userName, "the user name lies outside the URL");
        checkPiece(text, parsed.password, "the password lies outside the URL");
        checkPiece(text, parsed.host, "the host lies outside the URL");
        checkPiece(text, parsed.path, "the path lies outside the URL");
        checkPiece(text, parsed.query, "the query lies outside the URL");
        checkPiece(text, parsed.fragment, "the fragment lies outside the URL");
        check(parsed.port >= 0 && parsed.port <= 65535, "a port outside 0..65535");

        if (parsed.path != nullptr)
        {
            char* parts[kMaxParts];
            const int count = splitUrlPath(parsed.path, parts, kMaxParts);
            check(count <= kMaxParts, "more path parts than room for them");
            for (int i = 0; i < count; ++i)
                checkPiece(text, parts[i], "a path part lies outside the URL");
        }
        if (parsed.query != nullptr)
        {
            UrlQueryPair pairs[kMaxParts];
            const int count = parseUrlQuery(parsed.query, '&', pairs, kMaxParts);
            check(count <= kMaxParts, "more query pairs than room for them");
            for (int i = 0; i < count; ++i)
            {
                checkPiece(text, pairs[i].key, "a query key lies outside the URL");
                checkPiece(text, pairs[i].value, "a query value lies outside the URL");
            }
        }
    }

    static UrlRetriever retriever;
    retriever.setHost("");
    retriever.setPort(0);
    retriever.setUrl(url.c_str());
    retriever.prepareTarget();
    // The host never reaches a request unless it resolved; the target always does.
    const std::string request = retriever.buildRequestText();
    const size_t lineEnd = request.find("\r\n");
    const std::string requestLine = request.substr(0, lineEnd);
    check(!holdsLineBreak(requestLine) && std::count(requestLine.begin(), requestLine.end(), ' ') == 2,
          "a URL broke the request line");

    std::string scheme, host, path;
    int port = 0;
    Utils::splitUrl(url, scheme, host, port, path);
    return 0;
}
