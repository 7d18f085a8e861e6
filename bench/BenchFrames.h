#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/wire/WireFrame.h"

// A stream message as the frame parser hands it to the server: header in
// host order, the stream token, then mediaBytes of media.
inline std::vector<unsigned char> hostStreamFrame(uint16_t token, size_t mediaBytes)
{
    std::vector<unsigned char> frame(ProtocolUtils::kFrameHeaderSize + 2 + mediaBytes, 0x5A);
    ProtocolUtils::FrameHeader header;
    header.version = ProtocolUtils::kProtocolVersion;
    header.opcode = 9;
    header.payloadLength = static_cast<uint16_t>(2 + mediaBytes);
    ProtocolUtils::writeHostHeader(frame.data(), header);
    frame[10] = static_cast<unsigned char>(token >> 8);
    frame[11] = static_cast<unsigned char>(token);
    return frame;
}
