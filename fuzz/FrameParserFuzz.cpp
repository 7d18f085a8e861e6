// The frame parser, fed one link's received bytes in arbitrary read sizes.
//
// Input: 4 bytes seeding the read sizes, 1 byte naming the frame the sink
// refuses (0: none), then the bytes as received. The stream is parsed three
// times: in a single read, in the drawn reads, and in the drawn reads by a
// parser that holds back while its sink takes no more (1 to 8 frames between
// drains, from the seed), drained and resumed after each read as a link
// does. All must hand out the same frames and end the same way, every frame
// must be well formed, and a saturated sink must get no frame.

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
    // room: frames taken between drains; 0 for no bound.
    explicit CollectingSink(size_t refuseAt, size_t room = 0) : _refuseAt(refuseAt), _room(room) {}

    bool acceptsMoreFrames() const override { return _room == 0 || _taken < _room; }
    void drain() { _taken = 0; }

    bool onFrame(ReferencedBuffer* frame) override
    {
        ++_taken;
        check(_room == 0 || _taken <= _room, "a saturated sink was handed a frame");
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
    const size_t _room;
    size_t _taken = 0;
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

    Outcome held;
    {
        FrameParser parser(&pool, &owner);
        parser.setHoldsWhenSaturated(true);
        CollectingSink sink(refuseAt, 1 + (seed & 7));
        FuzzSupport::ReadSizes sizes(seed);
        size_t offset = 0;
        while (offset < length && held.accepted)
        {
            const size_t want = sizes.next();
            const size_t count = want < length - offset ? want : length - offset;
            held.accepted = parser.feed(stream + offset, count, sink);
            offset += count;
            // Each resume hands out at least one frame or ends the holding.
            for (size_t round = 0; held.accepted && parser.isHolding() && round <= length; ++round)
            {
                sink.drain();
                held.accepted = parser.resume(sink);
            }
            check(!held.accepted || !parser.isHolding(), "a drained sink left frames held");
        }
        held.frames = std::move(sink.frames);
        held.error = parser.lastError();
        held.dropped = parser.droppedFrames();
    }

    check(whole.accepted == pieces.accepted, "the read sizes changed whether the input was accepted");
    check(whole.accepted == held.accepted, "holding back changed whether the input was accepted");
    check(whole.frames == held.frames, "holding back changed the frames handed out");
    check(whole.error == held.error, "holding back changed the framing error");
    check(held.dropped == 0, "a pool without limits dropped a frame while holding back");
    check(whole.frames == pieces.frames, "the read sizes changed the frames handed out");
    check(whole.error == pieces.error, "the read sizes changed the framing error");
    check(whole.dropped == 0 && pieces.dropped == 0, "a pool without limits dropped a frame");
    if (refuseAt != 0)
        check(whole.frames.size() <= refuseAt, "frames were handed out after the sink refused one");
    return 0;
}
