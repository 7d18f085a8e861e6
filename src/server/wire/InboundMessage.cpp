/*
 * Turns the payload of a received frame into a JSON body and reads typed members out of it. parse
 * has to succeed first; the getters then look a key up through findMember and convert what they
 * find. Integer getters are lenient and go through lowBits64, whereas strings and booleans must
 * have exactly their own type. Apart from getJson, a getter that returns false leaves its output
 * untouched, so a caller can preset a default.
 */
#include "server/wire/InboundMessage.h"

#include <cmath>

#include "discovery/JsonDepthLimit.h"
#include "server/wire/WireFrame.h"
#include "shared/ReferencedBuffer.h"

namespace ProtocolUtils
{

namespace
{

constexpr double kTwoTo64 = 18446744073709551616.0;

// The pointer leads into body and is good only while body is unchanged.
const nlohmann::json* findMember(const nlohmann::json& body, const char* key)
{
    if (!body.is_object() || key == nullptr)
        return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

} // namespace

bool lowBits64(const nlohmann::json& value, uint64_t& out)
{
    switch (value.type())
    {
    case nlohmann::json::value_t::boolean:
        out = value.get<bool>() ? 1 : 0;
        return true;
    case nlohmann::json::value_t::number_integer:
        // Negative values wrap modulo 2^64: -1 becomes 18446744073709551615.
        out = static_cast<uint64_t>(value.get<int64_t>());
        return true;
    case nlohmann::json::value_t::number_unsigned:
        out = value.get<uint64_t>();
        return true;
    case nlohmann::json::value_t::number_float:
    {
        const double v = value.get<double>();
        if (!std::isfinite(v))
        {
            out = 0;
            return true;
        }
        // fmod is exact, so this is the true low 64 bits of the truncated
        // value at any magnitude, with no out-of-range conversion.
        const double rest = std::fmod(std::trunc(v), kTwoTo64);
        // Converting a negative double to an unsigned type is undefined, so the magnitude is
        // converted and subtracted from zero: -1.5 truncates to -1 and gives 2^64 - 1.
        out = rest < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(-rest) : static_cast<uint64_t>(rest);
        return true;
    }
    default:
        return false;
    }
}

bool InboundMessage::parse()
{
    if (_frame == nullptr)
        return false;
    const SmartBuffer<unsigned char>& bytes = _frame->payload();
    if (bytes.size() < kFrameHeaderSize)
        return false;
    const FrameHeader header = readHostHeader(bytes.data());
    // The length comes from the far end, so it is checked against the bytes really present before
    // the text is read. An empty payload is no message.
    if (header.payloadLength == 0 || bytes.size() < kFrameHeaderSize + header.payloadLength)
        return false;
    const char* text = reinterpret_cast<const char*>(bytes.data() + kFrameHeaderSize);
    try
    {
        // The last argument turns parse exceptions off, so malformed text yields a discarded
        // value; the catch below is for other failures such as running out of memory.
        nlohmann::json parsed = nlohmann::json::parse(text, text + header.payloadLength, nullptr, false);
        // Parsing and destroying do not recurse, but copying a member and
        // dumping do, once per level: a deep body is refused here, before
        // any handler copies "capabilities" or "groupRestrictions".
        if (parsed.is_discarded() ||
            ConfigurationObjects::jsonNestingDepth(parsed, kMaxBodyNestingDepth) > kMaxBodyNestingDepth)
            return false;
        // Reached only when all checks passed, so a refused frame leaves the previous _body in
        // place. The body need not be an object; for an array, say, the getters return false.
        _body = std::move(parsed);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool InboundMessage::getString(const char* key, std::string& out) const
{
    const nlohmann::json* member = findMember(_body, key);
    if (member == nullptr || !member->is_string())
        return false;
    out = member->get<std::string>();
    return true;
}

bool InboundMessage::getUint16(const char* key, uint16_t& out) const
{
    const nlohmann::json* member = findMember(_body, key);
    uint64_t bits = 0;
    if (member == nullptr || !lowBits64(*member, bits))
        return false;
    // Keeps the low 16 bits and does not check the range: 65537 reads as 1 and -1 as 65535.
    out = static_cast<uint16_t>(bits);
    return true;
}

bool InboundMessage::getUint64(const char* key, uint64_t& out) const
{
    const nlohmann::json* member = findMember(_body, key);
    uint64_t bits = 0;
    if (member == nullptr || !lowBits64(*member, bits))
        return false;
    out = bits;
    return true;
}

bool InboundMessage::getBool(const char* key, bool& out) const
{
    const nlohmann::json* member = findMember(_body, key);
    if (member == nullptr || !member->is_boolean())
        return false;
    out = member->get<bool>();
    return true;
}

bool InboundMessage::getJson(const char* key, nlohmann::json& out) const
{
    if (!_body.is_object())
        return false;
    const nlohmann::json* member = findMember(_body, key);
    // A missing member is a success that yields null, so callers cannot tell it from an explicit
    // null.
    out = member == nullptr ? nlohmann::json() : *member;
    return true;
}

} // namespace ProtocolUtils
