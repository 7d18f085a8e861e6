// The websocket decoder of raw websocket links, fed a far end's bytes in
// arbitrary read sizes.
//
// Input: 4 bytes seeding the read sizes, 1 byte naming the payload hand-over
// the sink refuses (0: none, its low 3 bits) and the decoder's options (bit
// 3: masks required, as on the websocket port; bit 4: text messages carry
// frames; bit 5: messages held to RFC 6455, as on the websocket port), then
// the bytes as received. A control frame handed over is never longer than a
// control frame may be. The stream is decoded twice, once in
// a single read and once in the drawn reads; both must hand over the same
// bytes and control frames in the same pieces and end the same way, and the
// staging must stay within one message. The received bytes are then sent
// back as one masked and as one unmasked message and must decode to
// themselves, but for an unmasked one where masks are required.

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "server/websocket/WebSocketFrames.h"

namespace
{

using FuzzSupport::check;
using WebSocketFrames::Decoder;

class CollectingSink : public WebSocketFrames::IPayloadSink
{
  public:
    explicit CollectingSink(size_t refuseAt) : _refuseAt(refuseAt) {}

    bool onPayload(const uint8_t* bytes, size_t length) override
    {
        check(length != 0 && length <= WebSocketFrames::kMaxMessageBytes, "a hand-over of an impossible length");
        pieces.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return _refuseAt == 0 || pieces.size() < _refuseAt;
    }
    bool onControl(uint8_t opcode, const uint8_t* payload, size_t length) override
    {
        check((opcode == WebSocketFrames::kOpClose || opcode == WebSocketFrames::kOpPing ||
               opcode == WebSocketFrames::kOpPong) &&
                  length <= WebSocketFrames::kMaxControlPayloadBytes,
              "a control frame of an impossible kind or length");
        controls.push_back(std::string(1, static_cast<char>(opcode)) +
                           std::string(reinterpret_cast<const char*>(payload), length));
        return true;
    }

    std::vector<std::string> pieces;
    std::vector<std::string> controls;

  private:
    const size_t _refuseAt;
};

struct Outcome
{
    Decoder::Result result = Decoder::Result::ok;
    std::vector<std::string> pieces;
    std::vector<std::string> controls;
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
    const uint8_t flags = input.byte();
    const size_t refuseAt = flags % 8;
    Decoder::Options options;
    options.requireMask = (flags & 0x08) != 0;
    options.textCarriesFrames = (flags & 0x10) != 0;
    options.strictMessages = (flags & 0x20) != 0;
    // A heap block of the stream's exact size, so a read past it is seen.
    std::vector<uint8_t> stream(input.cursor(), input.cursor() + input.remaining());
    const size_t length = stream.size();

    Outcome whole;
    {
        Decoder decoder(options);
        CollectingSink sink(refuseAt);
        whole.result = decoder.feed(stream.data(), length, sink);
        whole.pieces = std::move(sink.pieces);
        whole.controls = std::move(sink.controls);
        check(decoder.stagedBytes() <= WebSocketFrames::kMaxMessageBytes + WebSocketFrames::kMaxHeaderBytes,
              "more than one message staged");
    }

    Outcome pieces;
    {
        Decoder decoder(options);
        CollectingSink sink(refuseAt);
        FuzzSupport::ReadSizes sizes(seed);
        size_t offset = 0;
        while (offset < length)
        {
            const size_t want = sizes.next();
            const size_t count = want < length - offset ? want : length - offset;
            pieces.result = decoder.feed(stream.data() + offset, count, sink);
            check(decoder.stagedBytes() <= WebSocketFrames::kMaxMessageBytes + WebSocketFrames::kMaxHeaderBytes,
                  "more than one message staged");
            // A link stops reading at the first failed feed.
            if (pieces.result != Decoder::Result::ok)
                break;
            offset += count;
        }
        pieces.pieces = std::move(sink.pieces);
        pieces.controls = std::move(sink.controls);
    }

    check(whole.result == pieces.result, "the read sizes changed how the input ended");
    check(whole.pieces == pieces.pieces, "the read sizes changed the bytes handed over");
    check(whole.controls == pieces.controls, "the read sizes changed the control frames handed over");
    if (refuseAt != 0)
        check(whole.pieces.size() <= refuseAt, "bytes were handed over after the sink refused some");

    if (length != 0 && length <= WebSocketFrames::kMaxMessageBytes)
    {
        for (const bool masked : {true, false})
        {
            std::vector<uint8_t> message;
            if (masked)
                WebSocketFrames::appendMaskedBinaryMessage(stream.data(), length, seed, message);
            else
                WebSocketFrames::appendUnmaskedBinaryMessage(stream.data(), length, message);
            Decoder decoder(options);
            CollectingSink sink(0);
            const Decoder::Result result = decoder.feed(message.data(), message.size(), sink);
            if (!masked && options.requireMask)
            {
                check(result == Decoder::Result::unmasked && sink.pieces.empty(),
                      "an unmasked message was taken where masks are required");
                continue;
            }
            check(result == Decoder::Result::ok, "a message the server builds was refused");
            check(sink.pieces.size() == 1 && sink.pieces[0].size() == length &&
                      std::memcmp(sink.pieces[0].data(), stream.data(), length) == 0,
                  "a message the server builds did not decode to its frame");
        }
    }
    return 0;
}
