#pragma once

#include <cstdint>

// The opcodes of the wire protocol (the 16-bit opcode of the frame header).
// Opcodes 6 and 8 belong to no message; a frame carrying them, or any value
// above apiMessage, is logged as unsupported by the receiver.
enum class MessageType : uint16_t
{
    registerStream = 1,
    registerStream_Response = 2,
    unregisterStream = 3,
    unregisterStream_Response = 4,
    blockStream = 5,
    unblockStream = 7,
    forwardStreamMessage = 9,
    roundtrip = 10,
    roundtrip_Response = 11,
    peerHello = 12,
    peerHello_Response = 13,
    peerStreamSubscribe = 14,
    peerStreamUnsubscribe = 15,
    serverMediaStreamingInfo = 16,
    udpStreamingAccepted = 17,
    udpStreamingNotAccepted = 18,
    hello = 19,
    udpStreamingSenderReport = 20,
    udpStreamingReceiverReport = 21,
    udpStreamingProbe_Request = 22,
    loopDetectionCheck = 23,
    peerAuth = 24,
    peerAuth_Response = 25,
    apiMessage = 26,
};

namespace ProtocolUtils
{

// The message's name as the catalogue spells it; null for opcodes no message uses.
const char* messageTypeName(uint16_t opcode);

// Whether the server handles this opcode when a link sends it.
bool isReceivedByServer(uint16_t opcode);

// Body keys, as the messages spell them (case-sensitive).
namespace Keys
{
constexpr const char* result = "result";
constexpr const char* leafId = "leafId";
constexpr const char* missionId = "missionId";
constexpr const char* streamId = "streamId";
constexpr const char* clientToken = "clientToken";
constexpr const char* serverToken = "serverToken";
constexpr const char* deviceId = "deviceId";
constexpr const char* nodeId = "nodeId";
constexpr const char* securityLevel = "securityLevel";
constexpr const char* forwardToUnicastMesh = "forwardToUnicastMesh";
constexpr const char* multicastReflectRxAddress = "multicastReflectRxAddress";
constexpr const char* multicastReflectRxPort = "multicastReflectRxPort";
constexpr const char* multicastReflectTxAddress = "multicastReflectTxAddress";
constexpr const char* multicastReflectTxPort = "multicastReflectTxPort";
constexpr const char* sig = "sig";
constexpr const char* tokens = "tokens";
constexpr const char* clientTs = "clientTs";
constexpr const char* skuUdpRxOk = "skuUdpRxOk";
constexpr const char* serverIoRxTsNs = "serverIoRxTsNs";
constexpr const char* serverIoTxTsNs = "serverIoTxTsNs";
constexpr const char* id = "id";
constexpr const char* name = "name";
constexpr const char* isMeshLeaf = "isMeshLeaf";
constexpr const char* domainName = "domainName";
constexpr const char* extraDomains = "extraDomains";
constexpr const char* capabilities = "capabilities";
constexpr const char* groupRestrictions = "groupRestrictions";
constexpr const char* type = "type";
constexpr const char* elements = "elements";
constexpr const char* peering = "peering";
constexpr const char* groups = "groups";
constexpr const char* key = "key";
constexpr const char* token = "token";
constexpr const char* block = "block";
constexpr const char* cryptoType = "cryptoType";
constexpr const char* sessionId = "sessionId";
constexpr const char* lastCtr = "lastCtr";
constexpr const char* streamingPwd = "streamingPwd";
constexpr const char* bytesInIvField = "bytesInIvField";
constexpr const char* address = "address";
constexpr const char* port = "port";
constexpr const char* keepaliveIntervalSecs = "keepaliveIntervalSecs";
constexpr const char* path = "path";
constexpr const char* pathNode = "i";
constexpr const char* pathConnection = "c";
constexpr const char* pathFarEnd = "p";
constexpr const char* pathTimestamp = "ts";
constexpr const char* material = "material";
constexpr const char* cert = "cert";
} // namespace Keys

// The "result" texts of replies.
namespace Results
{
constexpr const char* ok = "OK";
constexpr const char* notAllowed = "NotAllowed";
constexpr const char* noLeaf = "No leaf";
constexpr const char* noStream = "No stream";
constexpr const char* securityLevelTooHigh = "SecurityClassificationLevelTooHigh";
constexpr const char* notOnWhitelist = "NotOnWhitelist";
constexpr const char* onBlacklist = "OnBlacklist";
constexpr const char* generalFailure = "General failure";
} // namespace Results

// Capability names of hello and peerHello.
namespace Capabilities
{
constexpr const char* udpStreaming = "udpStreaming";
constexpr const char* peerRt = "peerRt";
constexpr const char* api = "api";
constexpr const char* interDomainRouting1 = "interDomainRouting1";
constexpr const char* tokenBlocking = "tokenBlocking";
constexpr const char* noMessageSigning = "noMessageSigning";
constexpr const char* sharedKeyAes256FullIv = "sharedKeyAes256FullIv";
constexpr const char* sharedKeyAes256IdxIv = "sharedKeyAes256IdxIv";
constexpr const char* sharedKeyChaCha20FullIv = "sharedKeyChaCha20FullIv";
constexpr const char* sharedKeyChaCha20IdxIv = "sharedKeyChaCha20IdxIv";
} // namespace Capabilities

} // namespace ProtocolUtils
