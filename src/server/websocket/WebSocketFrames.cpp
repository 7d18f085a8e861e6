/*
 * Builds and decodes websocket frames whose payload passes through a fixed byte transform. The
 * append functions write a header, copy the caller's frame behind it and change only that copy. In
 * the other direction, Decoder::feed stages the bytes of a read and decodeStaged takes whole
 * frames off the front, unmasking and transforming them in place before a sink gets them. A
 * partial frame stays staged for the next feed, while the flags and byte count of a fragmented
 * message outlive the frames they came from. Any result other than ok drops that state, and
 * closeCodeFor turns the result into the close code to send.
 */
#include "server/websocket/WebSocketFrames.h"

#include <cstring>

#include "shared/Utils.h"

namespace WebSocketFrames
{

namespace
{

constexpr uint8_t kFinalBit = 0x80;
// Same value as kFinalBit but in another byte: this one shares the second header byte with the
// 7-bit length, the final bit shares the first with the opcode.
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kControlBit = 0x08;
constexpr uint8_t kReservedBits = 0x70;
// In the 7-bit field 126 and 127 are no lengths: they announce 2 or 8 length bytes, most
// significant first.
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

// Writes the length field (7 bits after maskBit, then 16 or 64 bits) at out.
size_t writeLength(uint8_t maskBit, size_t payloadLength, uint8_t* out)
{
    size_t at = 0;
    // Picks the shortest form, the only one decodeStaged accepts. With no mask bit, 125 is the
    // single byte 0x7d and 300 becomes 0x7e 0x01 0x2c.
    if (payloadLength <= 125)
    {
        out[at++] = static_cast<uint8_t>(maskBit | payloadLength);
    }
    else if (payloadLength <= 0xffff)
    {
        out[at++] = maskBit | kLength16;
        out[at++] = static_cast<uint8_t>(payloadLength >> 8);
        out[at++] = static_cast<uint8_t>(payloadLength);
    }
    else
    {
        out[at++] = maskBit | kLength64;
        // Widened first: a shift by 56 would be undefined where size_t has 32 bits.
        const uint64_t length = payloadLength;
        for (int shift = 56; shift >= 0; shift -= 8)
            out[at++] = static_cast<uint8_t>(length >> shift);
    }
    return at;
}

// Appends header and frame to out; returns where the frame's bytes begin.
uint8_t* appendMessage(const uint8_t* header, size_t headerLength, const uint8_t* frame, size_t length,
                       std::vector<uint8_t>& out)
{
    // Kept as an offset because resize may move the buffer. For the same reason frame must not
    // point into out.
    const size_t start = out.size();
    out.resize(start + headerLength + length);
    uint8_t* at = out.data() + start;
    std::memcpy(at, header, headerLength);
    at += headerLength;
    // An empty frame may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (length != 0)
        std::memcpy(at, frame, length);
    transform(at, length);
    return at;
}

} // namespace

void transform(uint8_t* bytes, size_t length)
{
    Utils::invertBytes(bytes, length);
}

size_t writeMaskedBinaryHeader(size_t payloadLength, uint32_t maskKey, uint8_t out[kMaxHeaderBytes])
{
    size_t at = 0;
    out[at++] = kFinalBit | kOpBinary;
    at += writeLength(kMaskBit, payloadLength, out + at);
    for (int shift = 24; shift >= 0; shift -= 8)
        out[at++] = static_cast<uint8_t>(maskKey >> shift);
    return at;
}

size_t writeUnmaskedHeader(uint8_t opcode, size_t payloadLength, uint8_t out[kMaxHeaderBytes])
{
    // The mask keeps a stray high bit of opcode out of the reserved and final bits.
    out[0] = static_cast<uint8_t>(kFinalBit | (opcode & 0x0f));
    return 1 + writeLength(0, payloadLength, out + 1);
}

void appendMaskedBinaryMessage(const uint8_t* frame, size_t length, uint32_t maskKey, std::vector<uint8_t>& out)
{
    uint8_t header[kMaxHeaderBytes];
    const size_t headerLength = writeMaskedBinaryHeader(length, maskKey, header);
    // The key is the last 4 bytes of the header, whichever length form comes before it.
    const uint8_t* key = header + headerLength - 4;
    uint8_t* at = appendMessage(header, headerLength, frame, length, out);
    // The mask goes over the already transformed bytes, so a receiver unmasks first and transforms
    // second, as decodeStaged does. The key index counts from the first payload byte, not from the
    // start of the header.
    for (size_t i = 0; i < length; ++i)
        at[i] ^= key[i & 3];
}

void appendUnmaskedBinaryMessage(const uint8_t* frame, size_t length, std::vector<uint8_t>& out)
{
    uint8_t header[kMaxHeaderBytes];
    const size_t headerLength = writeUnmaskedHeader(kOpBinary, length, header);
    appendMessage(header, headerLength, frame, length, out);
}

bool isSendableCloseCode(uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

uint16_t Decoder::closeCodeFor(Result result)
{
    switch (result)
    {
    case Result::tooLong:
        return kCloseMessageTooBig;
    case Result::refused:
        return kCloseInvalidPayload;
    case Result::unmasked:
    case Result::protocolError:
        return kCloseProtocolError;
    case Result::ok:
    case Result::stopped:
        break;
    }
    return 0;
}

Decoder::Result Decoder::fail(std::string reason)
{
    _lastError = std::move(reason);
    return Result::protocolError;
}

// Leaves _lastError alone, so the reason can still be read after feed has reset a failed decoder.
void Decoder::reset()
{
    _staging.clear();
    _consumed = 0;
    _binaryInProgress = false;
    _textInProgress = false;
    _messageBytes = 0;
}

// The sink is called from inside this method with pointers into _staging. It must not call feed or
// reset on the same decoder, and must copy bytes it wants to keep.
Decoder::Result Decoder::feed(const uint8_t* bytes, size_t length, IPayloadSink& sink)
{
    if (length != 0)
        _staging.insert(_staging.end(), bytes, bytes + length);
    const Result result = decodeStaged(sink);
    if (result != Result::ok)
    {
        reset();
        return result;
    }
    // What stays is at most one partial message: moving it to the front keeps
    // the staging bounded by the message cap.
    _staging.erase(_staging.begin(), _staging.begin() + static_cast<std::ptrdiff_t>(_consumed));
    _consumed = 0;
    return Result::ok;
}

Decoder::Result Decoder::decodeStaged(IPayloadSink& sink)
{
    // Each turn takes one whole frame. Until the frame is complete nothing in the staging or the
    // message state changes, so returning early is harmless: the next feed parses the same header
    // again from its first byte.
    for (;;)
    {
        const size_t available = _staging.size() - _consumed;
        if (available < 2)
            return Result::ok;
        uint8_t* at = _staging.data() + _consumed;
        const bool final = (at[0] & kFinalBit) != 0;
        const uint8_t opcode = at[0] & 0x0f;
        const bool control = (opcode & kControlBit) != 0;
        const bool masked = (at[1] & kMaskBit) != 0;
        const uint8_t code = at[1] & 0x7f;
        if (!masked && _options.requireMask)
        {
            _lastError = "unmasked websocket frame";
            return Result::unmasked;
        }
        if ((at[0] & kReservedBits) != 0)
            return fail("websocket frame with reserved bits set");
        // Lets 0 to 2 and 8 to 10 through; 3 to 7 and 11 to 15 are refused.
        if (opcode > kOpBinary && (opcode < kOpClose || opcode > kOpPong))
            return fail("websocket frame with reserved opcode " + std::to_string(opcode));
        // Codes 126 and 127 fail here too, so a control frame never reaches the longer length
        // forms below.
        if (control && (!final || code > kMaxControlPayloadBytes))
            return fail(final ? "websocket control frame of more than 125 bytes"
                              : "fragmented websocket control frame");
        // Control frames are exempt because they may come between the fragments of a message.
        if (_options.strictMessages && !control)
        {
            const bool inProgress = _binaryInProgress || _textInProgress;
            if (opcode == kOpContinuation && !inProgress)
                return fail("websocket continuation frame with no message to continue");
            if (opcode != kOpContinuation && inProgress)
                return fail("websocket data frame inside an unfinished message");
        }
        size_t header = 2;
        uint64_t payload = code;
        if (code == kLength16)
        {
            header = 4;
            if (available < header)
                return Result::ok;
            // Bytes 0x01 0x2c give 300.
            payload = (static_cast<uint64_t>(at[2]) << 8) | at[3];
        }
        else if (code == kLength64)
        {
            header = 10;
            if (available < header)
                return Result::ok;
            payload = 0;
            for (size_t i = 2; i < 10; ++i)
                payload = (payload << 8) | at[i];
        }
        // Before any sum: a far end's 8-byte length must not wrap the
        // arithmetic below.
        if (payload > kMaxMessageBytes)
        {
            _lastError = "websocket message of " + std::to_string(payload) + " bytes is over the limit of " +
                         std::to_string(kMaxMessageBytes);
            return Result::tooLong;
        }
        // The shortest form only, so that one length has one encoding.
        if ((code == kLength16 && payload <= 125) || (code == kLength64 && payload <= 0xffff))
            return fail("websocket length of " + std::to_string(payload) + " bytes not in its shortest form");
        const size_t length = static_cast<size_t>(payload);
        // A continuation is judged with what its message has gathered, from
        // its header too: a far end must not make the link wait for a
        // payload it will refuse anyway. No sum wraps: both are within the cap.
        const bool continues = opcode == kOpContinuation && (_binaryInProgress || _textInProgress);
        // With 60000 bytes gathered, a fragment of 5536 just reaches the cap of 65536 and one of
        // 5537 is refused.
        if (continues && _messageBytes + length > kMaxMessageBytes)
        {
            _lastError = "fragmented websocket message of more than " + std::to_string(kMaxMessageBytes) + " bytes";
            return Result::tooLong;
        }
        // Taken before header grows by the key's 4 bytes. The key may not have arrived yet, so it
        // is read only after the check below.
        const uint8_t* key = at + header;
        if (masked)
            header += 4;
        if (available < header + length)
            return Result::ok;
        uint8_t* data = at + header;
        // Runs once per frame, since the frame is whole by now; a second pass would put the mask
        // back.
        if (masked)
        {
            for (size_t i = 0; i < length; ++i)
                data[i] ^= key[i & 3];
        }
        _consumed += header + length;

        if (control)
        {
            // An empty body is allowed, a single byte is not. The length test comes first so that
            // data[1] is read only when it exists; 0x03 0xe8 is code 1000.
            if (_options.strictMessages && opcode == kOpClose && length != 0 &&
                (length < 2 || !isSendableCloseCode(static_cast<uint16_t>((data[0] << 8) | data[1]))))
                return fail("websocket close frame without a valid status code");
            // Control frames do not end a message.
            if (!sink.onControl(opcode, data, length))
            {
                _lastError = "decoding stopped at a control frame";
                return Result::stopped;
            }
            continue;
        }

        bool carriesFrames = false;
        if (opcode == kOpBinary || opcode == kOpText)
        {
            // A new data message ends any earlier one left unfinished.
            const bool carries = opcode == kOpBinary || _options.textCarriesFrames;
            // At most one of the two flags is set. Text that carries frames counts as binary here,
            // so its continuations are delivered too.
            _binaryInProgress = carries && !final;
            _textInProgress = !carries && !final;
            _messageBytes = final ? 0 : length;
            carriesFrames = carries;
        }
        else if (continues)
        {
            _messageBytes += length;
            // Read before the final fragment clears the flag, or the last piece of a message would
            // be dropped.
            carriesFrames = _binaryInProgress;
            if (final)
            {
                _binaryInProgress = false;
                _textInProgress = false;
                _messageBytes = 0;
            }
        }
        // Dropped text, a continuation with no message and empty payloads end here, so onPayload
        // never sees a length of 0.
        if (!carriesFrames || length == 0)
            continue;
        // Each fragment is handed over as soon as it is whole, without waiting for the message's
        // final one.
        transform(data, length);
        if (!sink.onPayload(data, length))
        {
            _lastError = "the frame parser refused the payload";
            return Result::refused;
        }
    }
}

} // namespace WebSocketFrames
