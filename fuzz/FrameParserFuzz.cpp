// The frame parser, fed one link's received bytes in arbitrary read sizes.
//
// Input: 4 bytes seeding the read sizes, 1 byte naming the frame the sink
// refuses (0: none), then the bytes as received. The stream is parsed twice,
// once in a single read and once in the drawn reads; both must hand out the
// same frames and end the same way, and every frame must be well formed.

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "server/wire/FrameParser.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ReferencedBuffer.h"

namespace
{

using FuzzSupport::check;

class CollectingSink : public IFrameSink
{
  public:
    explicit CollectingSink(size_t refuseAt) : _refuseAt(refuseAt) {}

    bool onFrame(ReferencedBuffer* frame) override
    {
        const SmartBuffer<unsigned char>& bytes = frame->payload();
        check(bytes.size() >= ProtocolUtils::kFrameHeaderSize, "a frame is shorter than its header");
        const ProtocolUtils::FrameHeader header = ProtocolUtils::readHostHeader(bytes.data());
        check(header.version == ProtocolUtils::kProtocolVersion, "a frame of another version was handed out");
        check(header.payloadLength <= ProtocolUtils::kMaxFramePayload, "a frame over the payload limit");
        check(bytes.size() == ProtocolUtils::kFrameHeaderSize + header.payloadLength,
              "a frame's length differs from its header");
        frames.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        frame->release();
        return _refuseAt == 0 || frames.size() < _refuseAt;
    }

    std::vector<std::string> frames;

  private:
    const size_t _refuseAt;
};

struct Outcome
{
    bool accepted = true; // false once a feed failed
    std::vector<std::string> frames;
    std::string error;
    uint64_t dropped = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::InputReader input(data, size);
    uint32_t seed = 0;
    for (int i = 0; i < 4; ++i)
        seed = (seed << 8) | input.byte();
    const size_t refuseAt = input.byte() % 8;
    const uint8_t* stream = input.cursor();
    const size_t length = input.remaining();

    static BufferPool pool;
    static const char owner = 0;

    Outcome whole;
    {
        FrameParser parser(&pool, &owner);
        CollectingSink sink(refuseAt);
        whole.accepted = parser.feed(stream, length, sink);
        whole.frames = std::move(sink.frames);
        whole.error = parser.lastError();
        whole.dropped = parser.droppedFrames();
    }

    Outcome pieces;
    {
        FrameParser parser(&pool, &owner);
        CollectingSink sink(refuseAt);
        FuzzSupport::ReadSizes sizes(seed);
        size_t offset = 0;
        while (offset < length)
        {
            const size_t want = sizes.next();
            const size_t count = want < length - offset ? want : length - offset;
            // A link stops reading at the first failed feed.
            if (!parser.feed(stream + offset, count, sink))
            {
                pieces.accepted = false;
                break;
            }
            offset += count;
        }
        pieces.frames = std::move(sink.frames);
        pieces.error = parser.lastError();
        pieces.dropped = parser.droppedFrames();
    }

    check(whole.accepted == pieces.accepted, "the read sizes changed whether the input was accepted");
    check(whole.frames == pieces.frames, "the read sizes changed the frames handed out");
    check(whole.error == pieces.error, "the read sizes changed the framing error");
    check(whole.dropped == 0 && pieces.dropped == 0, "a pool without limits dropped a frame");
    if (refuseAt != 0)
        check(whole.frames.size() <= refuseAt, "frames were handed out after the sink refused one");
    return 0;
}
