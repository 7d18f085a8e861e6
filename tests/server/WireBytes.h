#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

// Frames as they appear on the wire (header in network byte order), built
// byte by byte so the tests do not depend on the codec they check.
namespace WireBytes
{

using Bytes = std::vector<uint8_t>;

// A declaredLength of -1 declares the payload's own length.
inline Bytes wireFrame(uint16_t opcode, uint32_t requestValue, const Bytes& payload, uint8_t version = 1,
                       uint8_t flags = 0, int declaredLength = -1)
{
    const uint16_t length =
        declaredLength < 0 ? static_cast<uint16_t>(payload.size()) : static_cast<uint16_t>(declaredLength);
    const uint8_t header[] = {version,
                              flags,
                              static_cast<uint8_t>(opcode >> 8),
                              static_cast<uint8_t>(opcode),
                              static_cast<uint8_t>(requestValue >> 24),
                              static_cast<uint8_t>(requestValue >> 16),
                              static_cast<uint8_t>(requestValue >> 8),
                              static_cast<uint8_t>(requestValue),
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
    Bytes frame(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + sizeof header);
    return frame;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace WireBytes
