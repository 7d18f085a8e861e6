/*
 * Collects the members of one control message in a JSON object and turns them into a single pooled
 * frame for the destination queue. The setters fill the body; sendWithToken serialises it, checks
 * its size, writes the header in host order and enqueues the frame. Sending does not change the
 * message.
 */
#include "server/wire/OutboundMessage.h"

#include <cstring>
#include <string>

#include "server/links/IReferencedBufferQueue.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"

namespace ProtocolUtils
{

OutboundMessage::OutboundMessage(BufferPool* pool, MessageType type, IReferencedBufferQueue* destination)
    : _pool(pool), _type(type), _destination(destination)
{
}

void OutboundMessage::setString(const char* key, const std::string& value)
{
    _body[key] = value;
    _hasBody = true;
}

void OutboundMessage::setUint16(const char* key, uint16_t value)
{
    // Widened so that the JSON value is stored as an unsigned integer.
    _body[key] = static_cast<uint64_t>(value);
    _hasBody = true;
}

void OutboundMessage::setJson(const char* key, const nlohmann::json& value)
{
    _body[key] = value;
    _hasBody = true;
}

size_t OutboundMessage::send()
{
    return sendWithToken(0);
}

size_t OutboundMessage::sendWithToken(uint32_t requestValue)
{
    // 0 cannot be mistaken for a length, because even a bare header counts 10 bytes.
    if (_pool == nullptr || _destination == nullptr)
        return 0;

    std::string text;
    if (_hasBody)
    {
        // Object keys come out in ascending byte order (the JSON object is an
        // ordered map), compact, with invalid UTF-8 replaced rather than thrown.
        text = _body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (text.size() > kMaxFramePayload)
    {
        // Every receiver refuses a longer frame and would drop the link.
        const char* name = messageTypeName(static_cast<uint16_t>(_type));
        CV_LOGE("Connection", "{%p} %s body of %zu bytes exceeds the frame payload limit of %u bytes; not sent",
                static_cast<void*>(_destination), name != nullptr ? name : "message", text.size(),
                static_cast<unsigned>(kMaxFramePayload));
        return 0;
    }

    const size_t frameLength = kFrameHeaderSize + text.size();
    // Null data asks for room without filling it; the header and the copy below then write the
    // whole frame.
    ReferencedBuffer* frame = _pool->allocate(nullptr, frameLength);
    if (frame == nullptr)
        return 0;

    unsigned char* bytes = frame->payload().data();
    FrameHeader header;
    header.version = kProtocolVersion;
    header.flags = 0;
    header.opcode = static_cast<uint16_t>(_type);
    header.requestValue = requestValue;
    // The cast loses nothing, as the limit check above keeps the size at 31744 or less.
    header.payloadLength = static_cast<uint16_t>(text.size());
    writeHostHeader(bytes, header);
    if (!text.empty())
        std::memcpy(bytes + kFrameHeaderSize, text.data(), text.size());

    _destination->enqueue(frame);
    // Drops the reference that allocate gave this method; the queue must hold its own by now.
    frame->release();
    return frameLength;
}

} // namespace ProtocolUtils
