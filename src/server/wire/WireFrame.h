#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// The frame every link carries: a 10-byte header (version, flags, opcode,
// request value, payload length; multi-byte fields big-endian on the wire)
// followed by the payload.
//
// Inside the server the three multi-byte header fields are held in host
// order. A link's send path converts them in place just before it transmits,
// unless kBufferFlagHeaderInNetworkOrder is set on the buffer; a frame sent to
// several links is therefore converted once by its sender and marked, and
// from then on its bytes never change.
namespace ProtocolUtils
{

constexpr uint8_t kProtocolVersion = 1;
constexpr size_t kFrameHeaderSize = 10;
// Largest payload a receiver accepts; every peer refuses a longer frame.
constexpr uint16_t kMaxFramePayload = 31744;
constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;
// A stream message (opcode 9) starts its payload with the 2-byte stream token.
constexpr size_t kStreamTokenSize = 2;

struct FrameHeader
{
    uint8_t version = 0;
    uint8_t flags = 0;
    uint16_t opcode = 0;
    uint32_t requestValue = 0;
    uint16_t payloadLength = 0;
};

// Reads and writes the header of frame (kFrameHeaderSize bytes) in host order.
FrameHeader readHostHeader(const unsigned char* frame);
void writeHostHeader(unsigned char* frame, const FrameHeader& header);

// Swaps the three multi-byte fields between host and network order in place;
// the operation is its own inverse.
void swapHeaderByteOrder(unsigned char* frame);

// The byte-order rule of the send path: converts the header of a buffer whose
// mark is clear. Leaves the mark as it was, so an unmarked buffer must go to
// one link only. False when the buffer is too short to hold a header.
bool prepareHeaderForWire(ReferencedBuffer& frame);

// For a frame sent to several links: converts the header once and sets the
// mark; a buffer already marked is left as it is.
bool markHeaderInNetworkOrder(ReferencedBuffer& frame);

} // namespace ProtocolUtils
