/*
 * Turns bytes into text and back (hexadecimal, Base64, UUIDs) and adds a checksum, byte inversion
 * and random filling. Decoding rests on small lookups that answer -1 for a foreign character. Hex
 * text is checked whole by isHexString before hexToBytes writes a byte, and parseUuid runs each
 * group of digits through hexToBytes. makeUuid goes the whole way round: text from the kernel,
 * parsed to bytes, then written again in the one form uuidToText produces. The only data shared
 * between calls are constant tables.
 */
#include "shared/Utils.h"

#include <cstring>

#include "shared/CryptoBasics.h"

namespace Utils
{

namespace
{

const char kUpperHexDigits[] = "0123456789ABCDEF";
const char kLowerHexDigits[] = "0123456789abcdef";
// A character's position is its 6-bit value, so base64Value has to stay the exact inverse of this
// order.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes read from the kernel's UUID source; its line is 37 bytes.
constexpr size_t kKernelUuidReadLimit = 64;

// Gives 0 to 15, or -1 for anything else, so callers must test for a negative result before
// shifting or combining it.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return. Spelled out so
// that the locale has no say.
bool isSpaceC(char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

} // namespace

// ---- Hexadecimal ----

std::string bytesToHex(const void* bytes, size_t length)
{
    return bytesToHex(bytes, length, 0);
}

std::string bytesToHex(const void* bytes, size_t length, char separator)
{
    std::string text;
    if (bytes == nullptr)
        return text;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Two digits and at most one separator per byte, so the text never has to grow in the loop.
    text.reserve(length * 3);
    for (size_t i = 0; i < length; ++i)
    {
        if (i != 0 && separator != 0)
            text += separator;
        text += kUpperHexDigits[p[i] >> 4];
        text += kUpperHexDigits[p[i] & 0x0F];
    }
    return text;
}

// Each round needs a full pair, and the length is tested before the pair is read. "0A:FF" passes:
// pair, colon, pair, end. "0A:" fails because a colon promises another pair, and "0AF" fails on
// its odd digit.
bool isHexString(const char* text, size_t length)
{
    if (text == nullptr || length == 0 || text[0] == '\0')
        return false;
    size_t pos = 0;
    for (;;)
    {
        if (pos + 2 > length || hexValue(text[pos]) < 0 || hexValue(text[pos + 1]) < 0)
            return false;
        pos += 2;
        if (pos == length)
            return true;
        if (text[pos] == ':')
            ++pos;
    }
}

size_t hexToBytes(const char* text, uint8_t* out)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    return hexToBytes(text, strlen(text), out);
}

size_t hexToBytes(const char* text, size_t length, uint8_t* out)
{
    // Checking the whole text first means that a refusal writes nothing, and that the loop below
    // can read pairs without testing bounds or digits again.
    if (out == nullptr || !isHexString(text, length))
        return 0;
    size_t written = 0;
    for (size_t pos = 0; pos < length;)
    {
        if (text[pos] == ':')
        {
            ++pos;
            continue;
        }
        out[written++] = static_cast<uint8_t>((hexValue(text[pos]) << 4) | hexValue(text[pos + 1]));
        pos += 2;
    }
    return written;
}

// ---- Base64 ----

std::string base64Encode(const void* bytes, size_t length)
{
    std::string text;
    if (bytes == nullptr)
        return text;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    text.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3)
    {
        // The last group may hold one or two bytes; the missing ones count as zero bits and their
        // characters become '='. The single byte 0x4D makes the group 0x4D0000, whose first two
        // values are 19 and 16, giving "TQ==".
        const size_t n = length - i < 3 ? length - i : 3;
        const uint32_t group = (static_cast<uint32_t>(p[i]) << 16) |
                               (n > 1 ? static_cast<uint32_t>(p[i + 1]) << 8 : 0) | (n > 2 ? p[i + 2] : 0);
        text += kBase64Alphabet[(group >> 18) & 0x3F];
        text += kBase64Alphabet[(group >> 12) & 0x3F];
        text += n > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        text += n > 2 ? kBase64Alphabet[group & 0x3F] : '=';
    }
    return text;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out)
{
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
    {
        if (!isSpaceC(c))
            compact += c;
    }
    out.clear();
    if (compact.empty())
        return true;
    // Padding is required: text whose length without white space is no multiple of 4 is refused
    // before anything is decoded.
    if (compact.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < compact.size(); i += 4)
    {
        // Padding is accepted in the final group alone. Elsewhere '=' reaches base64Value, which
        // answers -1, and the decoding fails.
        const bool last = i + 4 == compact.size();
        const int a = base64Value(compact[i]);
        const int b = base64Value(compact[i + 1]);
        if (a < 0 || b < 0)
            return false;
        const char c3 = compact[i + 2];
        const char c4 = compact[i + 3];
        if (last && c3 == '=' && c4 == '=')
        {
            // Two characters carry 12 bits and one byte takes 8 of them; the low four bits of b
            // are dropped.
            out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
            continue;
        }
        const int c = base64Value(c3);
        if (c < 0)
            return false;
        if (last && c4 == '=')
        {
            // Three characters carry 18 bits, enough for two bytes: "TWE=" has the values 19, 22
            // and 4 and gives 0x4D, 0x61.
            out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
            out.push_back(static_cast<uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
            continue;
        }
        const int d = base64Value(c4);
        if (d < 0)
            return false;
        out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
        out.push_back(static_cast<uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
        out.push_back(static_cast<uint8_t>(((c & 0x03) << 6) | d));
    }
    return true;
}

bool base64DecodeToText(const std::string& text, std::string& out)
{
    // Decoding into a local vector keeps the bytes of a half-decoded text away from the caller,
    // who gets an empty string on failure.
    std::vector<uint8_t> bytes;
    if (!base64Decode(text, bytes))
    {
        out.clear();
        return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// ---- Checksums, bytes, identifiers ----

uint16_t crc16(const void* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // A null pointer is treated as no data, so the result is then the start value 0xFFFF.
    for (size_t i = 0; p != nullptr && i < length; ++i)
    {
        // The byte enters at the top because bits are taken highest first. With a first byte of
        // 0x00 the first step turns 0xFFFF into 0xFFFE ^ 0x1021 = 0xEFDF.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

void invertBytes(void* buffer, size_t length)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; p != nullptr && i < length; ++i)
        p[i] = static_cast<uint8_t>(~p[i]);
}

void fillRandomBytes(void* buffer, size_t length)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // The remainder keeps 255 out of the results: a draw of 254 stays 254, while 255 becomes 0.
    for (size_t i = 0; p != nullptr && i < length; ++i)
        p[i] = static_cast<uint8_t>(Crypto::randomUint16() % 255);
}

bool parseUuid(const char* text, uint8_t* out)
{
    if (out == nullptr)
        return false;
    struct Group
    {
        size_t offset;
        size_t digits;
        size_t firstByte;
    };
    // Offsets count from the first digit of the bare form. {9, 4, 4} reads the characters 9 to 12
    // into bytes 4 and 5.
    static const Group kGroups[] = {{0, 8, 0}, {9, 4, 4}, {14, 4, 6}, {19, 4, 8}, {24, 12, 10}};

    const size_t length = text != nullptr ? strlen(text) : 0;
    bool ok = length == 36 || length == 38;
    const char* bare = text;
    // An opening brace needs its partner at index 37. Stepping over it lets the same group offsets
    // serve both forms.
    if (ok && text[0] == '{')
    {
        ok = length == 38 && text[37] == '}';
        ++bare;
    }
    uint8_t bytes[kUuidSize] = {};
    for (size_t g = 0; ok && g < sizeof(kGroups) / sizeof(kGroups[0]); ++g)
    {
        const Group& group = kGroups[g];
        // Comparing the byte count also refuses colons, which hexToBytes would accept: "ab:cd:ef"
        // fills eight characters but yields three bytes instead of four.
        ok = hexToBytes(bare + group.offset, group.digits, bytes + group.firstByte) == group.digits / 2;
    }
    if (!ok)
        memset(bytes, 0, sizeof(bytes));
    memcpy(out, bytes, kUuidSize);
    return ok;
}

bool parseUuid(const std::string& text, uint8_t* out)
{
    return parseUuid(text.c_str(), out);
}

bool uuidToText(const uint8_t* uuid, std::string& out)
{
    out.clear();
    out.reserve(kUuidTextLength);
    out += '{';
    for (size_t i = 0; i < kUuidSize; ++i)
    {
        // Dashes go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits. A null uuid is
        // written as all zeros.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        const uint8_t b = uuid != nullptr ? uuid[i] : 0;
        out += kLowerHexDigits[b >> 4];
        out += kLowerHexDigits[b & 0x0F];
    }
    out += '}';
    return true;
}

std::string uuidToText(const uint8_t* uuid)
{
    std::string text;
    uuidToText(uuid, text);
    return text;
}

std::string makeUuid()
{
    uint8_t bytes[kUuidSize] = {};
    FILE* f = fopen("/proc/sys/kernel/random/uuid", "r");
    if (f != nullptr)
    {
        char line[kKernelUuidReadLimit + 1] = {};
        const size_t n = fread(line, 1, kKernelUuidReadLimit, f);
        fclose(f);
        line[n] = '\0';
        // The line end must go, since parseUuid accepts exact lengths only: 37 bytes become 36
        // characters.
        line[strcspn(line, "\r\n")] = '\0';
        if (n > 0 && parseUuid(line, bytes))
            return uuidToText(bytes);
    }
    // Reached when the kernel's source cannot be opened or its text does not parse. All 16 bytes
    // are random here, with no version or variant bits set.
    fillRandomBytes(bytes, sizeof(bytes));
    return uuidToText(bytes);
}

bool isNullUuid(const uint8_t* uuid)
{
    static const uint8_t kZero[kUuidSize] = {};
    // A null pointer is not a null UUID and answers false.
    return uuid != nullptr && memcmp(uuid, kZero, kUuidSize) == 0;
}

int compareUuid(const uint8_t* first, const uint8_t* second)
{
    // Both pointers must lead to 16 readable bytes. Only the sign of the result has a meaning.
    return memcmp(first, second, kUuidSize);
}

std::string uuidBytesAsString(const uint8_t* uuid)
{
    // The string holds 16 raw bytes that may include zeros, so use its size and never treat it as
    // C text.
    return std::string(reinterpret_cast<const char*>(uuid), kUuidSize);
}

} // namespace Utils
