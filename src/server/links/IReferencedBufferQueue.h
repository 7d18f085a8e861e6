#pragma once

class ReferencedBuffer;

// Where a complete frame is handed for transmission.
class IReferencedBufferQueue
{
  public:
    virtual ~IReferencedBufferQueue() = default;
    // Transmits the frame; the caller keeps its reference. Converts the
    // header to network order in place unless the buffer carries
    // kBufferFlagHeaderInNetworkOrder, so an unmarked buffer goes to one
    // queue only.
    virtual void enqueue(ReferencedBuffer* frame) = 0;
    virtual bool isAvailable() = 0;
};
