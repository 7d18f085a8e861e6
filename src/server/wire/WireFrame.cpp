/*
 * Moves the 10-byte frame header between raw bytes and FrameHeader, and converts its multi-byte
 * fields between host and network order. A flag on the buffer records that the conversion was
 * done, so a shared frame is not swapped back by a second pass.
 */
#include "server/wire/WireFrame.h"

#include <arpa/inet.h>

#include <cstring>

#include "shared/ReferencedBuffer.h"

namespace ProtocolUtils
{

namespace
{

// Copied with memcpy because p need not be aligned for a wider integer; the bytes are taken in
// host order.
uint16_t load16(const unsigned char* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t load32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void store16(unsigned char* p, uint16_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

void store32(unsigned char* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

} // namespace

// The caller must provide at least 10 readable bytes. The payload length is returned as found, not
// compared with the buffer.
FrameHeader readHostHeader(const unsigned char* frame)
{
    FrameHeader header;
    header.version = frame[0];
    header.flags = frame[1];
    header.opcode = load16(frame + 2);
    header.requestValue = load32(frame + 4);
    header.payloadLength = load16(frame + 8);
    return header;
}

// Written field by field, since FrameHeader usually occupies 12 bytes through trailing padding and
// cannot be copied as a block.
void writeHostHeader(unsigned char* frame, const FrameHeader& header)
{
    frame[0] = header.version;
    frame[1] = header.flags;
    store16(frame + 2, header.opcode);
    store32(frame + 4, header.requestValue);
    store16(frame + 8, header.payloadLength);
}

// On a little-endian host opcode 9 changes from bytes 09 00 to 00 09.
void swapHeaderByteOrder(unsigned char* frame)
{
    // htons/htonl and ntohs/ntohl are the same swap (or the same no-op).
    store16(frame + 2, htons(load16(frame + 2)));
    store32(frame + 4, htonl(load32(frame + 4)));
    store16(frame + 8, htons(load16(frame + 8)));
}

bool prepareHeaderForWire(ReferencedBuffer& frame)
{
    if (frame.payload().size() < kFrameHeaderSize)
        return false;
    if ((frame.flags() & kBufferFlagHeaderInNetworkOrder) == 0)
        swapHeaderByteOrder(frame.payload().data());
    return true;
}

bool markHeaderInNetworkOrder(ReferencedBuffer& frame)
{
    if (frame.payload().size() < kFrameHeaderSize)
        return false;
    if ((frame.flags() & kBufferFlagHeaderInNetworkOrder) == 0)
    {
        swapHeaderByteOrder(frame.payload().data());
        // Set only after the swap, adding to the other flags; a later prepareHeaderForWire then
        // leaves the bytes alone.
        frame.setFlags(frame.flags() | kBufferFlagHeaderInNetworkOrder);
    }
    return true;
}

} // namespace ProtocolUtils
