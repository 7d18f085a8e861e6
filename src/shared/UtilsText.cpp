/*
 * Reads and sets environment variables, parses decimal numbers, and splits, trims, escapes and
 * masks text. The parsers report success apart from the value, and the variants that return a
 * default are built on them, so both agree on what a number is. Expansion of environment
 * references works through replaceAll, and the comma list is splitText followed by trim. The
 * functions keep no state of their own between calls, but the environment is shared by the whole
 * process.
 */
#include "shared/Utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Utils
{

namespace
{

// Character classes are the C locale's whatever the process locale is.
bool isSpaceC(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

unsigned char lowerC(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Environment values are cut to this many bytes when expanded into a text.
constexpr size_t kMaxEnvironmentValueLength = 511;

const char kReferenceOpen[] = "$@{";

} // namespace

// ---- Environment ----

bool getEnvVar(const char* name, char* buffer, size_t size)
{
    if (name == nullptr)
        return false;
    const char* value = getenv(name);
    if (value == nullptr)
        return false;
    // With no room to write, the call only answers whether the variable exists.
    if (buffer == nullptr || size == 0)
        return true;
    size_t n = strlen(value);
    // One byte is kept for the terminator, so size 4 turns "abcdef" into "abc" and the call still
    // returns true.
    if (n > size - 1)
        n = size - 1;
    memcpy(buffer, value, n);
    buffer[n] = '\0';
    return true;
}

std::string getEnvVarOrDefault(const char* name, const char* defaultValue)
{
    const char* value = name != nullptr ? getenv(name) : nullptr;
    // A variable that is set but empty counts as set and does not give the default.
    if (value != nullptr)
        return value;
    return defaultValue != nullptr ? defaultValue : "";
}

bool getEnvBool(const char* name, bool defaultValue)
{
    const char* value = name != nullptr ? getenv(name) : nullptr;
    if (value == nullptr)
        return defaultValue;
    // Only the first character decides, so "yes", "True" and "1" give true, and an empty value
    // gives false instead of the default. Clearing bit 0x20 folds ASCII case, as in 'y' 0x79 to
    // 'Y' 0x59.
    const unsigned char first = static_cast<unsigned char>(value[0]);
    const unsigned char upper = first & ~0x20u;
    return upper == 'Y' || upper == 'T' || first == '1';
}

int getEnvInt(const char* name, int defaultValue)
{
    const char* value = name != nullptr ? getenv(name) : nullptr;
    int32_t parsed = 0;
    if (value != nullptr && parseInt(value, &parsed))
        return parsed;
    return defaultValue;
}

int setEnvVar(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr)
        return -1;
    return setenv(name, value, 1);
}

// ---- Numbers ----

bool parseInt(const char* text, int32_t* out)
{
    if (text == nullptr || out == nullptr)
        return false;
    char* end = nullptr;
    // strtol does not clear errno on success, so a leftover ERANGE would reject a good number.
    errno = 0;
    const long value = strtol(text, &end, 10);
    // No digits leave end at text, and trailing characters leave it before the terminator, so ""
    // and "5s" both fail. Leading white space and a sign are accepted.
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    // Where long has 64 bits, 2147483648 passes the ERANGE test and is stopped only here. The
    // output stays unwritten on failure.
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(value);
    return true;
}

bool parseUnsigned(const char* text, uint32_t* out)
{
    if (text == nullptr || out == nullptr)
        return false;
    // strtoul skips leading space itself, so the sign test must skip it first or " -1" would get
    // past it.
    while (isSpaceC(static_cast<unsigned char>(*text)))
        ++text;
    // strtoul would silently wrap a negative number.
    if (*text == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    if (value > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

int parseIntOrDefault(const char* text, int defaultValue)
{
    int32_t value = 0;
    return parseInt(text, &value) ? value : defaultValue;
}

unsigned parseUnsignedOrDefault(const char* text, unsigned defaultValue)
{
    uint32_t value = 0;
    return parseUnsigned(text, &value) ? value : defaultValue;
}

// ---- Text ----

std::string replaceAll(std::string text, const std::string& search, const std::string& replacement)
{
    // An empty search text is found at every position, so the loop below would not end.
    if (search.empty())
        return text;
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos)
    {
        text.replace(pos, search.size(), replacement);
        // Going on after the inserted text keeps it from being searched again; replacing "a" with
        // "aa" would otherwise never finish.
        pos += replacement.size();
    }
    return text;
}

// Each round takes the first reference and replaces every occurrence of it. The search restarts at
// the front, so references inside a value are expanded in later rounds, and the limit on rounds
// stops values that refer to themselves. An unset variable expands to nothing; an unclosed
// reference stays as it is.
std::string expandEnvironmentReferences(const char* text)
{
    if (text == nullptr)
        return std::string();
    std::string result(text);
    const size_t openLength = strlen(kReferenceOpen);
    for (int round = 0; round < kMaxEnvironmentExpansions; ++round)
    {
        const size_t start = result.find(kReferenceOpen);
        if (start == std::string::npos)
            break;
        const size_t close = result.find('}', start + openLength);
        if (close == std::string::npos)
            break;
        const std::string reference = result.substr(start, close + 1 - start);
        const std::string name = reference.substr(openLength, reference.size() - openLength - 1);
        const char* raw = getenv(name.c_str());
        std::string value = raw != nullptr ? raw : "";
        if (value.size() > kMaxEnvironmentValueLength)
            value.resize(kMaxEnvironmentValueLength);

        // Only a value longer than its reference makes the text grow, so the unsigned difference
        // cannot wrap. A 100 byte text with two 8 byte references and a 20 byte value would reach
        // 100 + 2 * 12 = 124 bytes. Past the limit the reference is left in place.
        if (value.size() > reference.size())
        {
            size_t occurrences = 0;
            for (size_t pos = result.find(reference); pos != std::string::npos;
                 pos = result.find(reference, pos + reference.size()))
                ++occurrences;
            if (result.size() + occurrences * (value.size() - reference.size()) > kMaxExpandedTextLength)
                break;
        }
        result = replaceAll(std::move(result), reference, value);
    }
    return result;
}

std::string loggable(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
        {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        else if (c == 0xC2 && next >= 0x80 && next <= 0x9F)
        {
            out += "\\u00";
            out += kHex[next >> 4];
            out += kHex[next & 0xF];
            ++i;
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string loggable(const char* text)
{
    return text != nullptr ? loggable(std::string(text)) : std::string();
}

std::string replaceUnsafeCharacters(const char* text)
{
    if (text == nullptr)
        return std::string();
    std::string result(text);
    for (char& c : result)
    {
        // Replacement is byte for byte, so the length stays the same and a two-byte UTF-8 letter
        // becomes two underscores.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E || c == ',' || c == '/' || c == ';' || c == '\\')
            c = '_';
    }
    return result;
}

std::string& trimRight(std::string& text, const char* characters)
{
    if (characters == nullptr)
        return text;
    const size_t last = text.find_last_not_of(characters);
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::string& trimLeft(std::string& text, const char* characters)
{
    if (characters == nullptr)
        return text;
    const size_t first = text.find_first_not_of(characters);
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

std::string& trim(std::string& text, const char* characters)
{
    return trimLeft(trimRight(text, characters), characters);
}

std::string lowerCase(std::string text)
{
    // std::tolower follows the process locale, unlike lowerC, and the cast is needed because it
    // does not accept negative char values.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void crlfToLf(std::string& text)
{
    text = replaceAll(std::move(text), "\r\n", "\n");
}

// Runs of delimiters count as one, so ",a,,b," gives "a" and "b" without empty pieces. With null
// or empty delimiters a non-empty text comes back as one piece. insertAtFront reverses the order.
std::vector<std::string> splitText(const std::string& text, const char* delimiters, bool insertAtFront)
{
    std::vector<std::string> pieces;
    const char* delims = delimiters != nullptr ? delimiters : "";
    size_t pos = text.find_first_not_of(delims);
    while (pos != std::string::npos)
    {
        const size_t end = text.find_first_of(delims, pos);
        std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (insertAtFront)
            pieces.insert(pieces.begin(), std::move(piece));
        else
            pieces.push_back(std::move(piece));
        pos = end == std::string::npos ? end : text.find_first_not_of(delims, end);
    }
    return pieces;
}

std::vector<std::string> splitCommaList(const char* text)
{
    std::vector<std::string> pieces;
    if (text == nullptr)
        return pieces;
    for (std::string piece : splitText(text, ",", false))
    {
        trim(piece, " ");
        if (!piece.empty())
            pieces.push_back(std::move(piece));
    }
    return pieces;
}

const char* findTextIgnoringCase(const char* text, const char* needle)
{
    if (text == nullptr || needle == nullptr)
        return nullptr;
    for (const char* start = text;; ++start)
    {
        size_t i = 0;
        while (needle[i] != '\0' &&
               lowerC(static_cast<unsigned char>(start[i])) == lowerC(static_cast<unsigned char>(needle[i])))
            ++i;
        if (needle[i] == '\0')
            return start;
        if (*start == '\0')
            return nullptr;
    }
}

// Takes the value after the first occurrence of the key: "Mode = fast;x" with key "mode" copies
// "fast" and returns 4. No terminator is written, so the caller must go by the returned length.
// found tells a missing key from one without a value, as both return 0.
size_t findKeyValue(const char* text, const char* key, char* value, size_t capacity, bool* found)
{
    const char* at = findTextIgnoringCase(text, key);
    if (found != nullptr)
        *found = at != nullptr;
    if (at == nullptr)
        return 0;
    const char* p = at + strlen(key);
    while (isSpaceC(static_cast<unsigned char>(*p)))
        ++p;
    if (*p != '=')
        return 0;
    ++p;
    while (isSpaceC(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0' || value == nullptr)
        return 0;

    size_t copied = 0;
    if (*p == '"' || *p == '\'')
    {
        const char quote = *p++;
        while (copied < capacity && p[copied] != '\0' && p[copied] != quote)
        {
            value[copied] = p[copied];
            ++copied;
        }
        return copied;
    }
    while (copied < capacity && p[copied] != '\0' && !isSpaceC(static_cast<unsigned char>(p[copied])) &&
           p[copied] != ';' && p[copied] != ',')
    {
        value[copied] = p[copied];
        ++copied;
    }
    return copied;
}

std::string durationText(uint64_t seconds)
{
    struct Unit
    {
        uint64_t seconds;
        const char* format;
    };
    // The order must stay from largest to smallest, as each unit divides what the one before left
    // over: 90061 gives "1 day, 1 hour, 1 minute, 1 second". Zero counts are left out, so 0
    // seconds gives an empty text.
    static const Unit kUnits[] = {
        {31536000, "%lu year%s"}, {604800, "%lu week%s"}, {86400, "%lu day%s"},
        {3600, "%lu hour%s"},     {60, "%lu minute%s"},   {1, "%lu second%s"},
    };
    std::string result;
    for (const Unit& unit : kUnits)
    {
        const uint64_t count = seconds / unit.seconds;
        seconds %= unit.seconds;
        if (count == 0)
            continue;
        char part[64];
        snprintf(part, sizeof(part), unit.format, static_cast<unsigned long>(count), count == 1 ? "" : "s");
        if (!result.empty())
            result += ", ";
        result += part;
    }
    return result;
}

std::string maskText(const std::string& text)
{
    const size_t n = text.size();
    std::string result(text);
    size_t keepFront = 0;
    size_t keepBack = 0;
    // Texts of 7, 12 and 16 bytes show 2, 4 and 4 + 4 bytes. keepBack is set only from 16 bytes
    // up, so n - keepBack cannot wrap.
    if (n < 8)
        keepFront = n < 2 ? n : 2;
    else if (n < 16)
        keepFront = 4;
    else
    {
        keepFront = 4;
        keepBack = 4;
    }
    for (size_t i = keepFront; i < n - keepBack; ++i)
        result[i] = '*';
    return result;
}

char* copyUtf8Prefix(char* destination, const char* source, size_t capacity, bool terminate)
{
    if (destination == nullptr || capacity == 0)
        return destination;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(source != nullptr ? source : "");
    size_t length = strlen(reinterpret_cast<const char*>(src));
    // Whole characters are dropped from the end until the rest is shorter than capacity, which
    // leaves room for the terminator. With capacity 4, "abé" has 4 bytes; its continuation byte
    // and then its lead byte go, leaving "ab".
    while (length > 0 && length >= capacity)
    {
        if ((src[length - 1] & 0xC0) == 0x80)
        {
            while (length > 0 && (src[length - 1] & 0xC0) == 0x80)
                --length;
            if (length > 0)
                --length;
        }
        else
            --length;
    }
    memcpy(destination, src, length);
    if (terminate)
        destination[length] = '\0';
    return destination;
}

bool haveCommonText(const std::vector<const char*>& first, const std::vector<const char*>& second)
{
    for (const char* a : first)
    {
        for (const char* b : second)
        {
            // Null entries match nothing, not even each other.
            if (a != nullptr && b != nullptr && strcmp(a, b) == 0)
                return true;
        }
    }
    return false;
}

std::string byteToBinaryText(uint8_t byte)
{
    std::string text(8, '0');
    for (int bit = 0; bit < 8; ++bit)
    {
        // The highest bit comes first, so 5 gives "00000101".
        if (byte & (0x80 >> bit))
            text[bit] = '1';
    }
    return text;
}

std::string bytesToBinaryText(const uint8_t* bytes, size_t length)
{
    std::string text;
    for (size_t i = 0; bytes != nullptr && i < length; ++i)
    {
        if (i != 0)
            text += ' ';
        text += byteToBinaryText(bytes[i]);
    }
    return text;
}

} // namespace Utils
