#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // Asked after each frame by a parser that holds back while the sink is
    // saturated (see FrameParser::setHoldsWhenSaturated).
    virtual bool acceptsMoreFrames() const { return true; }
};

// Incremental parser of one link's received bytes into frames, each copied
// once into a pooled buffer with its header converted to host order.
//
// A parser set to hold back stops handing out frames once the sink says it
// is saturated: the bytes after that frame, and whatever is fed until
// resume(), wait unparsed in the parser, in order. The link's transport
// stops receiving meanwhile, which bounds them: one read of a TLS link, the
// stream credit of a QUIC link, the receive buffer of a libwebsockets link.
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

    // Back to expecting a header, with nothing held back; keeps the assembly
    // storage.
    void reset();

    // Set before the first feed; off by default.
    void setHoldsWhenSaturated(bool holds) { _holdsWhenSaturated = holds; }
    bool isHolding() const { return _holding; }
    // True while part of a frame, its header or its payload, has been fed
    // and the rest has not.
    bool isAssemblingFrame() const { return _frameBytes != 0; }

    // Parses count bytes. False on a framing error (bad version, payload over
    // the limit: logged, lastError set, the rest of the input not consumed)
    // or when the sink refused a frame, in which case the bytes after that
    // frame are not consumed either. A frame the pool has no buffer for is
    // dropped and counted. While holding, the bytes are only kept.
    bool feed(const void* bytes, size_t count, IFrameSink& sink);

    // Parses what was held back, until the sink is saturated again (the rest
    // stays held) or all of it is parsed (holding ends). False as for feed.
    bool resume(IFrameSink& sink);

    const std::string& lastError() const { return _lastError; }
    uint64_t droppedFrames() const { return _droppedFrames; }

  private:
    enum class Parsed
    {
        all,       // every byte consumed
        failed,    // framing error or refused frame
        saturated, // the sink takes no more: `consumed` bytes were
    };

    void expectHeader();
    Parsed failHeader(const char* error);
    // Hands a complete frame to the sink; true when parsing may go on.
    bool deliver(const unsigned char* frame, size_t length, IFrameSink& sink);
    bool saturated(const IFrameSink& sink) const { return _holdsWhenSaturated && !sink.acceptsMoreFrames(); }
    Parsed parse(const unsigned char* in, size_t count, IFrameSink& sink, size_t& consumed);

    BufferPool* const _pool;
    const void* const _logOwner;
    bool _expectingHeader = true;
    bool _holdsWhenSaturated = false;
    bool _holding = false;
    size_t _bytesNeeded = 0;
    size_t _frameBytes = 0;
    SmartBuffer<unsigned char> _assembly;
    // What is held back; made when first needed and freed when holding ends.
    std::unique_ptr<std::vector<unsigned char>> _held;
    std::string _lastError;
    uint64_t _droppedFrames = 0;
};
