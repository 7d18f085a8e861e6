#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The websocket message layer of links that carry wire frames inside
// websocket binary messages: the header the server writes, the byte transform
// both ends apply, and the decoder of the far end's messages. Pure: no
// sockets, no logging, no threads.
namespace WebSocketFrames
{

// The longest message (one websocket frame's payload, or the fragments of one
// message together) a far end may send. A wire frame is far shorter; the cap
// bounds what a link stages before the message is whole.
constexpr size_t kMaxMessageBytes = 64 * 1024;
// Longest header: 2 bytes, 8 length bytes, 4 masking-key bytes.
constexpr size_t kMaxHeaderBytes = 14;

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xa;

// The longest payload of a close, ping or pong frame.
constexpr size_t kMaxControlPayloadBytes = 125;

// Status codes of the close frame the server sends when it fails a
// connection for what it received.
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseInvalidPayload = 1007;
constexpr uint16_t kCloseMessageTooBig = 1009;

// Whether a far end may put code in a close frame: the codes defined for
// use on the wire (1000-1003, 1007-1014) and those left to libraries and
// applications (3000-4999). 1005 and 1006 only ever stand for a close
// without code, and the rest are reserved.
bool isSendableCloseCode(uint16_t code);

// The fixed, self-inverse byte transform every byte of a frame passes through
// on both websocket paths, in both directions.
void transform(uint8_t* bytes, size_t length);

// Writes the header of one final, masked binary message of payloadLength
// bytes under maskKey (most significant byte first) into out; returns its
// length (6, 8 or 14).
size_t writeMaskedBinaryHeader(size_t payloadLength, uint32_t maskKey, uint8_t out[kMaxHeaderBytes]);

// Writes the header of one final, unmasked message with opcode of
// payloadLength bytes, as a server sends it, into out; returns its length
// (2, 4 or 10).
size_t writeUnmaskedHeader(uint8_t opcode, size_t payloadLength, uint8_t out[kMaxHeaderBytes]);

// Appends to out one final, masked binary message carrying frame: the
// header, then each byte transformed and masked. frame is not changed (it may
// be shared by several links).
void appendMaskedBinaryMessage(const uint8_t* frame, size_t length, uint32_t maskKey, std::vector<uint8_t>& out);

// As appendMaskedBinaryMessage, without a mask: the header (2, 4 or 10
// bytes), then each byte transformed.
void appendUnmaskedBinaryMessage(const uint8_t* frame, size_t length, std::vector<uint8_t>& out);

// Where decoded bytes go: the transformed payload of binary messages
// (continuation fragments of a binary message included), in order. False
// refuses them: the decoder stops and the link is closed.
class IPayloadSink
{
  public:
    virtual ~IPayloadSink() = default;
    virtual bool onPayload(const uint8_t* bytes, size_t length) = 0;
    // A close, ping or pong frame, its payload unmasked and not transformed.
    // False stops the decoder. Dropped unless a sink answers them.
    virtual bool onControl(uint8_t opcode, const uint8_t* payload, size_t length)
    {
        (void)opcode;
        (void)payload;
        (void)length;
        return true;
    }
};

// Decodes the far end's websocket frames as they arrive in reads of any
// size. By default a mask is optional and text messages (with their
// continuations) are dropped. Every rule is judged from a frame's header
// where the header decides it, before its payload is waited for. One link's
// read thread only.
class Decoder
{
  public:
    struct Options
    {
        // A frame without mask ends the decoding: RFC 6455 requires a server
        // to close the connection of a client that does not mask.
        bool requireMask = false;
        // Text messages carry frame bytes as binary messages do.
        bool textCarriesFrames = false;
        // A continuation with no message to continue, a data message begun
        // while another is unfinished, and a close frame whose body is no
        // status code a far end may send end the decoding. Otherwise the
        // continuation is dropped, the new message ends the unfinished one
        // and the close reaches the sink as it came.
        bool strictMessages = false;
    };
    enum class Result
    {
        ok,       // everything whole was handed over; the rest is staged
        tooLong,  // a message over kMaxMessageBytes: close the link
        refused,  // the sink refused payload: close the link
        unmasked, // a frame without mask where one is required: close the link
        stopped,  // the sink stopped at a control frame
        // Framing RFC 6455 forbids, whatever the options: RSV bits (no
        // extension is ever negotiated), a reserved opcode, a control frame
        // over kMaxControlPayloadBytes or fragmented, a length not in its
        // shortest form; and what strictMessages refuses. Close the link.
        protocolError,
    };

    Decoder() = default;
    explicit Decoder(Options options) : _options(options) {}

    Result feed(const uint8_t* bytes, size_t length, IPayloadSink& sink);
    // Forgets staged bytes and the message in progress.
    void reset();
    // Bytes received and not yet part of a whole websocket frame.
    size_t stagedBytes() const { return _staging.size() - _consumed; }
    // The reason of the last result other than ok.
    const std::string& lastError() const { return _lastError; }
    // The status code of the close frame that answers a result other than
    // ok: 1002, 1007 or 1009; 0 for stopped, where the sink decided.
    static uint16_t closeCodeFor(Result result);

  private:
    Result decodeStaged(IPayloadSink& sink);
    Result fail(std::string reason);

    Options _options;
    std::vector<uint8_t> _staging;
    size_t _consumed = 0; // bytes at the front of _staging already decoded
    // A message carrying frame bytes whose final fragment has not come: its
    // continuation fragments carry frame bytes too.
    bool _binaryInProgress = false;
    // A dropped text message in progress: its continuations are dropped.
    bool _textInProgress = false;
    size_t _messageBytes = 0; // of the fragmented message in progress
    std::string _lastError;
};

} // namespace WebSocketFrames
