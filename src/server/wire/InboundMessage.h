#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class ReferencedBuffer;

namespace ProtocolUtils
{

// The JSON body of one received control message. The frame is read only by
// parse; afterwards the message holds nothing of the frame, so it may cross
// to another thread after its creator released the frame.
//
// Used by one thread at a time.
class InboundMessage
{
  public:
    // frame is not owned and must stay valid until parse returns.
    explicit InboundMessage(const ReferencedBuffer* frame) : _frame(frame) {}
    virtual ~InboundMessage() = default;

    // Deepest nesting of arrays and objects a body may have (the body object
    // itself is level 1), far above any real request.
    static constexpr size_t kMaxBodyNestingDepth = 32;

    // Parses the payload (length from the host-order header) as exactly one
    // JSON value. False for an empty payload, a frame shorter than its header
    // says, text that is not JSON, or a body nested deeper than
    // kMaxBodyNestingDepth; the message is then unchanged.
    bool parse();

    // True with the member's value when the body is an object whose member
    // has a fitting kind; false with out untouched otherwise. Numbers take
    // integers, floating numbers (truncated toward zero, then cut to the
    // width) and booleans (0 or 1).
    bool getString(const char* key, std::string& out) const;
    bool getUint16(const char* key, uint16_t& out) const;
    bool getUint64(const char* key, uint64_t& out) const;
    bool getBool(const char* key, bool& out) const;
    // Copies any member; a missing one gives null. False only when the body
    // is not an object.
    bool getJson(const char* key, nlohmann::json& out) const;

    const nlohmann::json& body() const { return _body; }

  private:
    const ReferencedBuffer* _frame;
    nlohmann::json _body;
};

// The low 64 bits of a JSON number or boolean (see the getters); false for
// any other kind.
bool lowBits64(const nlohmann::json& value, uint64_t& out);

} // namespace ProtocolUtils
