#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "server/wire/MessageType.h"

class BufferPool;
class IReferencedBufferQueue;

namespace ProtocolUtils
{

// Builds one control message and sends it as a frame to one link. Built on
// the stack for the duration of one send, on the thread that sends.
class OutboundMessage
{
  public:
    OutboundMessage(BufferPool* pool, MessageType type, IReferencedBufferQueue* destination);
    virtual ~OutboundMessage() = default;

    // Each setter replaces an earlier member of the same key. A message
    // without any member is sent as a bare header.
    void setString(const char* key, const std::string& value);
    void setUint16(const char* key, uint16_t value);
    void setJson(const char* key, const nlohmann::json& value);

    // Sends with request value 0; returns the frame length, or 0 when nothing
    // was sent (no pool buffer, or a body over kMaxFramePayload, which is
    // refused with an error line rather than sent with a cut length).
    size_t send();
    size_t sendWithToken(uint32_t requestValue);

    const nlohmann::json& body() const { return _body; }

  private:
    BufferPool* _pool;
    MessageType _type;
    nlohmann::json _body = nlohmann::json::object();
    bool _hasBody = false;
    IReferencedBufferQueue* _destination;
};

} // namespace ProtocolUtils
