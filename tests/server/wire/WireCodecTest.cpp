/*
 * Exercises the server's framing and message code in both directions. Byte strings built in
 * network order go through FrameParser into recording sinks, which copy a frame and then release
 * it. JSON bodies go through hostFrame into InboundMessage, while OutboundMessage output lands in
 * CapturingQueue and is compared with bytes from the same wireFrame builder. A frame starts with a
 * 10-byte header, held in host order in memory and in network order on the wire, and several tests
 * pin down when it is converted. Pool buffers are reference counted, so a test that allocates one
 * also releases it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/WireBytes.h"
#include "server/links/IReferencedBufferQueue.h"
#include "server/wire/FrameParser.h"
#include "server/wire/InboundMessage.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/RecordingLogger.h"

using Bytes = std::vector<uint8_t>;
using WireBytes::concat;
using WireBytes::wireFrame;

namespace
{

// Copies the characters without a terminating zero, so the payload length equals s.size().
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Holds a copy of a delivered frame, because the sink gives up the pool buffer before the test
// looks at the result.
struct ParsedFrame
{
    ProtocolUtils::FrameHeader header;
    Bytes payload;
};

// Plays the receiving end of the parser and takes over the reference passed to onFrame. It leaves
// acceptsMoreFrames to the base class; BoundedSink below overrides it.
class RecordingSink : public IFrameSink
{
  public:
    // Frames at these indexes are refused.
    std::vector<size_t> refuse;
    std::vector<ParsedFrame> frames;

    bool onFrame(ReferencedBuffer* frame) override
    {
        // Everything is copied before release(), since the buffer may go back to the pool and be
        // reused after that. The buffer's payload() spans header and body together, so the body
        // copy starts kFrameHeaderSize bytes in. The header has already been converted when it
        // gets here, hence readHostHeader.
        ParsedFrame parsed;
        const unsigned char* bytes = frame->payload().data();
        parsed.header = ProtocolUtils::readHostHeader(bytes);
        parsed.payload.assign(bytes + ProtocolUtils::kFrameHeaderSize, bytes + frame->payload().size());
        frames.push_back(parsed);
        frame->release();
        // The frame is recorded by now, so its index is frames.size() - 1. With refuse = {1} the
        // second frame ends up in frames and is still answered with false.
        for (size_t index : refuse)
            if (index == frames.size() - 1)
                return false;
        return true;
    }
};

// How a case's input reaches the parser: in one feed call, or with one byte per call, so that a
// read ends at every position inside header and payload.
enum class Feeding
{
    Whole,
    SingleBytes,
};

// One input with its outcome. Frames delivered before a failure are listed too, so a case with
// expectedResult false can still have opcodes.
struct ParserCase
{
    const char* name;
    Bytes input;
    bool expectedResult;
    const char* expectedError; // empty: none
    std::vector<uint16_t> expectedOpcodes;
    // Runs parallel to expectedOpcodes: entry i belongs to the same frame in both.
    std::vector<size_t> expectedPayloadSizes;
};

// Rows give wireFrame the opcode, request value and payload, then optionally version, flags and
// declared length. A declared length replaces the real payload size: the 31745 row holds only the
// 10 header bytes, so the refusal has to come from the header, without waiting for a payload. In
// the HTTP row the letter G, 71, stands where the version byte is expected.
std::vector<ParserCase> parserCases()
{
    // Exactly as long as the limit, 31744 bytes, so this row and the 31745 row sit on either side
    // of the boundary.
    const Bytes maxPayload(ProtocolUtils::kMaxFramePayload, 0x5a);
    return {
        {"zero length is delivered without waiting", wireFrame(17, 0, {}), true, "", {17}, {0}},
        {"control message", wireFrame(19, 7, text("{\"capabilities\":[]}")), true, "", {19}, {19}},
        {"largest payload accepted", wireFrame(9, 0, maxPayload), true, "", {9}, {31744}},
        {"payload one over the limit refused", wireFrame(9, 0, {}, 1, 0, 31745), false, "invalid payload size", {}, {}},
        {"largest declarable length refused", wireFrame(9, 0, {}, 1, 0, 0xFFFF), false, "invalid payload size", {}, {}},
        {"version 2 refused", wireFrame(19, 0, {}, 2), false, "invalid protocol version", {}, {}},
        {"version 0 refused", wireFrame(19, 0, {}, 0), false, "invalid protocol version", {}, {}},
        {"http request refused", text("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), false, "invalid protocol version", {}, {}},
        {"flags byte ignored", wireFrame(10, 1, text("{}"), 1, 0xFF), true, "", {10}, {2}},
        {"several frames in order",
         concat({wireFrame(19, 1, text("{}")), wireFrame(17, 2, {}), wireFrame(9, 3, Bytes(200, 1))}),
         true,
         "",
         {19, 17, 9},
         {2, 0, 200}},
        {"frames before a bad header are delivered",
         concat({wireFrame(17, 1, {}), wireFrame(18, 2, {}, 3)}),
         false,
         "invalid protocol version",
         {17},
         {0}},
        {"incomplete header delivers nothing", Bytes{1, 0, 0, 19, 0}, true, "", {}, {}},
        {"incomplete payload delivers nothing", wireFrame(19, 0, text("{}"), 1, 0, 50), true, "", {}, {}},
    };
}

class FrameParserTable : public ::testing::TestWithParam<Feeding>
{
  protected:
    BufferPool _pool;
    // The parser is not handed this logger, yet its lines are counted here, so the recorder has to
    // be alive while the parser runs.
    RecordingLogger _log;
};

TEST_P(FrameParserTable, ParsesEveryCaseAlikeWholeOrByteByByte)
{
    for (const ParserCase& c : parserCases())
    {
        SCOPED_TRACE(c.name);
        // One fixture serves the whole table, so lines logged by the previous case would otherwise
        // be counted again.
        _log.clear();
        // A parser left in mid-frame or in error by one case must not affect the next. The second
        // argument is the tag that the parser's log lines carry in braces, which is checked below.
        FrameParser parser(&_pool, this);
        RecordingSink sink;
        bool result = true;
        if (GetParam() == Feeding::Whole)
        {
            result = parser.feed(c.input.data(), c.input.size(), sink);
        }
        else
        {
            // Stops at the first refusal, so that a later call cannot overwrite the false result.
            for (size_t i = 0; i < c.input.size() && result; ++i)
                result = parser.feed(&c.input[i], 1, sink);
        }
        EXPECT_EQ(c.expectedResult, result);
        EXPECT_EQ(std::string(c.expectedError), parser.lastError());
        if (c.expectedError[0] != '\0')
        {
            char prefix[64];
            // Formats the pointer as the log line does; %p requires a void pointer, hence the
            // cast.
            snprintf(prefix, sizeof(prefix), "{%p} ", static_cast<void*>(this));
            // Exactly one error line is expected, also when the bad header arrived byte by byte.
            EXPECT_EQ(1, _log.count('E', std::string(prefix) + c.expectedError));
        }
        // Must be an ASSERT: the loop below indexes the expected vectors by the number of frames
        // received.
        ASSERT_EQ(c.expectedOpcodes.size(), sink.frames.size());
        for (size_t i = 0; i < sink.frames.size(); ++i)
        {
            EXPECT_EQ(1, sink.frames[i].header.version);
            EXPECT_EQ(c.expectedOpcodes[i], sink.frames[i].header.opcode);
            EXPECT_EQ(c.expectedPayloadSizes[i], sink.frames[i].header.payloadLength);
            EXPECT_EQ(c.expectedPayloadSizes[i], sink.frames[i].payload.size());
        }
    }
}

// The lambda supplies the readable suffix of the test name; without it the two runs would be
// called 0 and 1.
INSTANTIATE_TEST_SUITE_P(Feeding, FrameParserTable, ::testing::Values(Feeding::Whole, Feeding::SingleBytes),
                         [](const ::testing::TestParamInfo<Feeding>& info)
                         { return info.param == Feeding::Whole ? std::string("Whole") : std::string("SingleBytes"); });

TEST(FrameParser, HeaderFieldsArriveInHostOrderWithPayloadIntact)
{
    BufferPool pool;
    FrameParser parser(&pool, nullptr);
    RecordingSink sink;
    const Bytes payload = {0x01, 0x02, 0xAA, 0xBB, 0xCC};
    // The frame is 15 bytes long. The reads take bytes 0 to 6, then 7 to 11, which complete the
    // header and bring two payload bytes, then the last three.
    const Bytes input = wireFrame(9, 258, payload);
    // Split across reads at an awkward place: mid-header, then mid-payload.
    ASSERT_TRUE(parser.feed(input.data(), 7, sink));
    ASSERT_TRUE(parser.feed(input.data() + 7, 5, sink));
    ASSERT_TRUE(parser.feed(input.data() + 12, input.size() - 12, sink));
    ASSERT_EQ(1u, sink.frames.size());
    // 258 is 00 00 01 02 on the wire, so a missed conversion shows up: read in little-endian order
    // it would be 33619968.
    EXPECT_EQ(258u, sink.frames[0].header.requestValue);
    EXPECT_EQ(9u, sink.frames[0].header.opcode);
    EXPECT_EQ(payload, sink.frames[0].payload);
}

TEST(FrameParser, RefusedFrameStopsTheRestOfTheRead)
{
    BufferPool pool;
    FrameParser parser(&pool, nullptr);
    RecordingSink sink;
    // Refuses the second of three frames. It is still recorded, so two frames are expected, and
    // the third, in the same read, must not reach the sink.
    sink.refuse = {1};
    const Bytes input = concat({wireFrame(19, 1, {}), wireFrame(1, 2, {}), wireFrame(10, 3, {})});
    EXPECT_FALSE(parser.feed(input.data(), input.size(), sink));
    ASSERT_EQ(2u, sink.frames.size());
    EXPECT_EQ(1u, sink.frames[1].header.opcode);
}

TEST(FrameParser, ReusesAssemblyAcrossManyFrames)
{
    BufferPool pool;
    FrameParser parser(&pool, nullptr);
    RecordingSink sink;
    Bytes input;
    for (int i = 0; i < 100; ++i)
    {
        // Request value and fill byte both carry i, so a lost, swapped or mixed-up frame is
        // visible in the final loop.
        Bytes frame = wireFrame(9, static_cast<uint32_t>(i), Bytes(200, static_cast<uint8_t>(i)));
        input.insert(input.end(), frame.begin(), frame.end());
    }
    // Odd read sizes put frame boundaries at every offset within a read.
    size_t offset = 0;
    // Read sizes run 1, 14, 27 and so on up to 404, then wrap: 404 % 397 + 13 is 20. Frames are
    // 210 bytes long, so a read may hold a small piece of one frame or parts of several.
    size_t step = 1;
    while (offset < input.size())
    {
        const size_t n = std::min(step, input.size() - offset);
        ASSERT_TRUE(parser.feed(input.data() + offset, n, sink));
        offset += n;
        step = step % 397 + 13;
    }
    ASSERT_EQ(100u, sink.frames.size());
    for (uint32_t i = 0; i < 100; ++i)
    {
        EXPECT_EQ(i, sink.frames[i].header.requestValue);
        EXPECT_EQ(Bytes(200, static_cast<uint8_t>(i)), sink.frames[i].payload);
    }
}

// Takes at most `room` frames, then is saturated until drained.
class BoundedSink : public RecordingSink
{
  public:
    explicit BoundedSink(size_t room) : _room(room) {}

    bool onFrame(ReferencedBuffer* frame) override
    {
        // Counted even when the room is used up, and the frame is still accepted. A parser that
        // ignores acceptsMoreFrames therefore shows up as too high a count, not as a refused
        // frame.
        ++_taken;
        ++mostBetweenDrains;
        return RecordingSink::onFrame(frame);
    }
    bool acceptsMoreFrames() const override { return _taken < _room; }
    // Makes room again but leaves mostBetweenDrains alone; the test reads and clears that itself.
    void drain() { _taken = 0; }

    // Frames received since the test last set this to zero.
    size_t mostBetweenDrains = 0;

  private:
    const size_t _room;
    size_t _taken = 0;
};

// Request values run from 0 to count - 1, which lets a test check order and completeness. Payloads
// are 5 to 41 bytes long.
Bytes numberedFrames(uint32_t count)
{
    Bytes input;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Lengths vary, so that frames arrive whole and split alike.
        const Bytes frame = wireFrame(1, i, Bytes(5 + i % 37, static_cast<uint8_t>(i)));
        input.insert(input.end(), frame.begin(), frame.end());
    }
    return input;
}

// A saturated sink gets no further frame: the rest of the read, and all fed
// after it, waits in the parser and comes out in order once drained.
TEST(FrameParser, HoldsBackWhileTheSinkIsSaturatedAndResumesInOrder)
{
    constexpr uint32_t kFrames = 200;
    constexpr size_t kRoom = 7;
    const Bytes input = numberedFrames(kFrames);
    // The 200 frames come to 6435 bytes, so the first and last entries both deliver them in a
    // single read, while step 1 completes at most one frame per read.
    const size_t steps[] = {input.size(), 1, 13, 512, 8192};
    for (size_t step : steps)
    {
        SCOPED_TRACE(step);
        BufferPool pool;
        FrameParser parser(&pool, nullptr);
        parser.setHoldsWhenSaturated(true);
        BoundedSink sink(kRoom);
        size_t largestTake = 0;
        for (size_t offset = 0; offset < input.size(); offset += step)
        {
            // Holding back is not an error: feed returns true although part of the read is still
            // waiting.
            ASSERT_TRUE(parser.feed(input.data() + offset, std::min(step, input.size() - offset), sink));
            // As a link does between reads: drain, then resume what waits.
            for (int round = 0; round < 1000 && parser.isHolding(); ++round)
            {
                // The count must be saved before it is cleared, and the sink drained before
                // resume, or the parser would still find it saturated.
                largestTake = std::max(largestTake, sink.mostBetweenDrains);
                sink.mostBetweenDrains = 0;
                sink.drain();
                ASSERT_TRUE(parser.resume(sink));
            }
            ASSERT_FALSE(parser.isHolding());
        }
        // Picks up the frames taken since the last drain, which the loop has not looked at.
        largestTake = std::max(largestTake, sink.mostBetweenDrains);
        EXPECT_LE(largestTake, kRoom);
        ASSERT_EQ(kFrames, sink.frames.size());
        for (uint32_t i = 0; i < kFrames; ++i)
            ASSERT_EQ(i, sink.frames[i].header.requestValue);
    }
}

TEST(FrameParser, HeldBytesMeetTheSameChecksAndResetDropsThem)
{
    RecordingLogger log;
    BufferPool pool;
    // Two good frames followed by one with version 2. With room for one frame, the parser has to
    // pause before the second and again before the bad header.
    const Bytes input = concat({wireFrame(1, 1, {}), wireFrame(1, 2, {}), wireFrame(19, 3, {}, 2)});

    // Not set to hold back: saturation is not asked about.
    {
        FrameParser parser(&pool, nullptr);
        BoundedSink sink(1);
        // Both good frames arrive despite the room of one, and the false result comes from the
        // version 2 header.
        EXPECT_FALSE(parser.feed(input.data(), input.size(), sink));
        EXPECT_EQ(2u, sink.frames.size());
        EXPECT_FALSE(parser.isHolding());
    }
    // The bad header waits with the rest and fails the resume that reaches it.
    {
        FrameParser parser(&pool, nullptr);
        parser.setHoldsWhenSaturated(true);
        BoundedSink sink(1);
        EXPECT_TRUE(parser.feed(input.data(), input.size(), sink));
        EXPECT_TRUE(parser.isHolding());
        sink.drain();
        // Delivers the second frame and pauses again. The bad header is already in the parser, but
        // this call still succeeds because the sink is full before that header's turn.
        EXPECT_TRUE(parser.resume(sink));
        EXPECT_EQ(2u, sink.frames.size());
        sink.drain();
        EXPECT_FALSE(parser.resume(sink));
        EXPECT_EQ(2u, sink.frames.size());
        EXPECT_EQ("invalid protocol version", parser.lastError());
    }
    // A reset parser starts clean.
    {
        FrameParser parser(&pool, nullptr);
        parser.setHoldsWhenSaturated(true);
        BoundedSink sink(1);
        EXPECT_TRUE(parser.feed(input.data(), input.size(), sink));
        parser.reset();
        EXPECT_FALSE(parser.isHolding());
        // reset() affects only the parser; the sink still counts its first frame and must be
        // drained separately.
        sink.drain();
        const Bytes next = wireFrame(10, 9, {});
        EXPECT_TRUE(parser.feed(next.data(), next.size(), sink));
        // One frame from before the reset and one after it. If the held bytes had survived, the
        // second would have opcode 1 instead of 10.
        ASSERT_EQ(2u, sink.frames.size());
        EXPECT_EQ(10u, sink.frames[1].header.opcode);
    }
}

// --- InboundMessage ---------------------------------------------------------

ReferencedBuffer* hostFrame(BufferPool& pool, uint16_t opcode, const std::string& body, int declaredLength = -1)
{
    // A declaredLength of -1 makes the header state the real body size; another value lets a test
    // claim more bytes than the buffer holds.
    Bytes frame = wireFrame(opcode, 0, text(body), 1, 0, declaredLength);
    ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
    // Puts the header in host order, the form in which the parser hands frames over. The caller
    // owns the returned reference and must release it.
    ProtocolUtils::swapHeaderByteOrder(buffer->payload().data());
    return buffer;
}

enum class Getter
{
    String,
    Uint16,
    Uint64,
    Bool,
};

// One member read by one getter. When expectedOk is false, the expected values are not compared;
// the output must keep its earlier value instead.
struct GetterCase
{
    const char* body;
    const char* key;
    Getter getter;
    bool expectedOk;
    uint64_t expectedNumber;  // Uint16, Uint64, Bool (0/1)
    const char* expectedText; // String
};

TEST(InboundMessage, GettersCoerceAndCutToWidth)
{
    // Numbers lose their fraction and are then reduced to the width of the target: 70000 - 65536
    // is 4464, -12.9 becomes -12 and then 65524, and 65537.5 becomes 65537 and then 1. For 64
    // bits, 1e20 less five times 2^64 leaves 7766279631452241920, and 1e300 gives 0 because a
    // double that large is a multiple of 2^64. Booleans count as numbers, but numbers do not count
    // as booleans. The last two bodies are valid JSON but not objects, so lookups in them fail.
    const GetterCase cases[] = {
        {"{\"v\":70000}", "v", Getter::Uint16, true, 4464, ""},
        {"{\"v\":65535}", "v", Getter::Uint16, true, 65535, ""},
        {"{\"v\":true}", "v", Getter::Uint16, true, 1, ""},
        {"{\"v\":false}", "v", Getter::Uint16, true, 0, ""},
        {"{\"v\":-1}", "v", Getter::Uint16, true, 65535, ""},
        {"{\"v\":12.9}", "v", Getter::Uint16, true, 12, ""},
        {"{\"v\":-12.9}", "v", Getter::Uint16, true, 65524, ""},
        {"{\"v\":65537.5}", "v", Getter::Uint16, true, 1, ""},
        {"{\"v\":\"3\"}", "v", Getter::Uint16, false, 0, ""},
        {"{\"v\":null}", "v", Getter::Uint16, false, 0, ""},
        {"{\"v\":[1]}", "v", Getter::Uint16, false, 0, ""},
        {"{\"w\":1}", "v", Getter::Uint16, false, 0, ""},
        {"{\"v\":18446744073709551615}", "v", Getter::Uint64, true, 18446744073709551615ull, ""},
        {"{\"v\":-1}", "v", Getter::Uint64, true, 18446744073709551615ull, ""},
        {"{\"v\":1e20}", "v", Getter::Uint64, true, 7766279631452241920ull, ""},
        {"{\"v\":-2.5}", "v", Getter::Uint64, true, 18446744073709551614ull, ""},
        {"{\"v\":1e300}", "v", Getter::Uint64, true, 0, ""},
        {"{\"v\":true}", "v", Getter::Uint64, true, 1, ""},
        {"{\"v\":{}}", "v", Getter::Uint64, false, 0, ""},
        {"{\"v\":true}", "v", Getter::Bool, true, 1, ""},
        {"{\"v\":false}", "v", Getter::Bool, true, 0, ""},
        {"{\"v\":1}", "v", Getter::Bool, false, 0, ""},
        {"{\"v\":\"true\"}", "v", Getter::Bool, false, 0, ""},
        {"{\"v\":\"abc\"}", "v", Getter::String, true, 0, "abc"},
        {"{\"v\":\"\"}", "v", Getter::String, true, 0, ""},
        {"{\"v\":5}", "v", Getter::String, false, 0, ""},
        {"{\"v\":null}", "v", Getter::String, false, 0, ""},
        {"[1,2]", "v", Getter::Uint16, false, 0, ""},
        {"\"v\"", "v", Getter::String, false, 0, ""},
    };
    BufferPool pool;
    for (const GetterCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.body) + " key " + c.key + " getter " + std::to_string(static_cast<int>(c.getter)));
        ReferencedBuffer* frame = hostFrame(pool, 1, c.body);
        ProtocolUtils::InboundMessage message(frame);
        ASSERT_TRUE(message.parse());
        // The test drops its own reference before reading, so a getter cannot count on the caller
        // to keep the frame alive.
        frame->release();

        // Sentinels show that a failing getter leaves its output alone.
        switch (c.getter)
        {
        case Getter::Uint16:
        {
            uint16_t v = 777;
            EXPECT_EQ(c.expectedOk, message.getUint16(c.key, v));
            EXPECT_EQ(c.expectedOk ? c.expectedNumber : 777u, v);
            break;
        }
        case Getter::Uint64:
        {
            uint64_t v = 777;
            EXPECT_EQ(c.expectedOk, message.getUint64(c.key, v));
            EXPECT_EQ(c.expectedOk ? c.expectedNumber : 777u, v);
            break;
        }
        case Getter::Bool:
        {
            // Failing cases have expectedNumber 0, so v starts as true there and a getter that
            // cleared it would be noticed.
            bool v = c.expectedNumber == 0; // the opposite of a successful read
            const bool before = v;
            EXPECT_EQ(c.expectedOk, message.getBool(c.key, v));
            EXPECT_EQ(c.expectedOk ? (c.expectedNumber != 0) : before, v);
            break;
        }
        case Getter::String:
        {
            std::string v = "sentinel";
            EXPECT_EQ(c.expectedOk, message.getString(c.key, v));
            EXPECT_EQ(c.expectedOk ? std::string(c.expectedText) : std::string("sentinel"), v);
            break;
        }
        }
    }
}

TEST(InboundMessage, GetJsonCopiesAnyMemberOfAnObjectOnly)
{
    BufferPool pool;
    ReferencedBuffer* frame = hostFrame(pool, 14, "{\"groups\":[{\"key\":\"A\",\"token\":5}]}");
    ProtocolUtils::InboundMessage message(frame);
    ASSERT_TRUE(message.parse());
    frame->release();
    nlohmann::json out;
    ASSERT_TRUE(message.getJson("groups", out));
    EXPECT_EQ(5, out[0]["token"].get<int>());
    // A missing key in an object still succeeds and overwrites out with null, so the return value
    // alone does not tell whether the member was there.
    ASSERT_TRUE(message.getJson("missing", out));
    EXPECT_TRUE(out.is_null());

    ReferencedBuffer* arrayFrame = hostFrame(pool, 26, "[1]");
    ProtocolUtils::InboundMessage arrayMessage(arrayFrame);
    ASSERT_TRUE(arrayMessage.parse());
    arrayFrame->release();
    // A known value, to show that a failing call on a non-object body leaves out untouched.
    out = 1;
    EXPECT_FALSE(arrayMessage.getJson("groups", out));
    EXPECT_EQ(1, out.get<int>());
}

// Needs at least 2 levels: 2 gives one empty array inside the object, while 1 would leave the
// member without a value and the JSON invalid.
std::string nestedBody(size_t levels)
{
    // {"capabilities":[[...[]...]]}: the object is level 1.
    std::string body = "{\"capabilities\":";
    body += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    return body;
}

TEST(InboundMessage, ParseRefusesBodiesNestedDeeperThanTheLimit)
{
    // Copying such a body recurses once per level; 8000 levels overflow the
    // stack, so parse must refuse it before a handler copies a member.
    constexpr size_t kLimit = ProtocolUtils::InboundMessage::kMaxBodyNestingDepth;
    // Checks both sides of the limit. The 8000-level body is only 16015 bytes long and would fit
    // in a frame, so the payload size limit does not stop it.
    const struct
    {
        size_t levels;
        bool expected;
    } cases[] = {{kLimit, true}, {kLimit + 1, false}, {8000, false}};
    BufferPool pool;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.levels);
        const std::string body = nestedBody(c.levels);
        ReferencedBuffer* frame = hostFrame(pool, 26, body.c_str(), -1);
        ProtocolUtils::InboundMessage message(frame);
        EXPECT_EQ(c.expected, message.parse());
        nlohmann::json copied;
        // After a refused parse there must be no member left to copy, so getJson has to fail as
        // well.
        EXPECT_EQ(c.expected, message.getJson("capabilities", copied));
        frame->release();
    }
}

TEST(InboundMessage, ParseRefusesEmptyBrokenAndShortPayloads)
{
    // Blanks around the document are accepted but a second value or stray text after it is not. A
    // bare number such as 17 parses too, since parse does not insist on an object.
    struct Case
    {
        const char* body;
        int declaredLength;
        bool expected;
    } cases[] = {
        {"", -1, false},         {"{", -1, false},
        {"{} x", -1, false},     {"{}{}", -1, false},
        {"not json", -1, false}, {"{\"a\":1}", 200, false}, // header claims more than the buffer holds
        {"{\"a\":1}", -1, true}, {" {\"a\" : 1} ", -1, true},
        {"17", -1, true},
    };
    BufferPool pool;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        ReferencedBuffer* frame = hostFrame(pool, 26, c.body, c.declaredLength);
        ProtocolUtils::InboundMessage message(frame);
        EXPECT_EQ(c.expected, message.parse());
        if (!c.expected)
        {
            // A failed parse leaves a null body, never a partly built one.
            EXPECT_TRUE(message.body().is_null());
        }
        frame->release();
    }
}

// --- OutboundMessage --------------------------------------------------------

// Stands for a link: applies the send path's byte-order rule and keeps the bytes.
class CapturingQueue : public IReferencedBufferQueue
{
  public:
    std::vector<Bytes> sent;
    void enqueue(ReferencedBuffer* frame) override
    {
        // Converts the header in place unless the buffer is marked as already converted. The bytes
        // are copied afterwards, so sent holds what would travel, and the reference stays with the
        // caller.
        ProtocolUtils::prepareHeaderForWire(*frame);
        sent.emplace_back(frame->payload().data(), frame->payload().data() + frame->payload().size());
    }
    bool isAvailable() override { return true; }
};

TEST(OutboundMessage, WritesHeaderAndSortedCompactBody)
{
    BufferPool pool;
    CapturingQueue queue;
    ProtocolUtils::OutboundMessage message(&pool, MessageType::registerStream_Response, &queue);
    message.setUint16("serverToken", 7);
    message.setString("result", "OK");
    message.setUint16("clientToken", 3);
    // A nested value keeps its own element order and its null; only the member names of the body
    // come out sorted.
    message.setJson("sig", nlohmann::json::array({1, "x", nullptr}));
    message.setString("result", "NotAllowed"); // replaces the first value

    const std::string expectedBody =
        "{\"clientToken\":3,\"result\":\"NotAllowed\",\"serverToken\":7,\"sig\":[1,\"x\",null]}";
    // The return value is the full frame size, the 10 header bytes plus the body.
    EXPECT_EQ(10 + expectedBody.size(), message.sendWithToken(258));
    ASSERT_EQ(1u, queue.sent.size());
    const Bytes expected = wireFrame(2, 258, text(expectedBody));
    EXPECT_EQ(expected, queue.sent[0]);
    // The request value 258 travels as 00 00 01 02.
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0x02}), Bytes(queue.sent[0].begin() + 4, queue.sent[0].begin() + 8));
}

TEST(OutboundMessage, WithoutMembersSendsBareHeaderWithRequestValueZero)
{
    BufferPool pool;
    CapturingQueue queue;
    ProtocolUtils::OutboundMessage message(&pool, MessageType::udpStreamingAccepted, &queue);
    // Without members the body is left out altogether rather than sent as an empty object, so only
    // the header counts.
    EXPECT_EQ(10u, message.send());
    ASSERT_EQ(1u, queue.sent.size());
    EXPECT_EQ(wireFrame(17, 0, {}), queue.sent[0]);
}

TEST(OutboundMessage, BodyOverThePayloadLimitIsRefusedNotCut)
{
    BufferPool pool;
    RecordingLogger log;
    CapturingQueue queue;
    // {"k":"..."} has 8 bytes around the text.
    const size_t fits = ProtocolUtils::kMaxFramePayload - 8;

    // The body is exactly 31744 bytes: 31736 letters and the 8 bytes around them.
    ProtocolUtils::OutboundMessage atLimit(&pool, MessageType::apiMessage, &queue);
    atLimit.setString("k", std::string(fits, 'a'));
    EXPECT_EQ(ProtocolUtils::kMaxFrameSize, atLimit.send());
    ASSERT_EQ(1u, queue.sent.size());
    // Bytes 8 and 9 hold the payload length in network order: 0x7C00 is 31744.
    EXPECT_EQ(0x7Cu, queue.sent[0][8]);
    EXPECT_EQ(0x00u, queue.sent[0][9]);

    ProtocolUtils::OutboundMessage over(&pool, MessageType::apiMessage, &queue);
    over.setString("k", std::string(fits + 1, 'a'));
    // One letter more and send returns 0, queues nothing and logs the reason; the queue still
    // holds only the first message.
    EXPECT_EQ(0u, over.send());
    EXPECT_EQ(1u, queue.sent.size());
    EXPECT_TRUE(log.mentions("exceeds the frame payload limit"));
}

TEST(OutboundMessage, NoPoolBufferSendsNothing)
{
    BufferPool pool;
    // With one active buffer allowed and held taking it, the message cannot get a buffer of its
    // own.
    pool.setMaxActive(1);
    ReferencedBuffer* held = pool.allocate(nullptr, 16);
    ASSERT_NE(nullptr, held);
    CapturingQueue queue;
    ProtocolUtils::OutboundMessage message(&pool, MessageType::hello, &queue);
    message.setString("a", "b");
    EXPECT_EQ(0u, message.send());
    EXPECT_TRUE(queue.sent.empty());
    held->release();
}

// --- Byte-order rule ----------------------------------------------------------

TEST(ByteOrderRule, MarkedBuffersAreConvertedOnceAndThenSentAsTheyAre)
{
    BufferPool pool;
    // The request value has four different bytes, so a wrong or repeated swap cannot go unnoticed.
    const Bytes wire = wireFrame(9, 0x01020304, Bytes{0x12, 0x34, 0x56});
    ReferencedBuffer* frame = pool.allocate(wire.data(), wire.size());
    ProtocolUtils::swapHeaderByteOrder(frame->payload().data());
    // Must be copied before the buffer is marked, because marking converts the header in place.
    const Bytes host(frame->payload().data(), frame->payload().data() + frame->payload().size());

    // Fan-out: convert and mark once, then every link sends the same bytes.
    ASSERT_TRUE(ProtocolUtils::markHeaderInNetworkOrder(*frame));
    EXPECT_NE(0u, frame->flags() & kBufferFlagHeaderInNetworkOrder);
    CapturingQueue a, b, c;
    a.enqueue(frame);
    b.enqueue(frame);
    // On a little-endian host a second swap would undo the first and turn opcode 9 from 00 09 back
    // into 09 00. The mark prevents that, and the third queue shows it.
    ASSERT_TRUE(ProtocolUtils::markHeaderInNetworkOrder(*frame)); // a second mark changes nothing
    c.enqueue(frame);
    EXPECT_EQ(wire, a.sent[0]);
    EXPECT_EQ(wire, b.sent[0]);
    EXPECT_EQ(wire, c.sent[0]);
    frame->release();

    // An unmarked buffer is converted by the one link that sends it.
    ReferencedBuffer* single = pool.allocate(host.data(), host.size());
    CapturingQueue d;
    d.enqueue(single);
    EXPECT_EQ(wire, d.sent[0]);
    // Sending converts the header but does not set the mark, so the flag cannot be used to tell
    // that an unmarked buffer has already been sent.
    EXPECT_EQ(0u, single->flags());
    single->release();
}

TEST(MessageCatalogue, ServerReceivesExactlyTheClientAndPeerRequests)
{
    // Of the named types, 2, 4, 16 and 24 are absent: they have names but the server does not
    // accept them. A change to the set of accepted types has to be made here as well.
    const std::vector<uint16_t> received = {1, 3, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23, 25, 26};
    // Runs past 26 and starts at 0, so numbers without a message type are checked for rejection
    // and a null name too.
    for (uint16_t opcode = 0; opcode < 40; ++opcode)
    {
        const bool expected = std::find(received.begin(), received.end(), opcode) != received.end();
        EXPECT_EQ(expected, ProtocolUtils::isReceivedByServer(opcode)) << opcode;
        // The numbers 6 and 8 are gaps in the range and must have no name.
        const bool named = opcode >= 1 && opcode <= 26 && opcode != 6 && opcode != 8;
        EXPECT_EQ(named, ProtocolUtils::messageTypeName(opcode) != nullptr) << opcode;
    }
    EXPECT_STREQ("udpStreamingProbe_Request", ProtocolUtils::messageTypeName(22));
}

} // namespace
