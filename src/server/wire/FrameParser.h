#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/SmartBuffer.h"

class BufferPool;
class ReferencedBuffer;

// Receives each complete frame of a FrameParser.
class IFrameSink
{
  public:
    virtual ~IFrameSink() = default;
    // Takes over the frame's reference (header in host order). False closes
    // the link: the parser hands out no further frame of that input.
    virtual bool onFrame(ReferencedBuffer* frame) = 0;
};

// Incremental parser of one link's received bytes into frames, each copied
// once into a pooled buffer with its header converted to host order.
//
// Owned by the one thread that reads the link at a time; not thread-safe.
class FrameParser
{
  public:
    // The assembly buffer, reserved when a frame first arrives split across
    // reads and grown only for larger frames. A link whose frames always
    // arrive whole never has one.
    static constexpr size_t kInitialAssemblyBytes = 2048;

    // logOwner starts the parser's log lines ("{%p} ...") so they name the link.
    FrameParser(BufferPool* pool, const void* logOwner);
    FrameParser(const FrameParser&) = delete;
    FrameParser& operator=(const FrameParser&) = delete;

    // Back to expecting a header; keeps the assembly storage.
    void reset();

    // Parses count bytes. False on a framing error (bad version, payload over
    // the limit: logged, lastError set, the rest of the input not consumed)
    // or when the sink refused a frame, in which case the bytes after that
    // frame are not consumed either. A frame the pool has no buffer for is
    // dropped and counted.
    bool feed(const void* bytes, size_t count, IFrameSink& sink);

    const std::string& lastError() const { return _lastError; }
    uint64_t droppedFrames() const { return _droppedFrames; }

  private:
    bool failHeader(const char* error);
    // Hands a complete frame to the sink; true when parsing may go on.
    bool deliver(const unsigned char* frame, size_t length, IFrameSink& sink);

    BufferPool* const _pool;
    const void* const _logOwner;
    bool _expectingHeader = true;
    size_t _bytesNeeded = 0;
    size_t _frameBytes = 0;
    SmartBuffer<unsigned char> _assembly;
    std::string _lastError;
    uint64_t _droppedFrames = 0;
};
