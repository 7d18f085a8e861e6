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

// The fixed, self-inverse byte transform every byte of a frame passes through
// on both websocket paths, in both directions.
void transform(uint8_t* bytes, size_t length);

// Writes the header of one final, masked binary message of payloadLength
// bytes under maskKey (most significant byte first) into out; returns its
// length (6, 8 or 14).
size_t writeMaskedBinaryHeader(size_t payloadLength, uint32_t maskKey, uint8_t out[kMaxHeaderBytes]);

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
};

// Decodes the far end's websocket frames (mask optional) as they arrive in
// reads of any size. Text messages and their continuations, close, ping and
// pong frames are dropped without a reply. One link's read thread only.
class Decoder
{
  public:
    enum class Result
    {
        ok,      // everything whole was handed over; the rest is staged
        tooLong, // a message over kMaxMessageBytes: close the link
        refused, // the sink refused payload: close the link
    };

    Result feed(const uint8_t* bytes, size_t length, IPayloadSink& sink);
    // Forgets staged bytes and the message in progress.
    void reset();
    // Bytes received and not yet part of a whole websocket frame.
    size_t stagedBytes() const { return _staging.size() - _consumed; }
    // The reason of the last tooLong or refused result.
    const std::string& lastError() const { return _lastError; }

  private:
    Result decodeStaged(IPayloadSink& sink);

    std::vector<uint8_t> _staging;
    size_t _consumed = 0; // bytes at the front of _staging already decoded
    // A binary message whose final fragment has not come: its continuation
    // fragments carry frame bytes too.
    bool _binaryInProgress = false;
    // A text message in progress: its continuations are dropped.
    bool _textInProgress = false;
    size_t _messageBytes = 0; // of the fragmented message in progress
    std::string _lastError;
};

} // namespace WebSocketFrames
