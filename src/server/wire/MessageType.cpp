/*
 * Two lookups over the 16-bit opcode of a frame header: one gives the name used in log lines, the
 * other tells whether the server handles the message when a link sends it. They share no state,
 * and each keeps its own list of cases, so a new message has to be added to both switches. Because
 * both have a default branch, compilers do not normally warn when an enumerator is left out.
 */
#include "server/wire/MessageType.h"

namespace ProtocolUtils
{

// Returns a string literal, which lives as long as the program and must not be freed. Callers have
// to allow for null: opcode 6 gives null, opcode 9 gives "forwardStreamMessage".
const char* messageTypeName(uint16_t opcode)
{
    // The cast is defined for any uint16_t, since the enum has a fixed underlying type; unassigned
    // values simply reach the default branch.
    switch (static_cast<MessageType>(opcode))
    {
    case MessageType::registerStream:
        return "registerStream";
    case MessageType::registerStream_Response:
        return "registerStream_Response";
    case MessageType::unregisterStream:
        return "unregisterStream";
    case MessageType::unregisterStream_Response:
        return "unregisterStream_Response";
    case MessageType::blockStream:
        return "blockStream";
    case MessageType::unblockStream:
        return "unblockStream";
    case MessageType::forwardStreamMessage:
        return "forwardStreamMessage";
    case MessageType::roundtrip:
        return "roundtrip";
    case MessageType::roundtrip_Response:
        return "roundtrip_Response";
    case MessageType::peerHello:
        return "peerHello";
    case MessageType::peerHello_Response:
        return "peerHello_Response";
    case MessageType::peerStreamSubscribe:
        return "peerStreamSubscribe";
    case MessageType::peerStreamUnsubscribe:
        return "peerStreamUnsubscribe";
    case MessageType::serverMediaStreamingInfo:
        return "serverMediaStreamingInfo";
    case MessageType::udpStreamingAccepted:
        return "udpStreamingAccepted";
    case MessageType::udpStreamingNotAccepted:
        return "udpStreamingNotAccepted";
    case MessageType::hello:
        return "hello";
    case MessageType::udpStreamingSenderReport:
        return "udpStreamingSenderReport";
    case MessageType::udpStreamingReceiverReport:
        return "udpStreamingReceiverReport";
    case MessageType::udpStreamingProbe_Request:
        return "udpStreamingProbe_Request";
    case MessageType::loopDetectionCheck:
        return "loopDetectionCheck";
    case MessageType::peerAuth:
        return "peerAuth";
    case MessageType::peerAuth_Response:
        return "peerAuth_Response";
    case MessageType::apiMessage:
        return "apiMessage";
    default:
        return nullptr;
    }
}

// A named opcode is not necessarily a received one: peerAuth (24) has a name but gives false here,
// while peerAuth_Response (25) gives true.
bool isReceivedByServer(uint16_t opcode)
{
    switch (static_cast<MessageType>(opcode))
    {
    case MessageType::registerStream:
    case MessageType::unregisterStream:
    case MessageType::blockStream:
    case MessageType::unblockStream:
    case MessageType::forwardStreamMessage:
    case MessageType::roundtrip:
    case MessageType::roundtrip_Response:
    case MessageType::peerHello:
    case MessageType::peerHello_Response:
    case MessageType::peerStreamSubscribe:
    case MessageType::peerStreamUnsubscribe:
    case MessageType::udpStreamingAccepted:
    case MessageType::udpStreamingNotAccepted:
    case MessageType::hello:
    case MessageType::udpStreamingSenderReport:
    case MessageType::udpStreamingReceiverReport:
    case MessageType::udpStreamingProbe_Request:
    case MessageType::loopDetectionCheck:
    case MessageType::peerAuth_Response:
    case MessageType::apiMessage:
        return true;
    // Takes unassigned opcodes as well as registerStream_Response, unregisterStream_Response,
    // serverMediaStreamingInfo and peerAuth.
    default:
        return false;
    }
}

} // namespace ProtocolUtils
