/*
 * Tests the websocket framing code from both directions. Hand-built streams go through a Decoder
 * into a sink that records what comes out, and the header and message writers are checked byte by
 * byte, with whole messages decoded back to the bytes they were made from. The helpers build
 * frames by their own arithmetic rather than with the writers under test, so an error in a writer
 * cannot hide itself in the decoder cases. Payload bytes pass through WebSocketFrames::transform
 * before masking, and the decoder is expected to undo both. The tables drive parameterized tests,
 * with a fresh decoder and sink for each row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/websocket/WebSocketFrames.h"

using Bytes = std::vector<uint8_t>;
using WebSocketFrames::Decoder;

namespace
{

// The FIN bit of a frame's first byte, combined with an opcode: kFin | 2 is 0x82, a whole binary
// message, while a bare 2 starts a fragmented one.
constexpr uint8_t kFin = 0x80;

// Test bytes that step by 7 and wrap at 256: pattern(3, 1) is 1, 8, 15. As 7 is odd, no value
// repeats within 256 bytes, so lost, doubled or shifted bytes show up in a comparison. Different
// seeds tell payloads apart.
Bytes pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Works on its own copy, so the caller's bytes stay as they were. It is needed for text frames
// that should carry frame bytes, because farEndFrame does not transform text.
Bytes transformed(Bytes bytes)
{
    WebSocketFrames::transform(bytes.data(), bytes.size());
    return bytes;
}

// A far end's websocket frame. For binary data and continuations the bytes
// given are what the frame parser must see, so they are transformed here as a
// far end does before sending.
Bytes farEndFrame(uint8_t first, Bytes payload, bool masked, uint32_t key = 0x37a1c4e2)
{
    const uint8_t opcode = first & 0x0f;
    // Text and control payloads go out as given. A continuation is transformed even when it
    // continues a text message, so in such a message only the first fragment needs transformed().
    if (opcode == WebSocketFrames::kOpBinary || opcode == WebSocketFrames::kOpContinuation)
        WebSocketFrames::transform(payload.data(), payload.size());
    // The first byte goes out unaltered, reserved bits and unknown opcodes included, which lets
    // the cases forge headers that a proper sender would not write.
    Bytes out{first};
    const uint8_t maskBit = masked ? 0x80 : 0;
    const size_t n = payload.size();
    // Lengths up to 125 fit in the second byte itself; 126 and 127 there announce a 16-bit or a
    // 64-bit length. The shortest form must be chosen here, since the decoder is expected to
    // refuse longer ones.
    if (n <= 125)
    {
        out.push_back(static_cast<uint8_t>(maskBit | n));
    }
    else if (n <= 0xffff)
    {
        // For 126 masked bytes this gives 0xfe, 0x00, 0x7e: the marker with the mask bit, then the
        // length, high byte first.
        out.push_back(maskBit | 126);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    else
    {
        out.push_back(maskBit | 127);
        // Eight bytes, highest first: 65536 becomes 0 0 0 0 0 1 0 0. The cast to 64 bits keeps a
        // shift by 56 defined where size_t has only 32.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift));
    }
    // The key travels high byte first: 0x37a1c4e2 is sent as 37 a1 c4 e2, and payload byte i is
    // masked with key byte i modulo 4.
    const uint8_t keyBytes[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                                 static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    // Masking comes after the transform, so a receiver has to unmask first. An unmasked frame
    // carries neither the mask bit nor the four key bytes.
    if (masked)
    {
        out.insert(out.end(), keyBytes, keyBytes + 4);
        for (size_t i = 0; i < n; ++i)
            payload[i] ^= keyBytes[i & 3];
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Joins frames into one stream and, for fragmented messages, payloads into the bytes expected at
// the sink.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Stands in for the frame parser behind the decoder. Its return values steer the decoder: false
// from either method asks it to end there, which the tests expect to surface as refused for a
// payload and as stopped for a control frame.
class CollectingSink : public WebSocketFrames::IPayloadSink
{
  public:
    // Makes onPayload turn down what it is given. The bytes and the call are still recorded, so a
    // test can see how far decoding went.
    bool refuse = false;
    Bytes received;
    // Counts handovers, not bytes or messages.
    size_t calls = 0;
    // Control frames seen: opcode, then payload.
    std::vector<Bytes> controls;
    uint8_t stopAt = 0; // a control opcode that stops the decoder

    bool onPayload(const uint8_t* bytes, size_t length) override
    {
        ++calls;
        // Appending makes the comparison independent of how many pieces a message arrives in.
        received.insert(received.end(), bytes, bytes + length);
        return !refuse;
    }
    bool onControl(uint8_t opcode, const uint8_t* payload, size_t length) override
    {
        // Braces make a vector holding the one byte opcode; parentheses would make one of opcode
        // zero bytes.
        Bytes seen{opcode};
        seen.insert(seen.end(), payload, payload + length);
        controls.push_back(seen);
        // The default stopAt of 0 stops at nothing, because control opcodes start at 8.
        return opcode != stopAt;
    }
};

// One row of the decoder table. Rows are filled by position, so a new field belongs at the end,
// with a default, or the existing rows shift.
struct DecodeCase
{
    const char* name;
    Bytes stream;
    // Read sizes the stream arrives in (the rest in one last read); empty:
    // one read.
    std::vector<size_t> reads;
    // What the last read must return. The reads before it have to return ok whatever stands here.
    Decoder::Result result;
    Bytes expected; // what the frame parser receives
    // Bytes still staged after the last read.
    size_t stagedAfter = 0;
    // All defaults unless a row sets them by position. Rows setting the first flag expect unmasked
    // frames to be refused, the row adding the second expects text to be delivered like binary
    // data, and rows with the third expect strict checks on message order and close bodies.
    Decoder::Options options = {};
};

// Builds the rows around the places where the outcome changes: 125/126 and 65535/65536 for the
// length form, 65536/65537 for the message limit.
std::vector<DecodeCase> decodeCases()
{
    const Bytes small = pattern(40, 1);
    const Bytes b125 = pattern(125, 2);
    const Bytes b126 = pattern(126, 3);
    const Bytes b65535 = pattern(65535, 4);
    const Bytes b65536 = pattern(65536, 5);
    Bytes overLimit64 = {kFin | 2, 127, 0, 0, 0, 0, 0, 1, 0, 1}; // 65537 in 8 bytes
    // The same 65537 bytes declared by a masked frame: the key 1, 2, 3, 4 is there but no payload,
    // so the verdict must come from the header.
    Bytes overLimit16 = {kFin | 2, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4};
    // Declares 2^64 - 1 bytes. Adding a header size or an earlier fragment's length to that would
    // wrap around to a small number, so the limit has to be checked without such a sum.
    Bytes hugeLength = {kFin | 2, 0x80 | 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 9, 9, 9, 9};
    // 134 bytes: 2 header, 2 length, 4 key and 126 payload. Reads of 3 and 3 therefore cut it
    // inside the length and again inside the key.
    const Bytes split = farEndFrame(kFin | 2, b126, true);
    // 133 of the 134 bytes. Nothing may reach the sink, and all 133 must still be staged.
    const Bytes splitButLast(split.begin(), split.end() - 1);
    // Where a row fails, its expected bytes are those delivered before the failure. In
    // FragmentsOverLimitClose 40000 + 30000 = 70000 exceeds 65536, yet the first fragment is
    // expected at the sink: fragments are handed on without waiting for the end of the message.
    // BytesAfterMessageStaged leaves 3 bytes, two of header and one of the key. The close bodies
    // are big-endian codes: 0x03e8 is 1000, 0x0bb8 is 3000 and 0x03e7 is 999.
    return {
        {"EmptyBinary", farEndFrame(kFin | 2, {}, true), {}, Decoder::Result::ok, {}},
        {"Length125Masked", farEndFrame(kFin | 2, b125, true), {}, Decoder::Result::ok, b125},
        {"Length125Unmasked", farEndFrame(kFin | 2, b125, false), {}, Decoder::Result::ok, b125},
        {"Length126Uses16BitLength", farEndFrame(kFin | 2, b126, true), {}, Decoder::Result::ok, b126},
        {"Length65535Unmasked", farEndFrame(kFin | 2, b65535, false), {}, Decoder::Result::ok, b65535},
        {"Length65536Uses64BitLength", farEndFrame(kFin | 2, b65536, true), {}, Decoder::Result::ok, b65536},
        {"SplitOverThreeReads", split, {1, 60}, Decoder::Result::ok, b126},
        {"HeaderSplitInsideLengthAndKey", split, {3, 3}, Decoder::Result::ok, b126},
        {"PartialMessageWaits", splitButLast, {1, 60}, Decoder::Result::ok, {}, splitButLast.size()},
        {"TextPingPongCloseIgnored",
         concat({farEndFrame(kFin | 1, pattern(10, 9), true), farEndFrame(kFin | 9, pattern(4, 8), true),
                 farEndFrame(kFin | 10, pattern(4, 7), false), farEndFrame(kFin | 8, {0x03, 0xe8}, true),
                 farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::ok,
         small},
        {"BinaryFragmentsWithPingBetween",
         concat({farEndFrame(2, pattern(30, 1), true), farEndFrame(kFin | 9, {}, true),
                 farEndFrame(0, pattern(20, 31), true), farEndFrame(kFin | 0, pattern(10, 51), false)}),
         {},
         Decoder::Result::ok,
         concat({pattern(30, 1), pattern(20, 31), pattern(10, 51)})},
        {"TextFragmentsIgnored",
         concat({farEndFrame(1, pattern(30, 1), true), farEndFrame(kFin | 0, pattern(20, 2), true),
                 farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::ok,
         small},
        {"StrayContinuationIgnored",
         concat({farEndFrame(kFin | 0, pattern(20, 2), true), farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::ok,
         small},
        {"OneByteOverLimitCloses", overLimit64, {}, Decoder::Result::tooLong, {}},
        {"OverLimitClosesBeforePayloadArrives", overLimit16, {}, Decoder::Result::tooLong, {}},
        {"LargestLengthClosesWithoutReading", hugeLength, {}, Decoder::Result::tooLong, {}},
        {"FragmentsOverLimitClose",
         concat({farEndFrame(2, pattern(40000, 1), false), farEndFrame(kFin | 0, pattern(30000, 2), false)}),
         {},
         Decoder::Result::tooLong,
         pattern(40000, 1)},
        // 45090 + 24910 bytes: the continuation's header alone decides.
        {"FragmentsOverLimitCloseFromTheContinuationsHeader",
         concat({farEndFrame(2, pattern(45090, 1), false), Bytes{0, 126, 0x61, 0x4e}}),
         {},
         Decoder::Result::tooLong,
         pattern(45090, 1)},
        {"BytesAfterMessageStaged",
         concat({farEndFrame(kFin | 2, small, true), Bytes{kFin | 2, 0x85, 1}}),
         {},
         Decoder::Result::ok,
         small,
         3},
        // A server following RFC 6455 refuses a client's unmasked frame,
        // whatever its opcode, from its header alone.
        {"UnmaskedBinaryRefusedWhereMaskRequired",
         concat({farEndFrame(kFin | 2, small, true), farEndFrame(kFin | 2, pattern(5, 1), false)}),
         {},
         Decoder::Result::unmasked,
         small,
         0,
         {true, false}},
        {"UnmaskedPingRefusedWhereMaskRequired",
         concat({farEndFrame(kFin | 9, {}, false), farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::unmasked,
         {},
         0,
         {true, false}},
        {"UnmaskedHeaderRefusedBeforeItsPayload",
         Bytes{kFin | 2, 100},
         {},
         Decoder::Result::unmasked,
         {},
         0,
         {true, false}},
        // Framing RFC 6455 forbids is refused on every path, from the
        // frame's header where the header decides it.
        {"Rsv1Refused", farEndFrame(kFin | 0x40 | 2, small, true), {}, Decoder::Result::protocolError, {}},
        {"Rsv3Refused", farEndFrame(kFin | 0x10 | 2, small, true), {}, Decoder::Result::protocolError, {}},
        {"ReservedDataOpcodeRefused", farEndFrame(kFin | 3, {}, true), {}, Decoder::Result::protocolError, {}},
        {"ReservedControlOpcodeRefused", farEndFrame(kFin | 0xb, {}, true), {}, Decoder::Result::protocolError, {}},
        {"PingOver125BytesRefusedFromItsHeader",
         Bytes{kFin | 9, 0x80 | 126, 0, 200},
         {},
         Decoder::Result::protocolError,
         {}},
        {"Ping125BytesPasses",
         concat({farEndFrame(kFin | 9, pattern(125, 1), true), farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::ok,
         small},
        {"FragmentedPingRefused", farEndFrame(9, {}, true), {}, Decoder::Result::protocolError, {}},
        {"LengthOf5In16BitsRefused", Bytes{kFin | 2, 126, 0, 5, 1, 2, 3, 4, 5}, {}, Decoder::Result::protocolError, {}},
        {"LengthOf65535In64BitsRefusedFromItsHeader",
         Bytes{kFin | 2, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
         {},
         Decoder::Result::protocolError,
         {}},
        // Where messages are held to RFC 6455 too.
        {"StrayContinuationRefusedWhereStrict",
         concat({farEndFrame(kFin | 2, small, true), farEndFrame(kFin | 0, pattern(20, 2), true)}),
         {},
         Decoder::Result::protocolError,
         small,
         0,
         {true, true, true}},
        {"DataFrameInsideUnfinishedMessageRefusedWhereStrict",
         concat({farEndFrame(2, pattern(20, 1), true), farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::protocolError,
         pattern(20, 1),
         0,
         {true, true, true}},
        {"CloseWithSendableCodesOrNoneWhereStrict",
         concat({farEndFrame(kFin | 8, {0x03, 0xe8}, true), farEndFrame(kFin | 8, {0x0b, 0xb8, 'o', 'k'}, true),
                 farEndFrame(kFin | 8, {}, true), farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::ok,
         small,
         0,
         {true, true, true}},
        {"CloseCode999RefusedWhereStrict",
         farEndFrame(kFin | 8, {0x03, 0xe7}, true),
         {},
         Decoder::Result::protocolError,
         {},
         0,
         {true, true, true}},
        {"CloseOneByteBodyRefusedWhereStrict",
         farEndFrame(kFin | 8, {0x03}, true),
         {},
         Decoder::Result::protocolError,
         {},
         0,
         {true, true, true}},
        {"CloseCode999PassesOtherwise",
         concat({farEndFrame(kFin | 8, {0x03, 0xe7}, true), farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::ok,
         small},
        {"TextCarriesFramesWhereAsked",
         concat({farEndFrame(1, transformed(pattern(30, 1)), true), farEndFrame(kFin | 0, pattern(20, 2), true),
                 farEndFrame(kFin | 2, small, true)}),
         {},
         Decoder::Result::ok,
         concat({pattern(30, 1), pattern(20, 2), small}),
         0,
         {true, true}},
    };
}

class DecodeTable : public testing::TestWithParam<DecodeCase>
{
};

// Feeds the stream in the row's read sizes, then the remainder at once, and compares the last
// result, the delivered bytes and either the staged count or the error text.
TEST_P(DecodeTable, HandsOverFrameBytes)
{
    const DecodeCase& c = GetParam();
    Decoder decoder(c.options);
    CollectingSink sink;
    Decoder::Result result = Decoder::Result::ok;
    size_t offset = 0;
    // The sizes must add up to no more than the stream, since nothing here bounds them. For {1,
    // 60} on 134 bytes the reads are 1, 60 and a last one of 73.
    for (size_t read : c.reads)
    {
        ASSERT_EQ(Decoder::Result::ok, decoder.feed(c.stream.data() + offset, read, sink));
        offset += read;
    }
    // A separate copy, so the last read does not lie behind the earlier ones in memory and the
    // decoder must join it to what it staged.
    const Bytes last(c.stream.begin() + static_cast<std::ptrdiff_t>(offset), c.stream.end());
    result = decoder.feed(last.data(), last.size(), sink);
    EXPECT_EQ(c.result, result) << decoder.lastError();
    EXPECT_EQ(c.expected, sink.received);
    // The staged count matters only while decoding can go on; after a failure the decoder must
    // instead explain itself in lastError().
    if (result == Decoder::Result::ok)
        EXPECT_EQ(c.stagedAfter, decoder.stagedBytes());
    else
        EXPECT_FALSE(decoder.lastError().empty());
}

// The row's name becomes the test's suffix, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTable, testing::ValuesIn(decodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// Both messages arrive in one read. The sink turns down the first, so the second must neither be
// delivered nor remain staged.
TEST(WebSocketDecoder, RefusalStopsAtTheRefusedMessage)
{
    Decoder decoder;
    CollectingSink sink;
    sink.refuse = true;
    const Bytes stream =
        concat({farEndFrame(kFin | 2, pattern(5, 1), true), farEndFrame(kFin | 2, pattern(5, 2), true)});
    EXPECT_EQ(Decoder::Result::refused, decoder.feed(stream.data(), stream.size(), sink));
    EXPECT_EQ(1u, sink.calls);
    EXPECT_EQ(0u, decoder.stagedBytes());
}

// Close, ping and pong frames reach the sink unmasked and untransformed,
// between the messages around them; a sink that stops at one ends the
// decoding there.
TEST(WebSocketDecoder, ControlFramesReachTheSinkInOrder)
{
    // Masks are required and text is not delivered, so the frames below are all masked.
    Decoder decoder(Decoder::Options{true, false});
    CollectingSink sink;
    sink.stopAt = WebSocketFrames::kOpClose;
    const Bytes first = pattern(10, 1);
    const Bytes stream =
        concat({farEndFrame(2, first, true), farEndFrame(kFin | 9, {'h', 'i'}, true),
                farEndFrame(kFin | 0, pattern(5, 2), true), farEndFrame(kFin | 10, {}, true),
                farEndFrame(kFin | 8, {0x03, 0xe8}, true), farEndFrame(kFin | 2, pattern(5, 3), true)});
    EXPECT_EQ(Decoder::Result::stopped, decoder.feed(stream.data(), stream.size(), sink));
    // The ping between the two fragments must not break the message, and the binary message after
    // the close must not appear.
    EXPECT_EQ(concat({first, pattern(5, 2)}), sink.received);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((std::vector<Bytes>{{9, 'h', 'i'}, {10}, {8, 0x03, 0xe8}}), sink.controls);
}

// The codes defined for the wire and those left to applications; never the
// ones that stand for a close without code, nor the reserved ones.
TEST(WebSocketCloseCodes, OnlyCodesAFarEndMaySendAreSendable)
{
    for (const uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1014, 3000, 4999})
        EXPECT_TRUE(WebSocketFrames::isSendableCloseCode(code)) << code;
    // Includes the neighbours of the accepted ranges (999, 2999 and 5000) and both ends of the
    // 16-bit range.
    for (const uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
        EXPECT_FALSE(WebSocketFrames::isSendableCloseCode(code)) << code;
}

// One row serves both writers: expectedHeader is the masked form, and the unmasked test clears the
// mask bit itself.
struct HeaderCase
{
    const char* name;
    size_t length;
    Bytes expectedHeader; // without the key
};

class HeaderTable : public testing::TestWithParam<HeaderCase>
{
};

TEST_P(HeaderTable, MaskedMessageDecodesBackToTheFrame)
{
    const HeaderCase& c = GetParam();
    const Bytes frame = pattern(c.length, 11);
    // Four different bytes, so a key written in the wrong order is noticed.
    const uint32_t key = 0xa1b2c3d4;
    Bytes message;
    WebSocketFrames::appendMaskedBinaryMessage(frame.data(), frame.size(), key, message);
    const size_t headerLength = c.expectedHeader.size() + 4;
    // Fatal on failure, because the slices below rely on this size. For Length126 it is 4 + 4 +
    // 126 = 134.
    ASSERT_EQ(headerLength + c.length, message.size());
    EXPECT_EQ(c.expectedHeader, Bytes(message.begin(), message.begin() + c.expectedHeader.size()));
    EXPECT_EQ((Bytes{0xa1, 0xb2, 0xc3, 0xd4}),
              Bytes(message.begin() + c.expectedHeader.size(), message.begin() + headerLength));

    Decoder decoder;
    CollectingSink sink;
    ASSERT_EQ(Decoder::Result::ok, decoder.feed(message.data(), message.size(), sink));
    EXPECT_EQ(frame, sink.received);
}

TEST_P(HeaderTable, UnmaskedMessageDecodesBackToTheFrame)
{
    const HeaderCase& c = GetParam();
    const Bytes frame = pattern(c.length, 13);
    Bytes header = c.expectedHeader;
    // Clears the mask bit and leaves the length: 0xfe becomes 0x7e, still the marker for a 16-bit
    // length.
    header[1] &= 0x7f;
    // Appended behind what the output already holds.
    Bytes message{0x01};
    WebSocketFrames::appendUnmaskedBinaryMessage(frame.data(), frame.size(), message);
    ASSERT_EQ(1 + header.size() + c.length, message.size());
    EXPECT_EQ(0x01, message[0]);
    EXPECT_EQ(header, Bytes(message.begin() + 1, message.begin() + 1 + static_cast<std::ptrdiff_t>(header.size())));

    Decoder decoder;
    CollectingSink sink;
    // Skips the leading 0x01, which is not part of the message.
    ASSERT_EQ(Decoder::Result::ok, decoder.feed(message.data() + 1, message.size() - 1, sink));
    EXPECT_EQ(frame, sink.received);
}

// In the second byte 0xfe is the mask bit with 126 and 0xff the mask bit with 127, so the rows
// show each length form at its edges.
INSTANTIATE_TEST_SUITE_P(Table, HeaderTable,
                         testing::Values(HeaderCase{"Empty", 0, {0x82, 0x80}},
                                         HeaderCase{"Length125", 125, {0x82, 0x80 | 125}},
                                         HeaderCase{"Length126", 126, {0x82, 0xfe, 0x00, 0x7e}},
                                         HeaderCase{"Length65535", 65535, {0x82, 0xfe, 0xff, 0xff}},
                                         HeaderCase{"Length65536", 65536, {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0}}),
                         [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(WebSocketHeaders, ServerHeaderIsUnmaskedAndFinal)
{
    struct Case
    {
        uint8_t opcode;
        size_t length;
        Bytes expected;
    };
    for (const Case& c :
         {Case{WebSocketFrames::kOpBinary, 0, {0x82, 0x00}}, Case{WebSocketFrames::kOpPong, 125, {0x8a, 125}},
          Case{WebSocketFrames::kOpBinary, 126, {0x82, 126, 0x00, 0x7e}},
          Case{WebSocketFrames::kOpClose, 2, {0x88, 0x02}},
          Case{WebSocketFrames::kOpBinary, 65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}}})
    {
        // Only the prefix whose length the writer returns is filled and compared; the rest of the
        // buffer stays uninitialized.
        uint8_t header[WebSocketFrames::kMaxHeaderBytes];
        const size_t length = WebSocketFrames::writeUnmaskedHeader(c.opcode, c.length, header);
        EXPECT_EQ(c.expected, Bytes(header, header + length)) << c.length;
    }
}

// The tests here depend on the self-inverse property: the same function prepares a far end's bytes
// and restores them.
TEST(WebSocketTransform, IsSelfInverseAndChangesEveryByte)
{
    // Every byte value once, each at the position equal to its value.
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    Bytes once = all;
    WebSocketFrames::transform(once.data(), once.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_NE(all[i], once[i]) << i;
    WebSocketFrames::transform(once.data(), once.size());
    EXPECT_EQ(all, once);
}

} // namespace
