/*
 * Handles the control messages arriving on one connection: stream registrations from clients,
 * hellos with capability lists, requests between peer servers, roundtrip probes, UDP streaming
 * answers and the reply to an authentication challenge. Most handlers parse the frame, update the
 * link's state and pass the request on to the owning server. A completed peer hello is the turning
 * point: registrations are admitted before it, peer requests after it. Each handler consumes the
 * frame reference it is given, also when it refuses the message. _setsLock guards the far-end
 * names, the capability names and the pending roundtrips.
 */
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "server/links/Connection.h"
#include "server/streams/DomainTable.h"
#include "server/wire/InboundMessage.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"
#include "shared/Certificates.h"
#include "shared/Digester.h"
#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/Signatures.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Connection";

// Mixed into every transformed stream id. Servers whose transformed stream
// keys are to match must share it, so it never changes.
constexpr const char kStreamIdPrivacySalt[] = "5C0E9A7B13D24F68A1E0B7C94D2F3A86";
// sizeof counts the terminating null, hence the minus one here and in the digest call. Hashing the
// null as well would change every transformed id.
static_assert(sizeof(kStreamIdPrivacySalt) - 1 == 32, "the salt is 32 hexadecimal characters");

// Group restriction types a peer may pass on in its hello.
constexpr int kGroupRestrictionNone = 0;
constexpr int kGroupRestrictionWhitelist = 1;

using FrameRef = RefPtr<ReferencedBuffer>;
using ProtocolUtils::InboundMessage;
namespace Keys = ProtocolUtils::Keys;
namespace Capabilities = ProtocolUtils::Capabilities;

// Reads from the start of the payload without a length check, so the frame must already hold a
// whole header.
ProtocolUtils::FrameHeader headerOf(const ReferencedBuffer* frame)
{
    return ProtocolUtils::readHostHeader(frame->payload().data());
}

std::string toUpper(std::string text)
{
    // std::toupper is undefined for negative values other than EOF, so each character passes
    // through unsigned char first. Without it a byte above 127 could arrive as a negative int
    // where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Starts from an empty text and drops the result of the lookup, so callers cannot tell a missing
// key from one sent empty. Where a text is required, the caller tests for emptiness itself.
std::string readString(const InboundMessage& message, const char* key)
{
    std::string value;
    message.getString(key, value);
    return value;
}

// A missing key reads as 0, like a 0 that was sent. The roundtrip response relies on this: a
// server timestamp of 0 means that no processing time can be worked out.
uint64_t readUint64(const InboundMessage& message, const char* key)
{
    uint64_t value = 0;
    message.getUint64(key, value);
    return value;
}

uint16_t readUint16(const InboundMessage& message, const char* key)
{
    uint16_t value = 0;
    message.getUint16(key, value);
    return value;
}

// A port as sent: a value outside 0..65535 becomes -1, which no check
// accepts, rather than its low 16 bits (70536 is not port 5000).
int32_t readPort(const InboundMessage& message, const char* key)
{
    const uint64_t value = readUint64(message, key);
    // The range is tested on the full 64 bits before narrowing: 65535 passes and 65536 gives -1. A
    // port that was not sent reads as 0, not as -1.
    return value <= 65535 ? static_cast<int32_t>(value) : -1;
}

bool readBool(const InboundMessage& message, const char* key)
{
    bool value = false;
    message.getBool(key, value);
    return value;
}

// Returns the first element with this name, so later ones of the same name (a subject may hold
// several OU entries) are passed over. The result refers into the caller's vector and is valid
// only as long as that vector is.
const std::string& certificateElement(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                                      const char* name)
{
    // Static, so that the reference returned when nothing matches outlives the call.
    static const std::string kEmpty;
    for (const ConfigurationObjects::CertificateSubjectElement& element : elements)
    {
        if (element.name == name)
            return element.value;
    }
    return kEmpty;
}

// A heap message for the forwarding handlers; null, with the handler's line,
// when the body cannot be parsed.
std::unique_ptr<InboundMessage> parseForwarded(const void* link, ReferencedBuffer* frame, const char* handler)
{
    std::unique_ptr<InboundMessage> message(new InboundMessage(frame));
    if (!message->parse())
    {
        CV_LOGE(kTag, "{%p} %s - cannot parse payload", link, handler);
        return nullptr;
    }
    return message;
}

} // namespace

// Turns a roundtrip time into a rating from 100 (fastest) down to 1. The bounds are exclusive: 1
// ms rates 100, 2 ms rates 90, 12 ms falls below 15 and rates 70, and 100 ms or more rates 1.
uint32_t Connection::rateRoundtripMs(uint32_t rtMs)
{
    struct Band
    {
        uint32_t belowMs;
        uint32_t rating;
    };
    // Must stay sorted by rising belowMs, because the first band that fits wins.
    static constexpr Band kBands[] = {{2, 100}, {5, 90},  {10, 80}, {15, 70}, {20, 60}, {25, 50},
                                      {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
    for (const Band& band : kBands)
    {
        if (rtMs < band.belowMs)
            return band.rating;
    }
    return 1;
}

// Remembers the timestamp of a probe this side sent, so that takePendingRoundtrip can later match
// the response to it.
void Connection::noteRoundtripSent(uint64_t clientTs)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    _pendingRoundtrips.push_back(clientTs);
    // Probes that are never answered would otherwise pile up. The oldest go first, so a very late
    // response may find its entry gone and is then ignored.
    while (_pendingRoundtrips.size() > kMaxPendingRoundtrips)
        _pendingRoundtrips.erase(_pendingRoundtrips.begin());
}

// Removes the entry it finds, so one sent probe accounts for one response. A repeated response, or
// one with an invented timestamp, returns false.
bool Connection::takePendingRoundtrip(uint64_t clientTs)
{
    std::lock_guard<std::mutex> guard(_setsLock);
    auto it = std::find(_pendingRoundtrips.begin(), _pendingRoundtrips.end(), clientTs);
    if (it == _pendingRoundtrips.end())
        return false;
    _pendingRoundtrips.erase(it);
    return true;
}

// Gives up the caller's reference to the frame. The header is copied out before that, since the
// frame may be gone after release().
void Connection::releaseUnsupported(ReferencedBuffer* frame)
{
    const ProtocolUtils::FrameHeader header = headerOf(frame);
    CV_LOGE(kTag, "{%p} unsupported op v=%u, f=%u, o=%u, t=%u, s=%u", this, static_cast<unsigned>(header.version),
            static_cast<unsigned>(header.flags), static_cast<unsigned>(header.opcode),
            static_cast<unsigned>(header.requestValue), static_cast<unsigned>(header.payloadLength));
    frame->release();
}

// Lets a message through only once the peer hello has completed. On false the frame has already
// been released, so the handler must return without touching it and must not adopt it first, or
// the reference would be dropped twice.
bool Connection::admitPeerOnlyMessage(ReferencedBuffer* frame)
{
    if (_peerHelloCompleted)
        return true;
    releaseUnsupported(frame);
    return false;
}

// The mirror of admitPeerOnlyMessage, with the same ownership rule: a link that has become a peer
// can no longer register or unregister streams as a client.
bool Connection::admitClientOnlyMessage(ReferencedBuffer* frame)
{
    if (!_peerHelloCompleted)
        return true;
    releaseUnsupported(frame);
    return false;
}

// A name of exactly kMaxDomainNameLength bytes is still accepted. Both hello handlers call this
// before the name is interned.
bool Connection::acceptableDomainName(const std::string& domainName)
{
    if (domainName.size() <= DomainTable::kMaxDomainNameLength)
        return true;
    CV_LOGE(kTag, "{%p} far-end domain name of %zu bytes is longer than %zu - ignoring", this, domainName.size(),
            DomainTable::kMaxDomainNameLength);
    return false;
}

// Rebuilds the link's capability state from the list in a hello. Anything but an array, including
// a missing list, counts as no capabilities and succeeds. An entry that is not a text makes it
// return false, with the entries before it already applied, so the caller has to give up the
// hello.
bool Connection::negotiateCapabilities(const nlohmann::json& capabilities)
{
    // An entry either switches on a flag of the link or, when flag is null, adds cryptoOffer to
    // the set of offered UDP ciphers. The offer numbers are compared with getUdpCryptoType(), so
    // they must stay in step with the values it returns.
    struct Known
    {
        const char* name;
        std::atomic<bool> Connection::*flag;
        int cryptoOffer;
        const char* line;
    };
    static const Known kKnown[] = {
        {Capabilities::udpStreaming, &Connection::_supportsUdpStreaming, 0, "- far-end supports UDP streaming"},
        {Capabilities::peerRt, &Connection::_supportsPeerRt, 0, "far-end supports peer roundtrip requests"},
        {Capabilities::api, &Connection::_supportsApi, 0, "far-end supports api messages"},
        {Capabilities::interDomainRouting1, &Connection::_supportsInterDomainRouting, 0,
         "far-end supports inter-domain routing v1"},
        {Capabilities::tokenBlocking, &Connection::_supportsTokenBlocking, 0, "far-end supports token blocking"},
        {Capabilities::sharedKeyChaCha20IdxIv, nullptr, 4, "far-end supports etSharedKeyChaCha20IdxIv"},
        {Capabilities::sharedKeyChaCha20FullIv, nullptr, 3, "far-end supports etSharedKeyChaCha20FullIv"},
        {Capabilities::sharedKeyAes256IdxIv, nullptr, 2, "far-end supports etSharedKeyAes256IdxIv"},
        {Capabilities::sharedKeyAes256FullIv, nullptr, 1, "far-end supports etSharedKeyAes256FullIv"},
        {Capabilities::noMessageSigning, &Connection::_supportsNoMessageSigning, 0,
         "far-end supports no message signing"},
    };

    // Cleared before the list is read, so that a second hello replaces the earlier capabilities
    // rather than adding to them.
    _supportsUdpStreaming = false;
    _supportsPeerRt = false;
    _supportsApi = false;
    _supportsInterDomainRouting = false;
    _supportsTokenBlocking = false;
    _supportsNoMessageSigning = false;
    _udpCryptoOffers.clear();
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        _capabilityNames.clear();
    }

    if (!capabilities.is_array())
        return true;
    for (const nlohmann::json& element : capabilities)
    {
        if (!element.is_string())
            return false;
        const std::string& name = element.get_ref<const std::string&>();
        {
            std::lock_guard<std::mutex> guard(_setsLock);
            // Names are kept as sent, unknown ones included. Withdrawing UDP streaming further
            // down does not remove its name from this set.
            _capabilityNames.insert(name);
        }
        const Known* match = nullptr;
        for (const Known& known : kKnown)
        {
            // Case is ignored here, although the set above keeps the far end's spelling.
            if (strcasecmp(known.name, name.c_str()) == 0)
            {
                match = &known;
                break;
            }
        }
        if (match == nullptr)
        {
            // The far end chooses how many unknown names it sends, so this warning goes through
            // admitFarEndWarning() first. The name is still recorded when no line is logged.
            if (admitFarEndWarning())
                CV_LOGW(kTag, "{%p} far-end supports unknown capability '%s'", this, Utils::loggable(name).c_str());
            continue;
        }
        CV_LOGD(kTag, "{%p} %s", this, match->line);
        if (match->flag != nullptr)
            this->*(match->flag) = true;
        else
            _udpCryptoOffers.insert(match->cryptoOffer);
    }

    // Done after the loop because the ciphers may be listed after the streaming capability. With
    // offers {1, 3} and a server type of 3 streaming stays on; with a server type of 4, or with no
    // cipher offered, it is switched off.
    if (_supportsUdpStreaming && _udpCryptoOffers.count(_server->getUdpCryptoType()) == 0)
    {
        CV_LOGI(kTag,
                "{%p} far-end supports UDP streaming but has no matching crypto - ignoring UDP streaming capability",
                this);
        _supportsUdpStreaming = false;
    }
    return true;
}

// Replaces the stream id with the hex digest of the id, the salt and one attribute of the far
// end's certificate, in that order. Servers that are to derive the same key need the same privacy
// type and attribute value. Type 0 leaves the id as it is; a failed digest leaves it empty.
void Connection::applyStreamIdPrivacy(std::string& streamId)
{
    const int type = _server->getStreamIdPrivacyType();
    if (type == 0)
        return;

    // The order is part of the numbering of the privacy types: type 7 is index 0 (C) of the
    // subject and type 12 is index 5 (CN); types 13 to 18 run through the same names for the
    // issuer. Type 9 and type 15 both pick L. Reordering the names would change the resulting ids.
    static const char* const kElementNames[] = {"C", "ST", "L", "O", "OU", "CN"};
    ConfigurationObjects::CertificateDescriptor certificate;
    getFarEndCertificate(certificate);
    std::string attribute;
    if (type == 1)
        attribute = certificate.certificatePem;
    else if (type == 2)
        attribute = certificate.publicKeyPem;
    else if (type == 3)
        attribute = certificate.subject;
    else if (type == 4)
        attribute = certificate.issuer;
    else if (type == 5)
        attribute = certificate.fingerprint;
    else if (type == 6)
        attribute = certificate.serial;
    else if (type >= 7 && type <= 12)
        attribute = certificateElement(certificate.subjectElements, kElementNames[type - 7]);
    else if (type >= 13 && type <= 18)
        attribute = certificateElement(certificate.issuerElements, kElementNames[type - 13]);
    else
        CV_LOGE(kTag, "{%p} Connection::applyStreamIdPrivacy - invalid stream transform privacyType", this);

    // An attribute that is empty, because the certificate lacks it or the type is invalid, adds
    // nothing to the digest. The id is then hashed with the salt alone and is still not passed on
    // in plain form.
    Crypto::Digester digester;
    if (!digester.init() || !digester.update(streamId.data(), streamId.size()) ||
        !digester.update(kStreamIdPrivacySalt, sizeof(kStreamIdPrivacySalt) - 1) ||
        !digester.update(attribute.data(), attribute.size()) || !digester.finalize())
    {
        // The plain id must not leak into the registry in place of its digest.
        CV_LOGE(kTag, "{%p} Connection::applyStreamIdPrivacy - digest failed", this);
        streamId.clear();
        return;
    }
    streamId = digester.getDigestHex();
}

bool Connection::handleIncoming_registerStream(ReferencedBuffer* frame)
{
    if (!admitClientOnlyMessage(frame))
        return true;
    // Adopted only after the admission check, which has already released a refused frame. From
    // here on each return path drops the reference through hold.
    FrameRef hold = FrameRef::adopt(frame);
    // The request value comes from the frame header, not the message body, and is passed to the
    // server along with the request.
    const uint32_t requestValue = headerOf(frame).requestValue;
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_registerStream - cannot parse payload", this);
        return false;
    }

    RegisterStreamRequest request;
    request.leafId = readString(message, Keys::leafId);
    request.missionId = readString(message, Keys::missionId);
    request.streamId = readString(message, Keys::streamId);
    request.clientToken = readUint16(message, Keys::clientToken);
    request.deviceId = readString(message, Keys::deviceId);
    request.nodeId = readString(message, Keys::nodeId);
    request.securityLevel = static_cast<uint32_t>(readUint64(message, Keys::securityLevel));
    request.forwardToUnicastMesh = readBool(message, Keys::forwardToUnicastMesh);
    request.multicastReflectRxAddress = readString(message, Keys::multicastReflectRxAddress);
    request.multicastReflectRxPort = readPort(message, Keys::multicastReflectRxPort);
    request.multicastReflectTxAddress = readString(message, Keys::multicastReflectTxAddress);
    request.multicastReflectTxPort = readPort(message, Keys::multicastReflectTxPort);

    // An empty id stays empty so that the registration is refused as having
    // no stream; its digest would pass for a real stream id.
    if (!request.streamId.empty())
        applyStreamIdPrivacy(request.streamId);

    CV_LOGD(kTag,
            "{%p} handleIncoming_registerStream(leaf='%s', device='%s', node='%s', streamId='%s', missionId='%s', "
            "clientToken=%u, scl=%u)",
            this, request.leafId.c_str(), request.deviceId.c_str(), request.nodeId.c_str(), request.streamId.c_str(),
            request.missionId.c_str(), static_cast<unsigned>(request.clientToken),
            static_cast<unsigned>(request.securityLevel));

    // Set before the server decides, so even a registration that is refused later bars this link
    // from turning into a peer through handleIncoming_peerHello.
    _registrationRequested = true;
    return _server->onRegisterStream(_id, requestValue, request, _requests->take());
}

// Names the stream by the server token in the message. A missing token reads as 0 and is passed on
// as such; judging it is left to the server.
bool Connection::handleIncoming_unregisterStream(ReferencedBuffer* frame)
{
    if (!admitClientOnlyMessage(frame))
        return true;
    FrameRef hold = FrameRef::adopt(frame);
    const uint32_t requestValue = headerOf(frame).requestValue;
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_unregisterStream - cannot parse payload", this);
        return false;
    }
    const uint16_t serverToken = readUint16(message, Keys::serverToken);
    CV_LOGD(kTag, "{%p} handleIncoming_unregisterStream(serverToken=%u)", this, static_cast<unsigned>(serverToken));
    return _server->onUnregisterStream(_id, requestValue, serverToken, _requests->take());
}

// Shared path for requests that only a peer may send: admit, adopt the frame, parse, then deliver.
// deliver is a plain function pointer, so the lambdas passed in cannot capture; whatever they need
// comes through their parameters. A message refused for the kind of link counts as handled and
// returns true, while one that cannot be parsed returns false.
bool Connection::handOverPeerMessage(ReferencedBuffer* frame, const char* handler,
                                     bool (*deliver)(IConnectionOwner& server, uint64_t id, InboundMessage* message,
                                                     RequestTicket ticket))
{
    if (!admitPeerOnlyMessage(frame))
        return true;
    FrameRef hold = FrameRef::adopt(frame);
    std::unique_ptr<InboundMessage> message = parseForwarded(this, frame, handler);
    if (!message)
        return false;
    // The server owns the message from here, accepted or not. Like a
    // client's request, it counts against the link until its task is done.
    return deliver(*_server, _id, message.release(), _requests->take());
}

bool Connection::handleIncoming_blockStream(ReferencedBuffer* frame)
{
    // The server callback's outcome is not reported back here, so once the message is delivered
    // the handler returns true.
    return handOverPeerMessage(frame, "handleIncoming_blockStream",
                               [](IConnectionOwner& server, uint64_t id, InboundMessage* message, RequestTicket ticket)
                               {
                                   server.onPeerBlockStreamsRequest(id, message, std::move(ticket));
                                   return true;
                               });
}

bool Connection::handleIncoming_unblockStream(ReferencedBuffer* frame)
{
    return handOverPeerMessage(frame, "handleIncoming_unblockStream",
                               [](IConnectionOwner& server, uint64_t id, InboundMessage* message, RequestTicket ticket)
                               {
                                   server.onPeerUnblockStreamsRequest(id, message, std::move(ticket));
                                   return true;
                               });
}

bool Connection::handleIncoming_peerStreamSubscribe(ReferencedBuffer* frame)
{
    return handOverPeerMessage(frame, "handleIncoming_peerStreamSubscribe",
                               [](IConnectionOwner& server, uint64_t id, InboundMessage* message, RequestTicket ticket)
                               {
                                   server.onPeerSubscriptionRequest(id, message, std::move(ticket));
                                   return true;
                               });
}

bool Connection::handleIncoming_peerStreamUnsubscribe(ReferencedBuffer* frame)
{
    return handOverPeerMessage(frame, "handleIncoming_peerStreamUnsubscribe",
                               [](IConnectionOwner& server, uint64_t id, InboundMessage* message, RequestTicket ticket)
                               {
                                   server.onPeerUnsubscriptionRequest(id, message, std::move(ticket));
                                   return true;
                               });
}

bool Connection::handleIncoming_loopDetectionCheck(ReferencedBuffer* frame)
{
    // Unlike the block and subscription requests, this one returns the server's own verdict to the
    // caller.
    return handOverPeerMessage(frame, "handleIncoming_loopDetectionCheck",
                               [](IConnectionOwner& server, uint64_t id, InboundMessage* message, RequestTicket ticket)
                               { return server.onPeerLoopDetectionCheck(id, message, std::move(ticket)); });
}

// Takes messages from client and peer links alike, so there is no admission check. As with the
// peer requests, the server owns the message after release().
bool Connection::handleIncoming_apiMessage(ReferencedBuffer* frame)
{
    FrameRef hold = FrameRef::adopt(frame);
    std::unique_ptr<InboundMessage> message = parseForwarded(this, frame, "handleIncoming_apiMessage");
    if (!message)
        return false;
    _server->onApiMessage(_id, message.release());
    return true;
}

bool Connection::handleIncoming_roundtrip(ReferencedBuffer* frame)
{
    FrameRef hold = FrameRef::adopt(frame);
    const uint32_t requestValue = headerOf(frame).requestValue;
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_roundtrip - cannot parse payload", this);
        return false;
    }
    const uint64_t clientTs = readUint64(message, Keys::clientTs);
    bool udpRxOk = false;
    // Only a flag that is present and true refreshes the time. A probe without it leaves the last
    // good UDP time as it was.
    if (message.getBool(Keys::skuUdpRxOk, udpRxOk) && udpRxOk)
    {
        // Stored before updateUdpFanOut is called, so that the call already sees the new time.
        _lastUdpOkRoundtripTime = static_cast<uint64_t>(Utils::steadyNowMs());
        _server->updateUdpFanOut(this);
    }
    // Nanoseconds, while the UDP time above is in milliseconds; the two must not be mixed.
    const uint64_t receivedNs = static_cast<uint64_t>(Utils::steadyNowNs());
    return _server->onRoundtrip(_id, requestValue, clientTs, receivedNs, _requests->take());
}

// Completes a probe this side sent. clientTs comes back unchanged and is compared with this
// process's own steady clock, so the two ends need no common time. With clientTs 5000 and now 5012
// the roundtrip is 12 ms and the rating 70.
bool Connection::handleIncoming_roundtrip_Response(ReferencedBuffer* frame)
{
    if (!admitPeerOnlyMessage(frame))
        return true;
    FrameRef hold = FrameRef::adopt(frame);
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_roundtrip_Response - cannot parse payload", this);
        return false;
    }
    const uint64_t clientTs = readUint64(message, Keys::clientTs);
    const uint64_t serverIoRxTsNs = readUint64(message, Keys::serverIoRxTsNs);
    const uint64_t serverIoTxTsNs = readUint64(message, Keys::serverIoTxTsNs);
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    // The subtraction below is unsigned, so a timestamp from the future would wrap to a huge
    // value. This check runs before the pending list is touched, so no entry is used up by such a
    // response.
    if (now < clientTs)
    {
        CV_LOGE(kTag, "{%p} handleIncoming_roundtrip_Response - now %lu is before clientTs %lu !!", this,
                static_cast<unsigned long>(now), static_cast<unsigned long>(clientTs));
        return false;
    }
    // Keeps a peer from setting the link's rating with a timestamp that was never sent. Such a
    // response is dropped without counting as a failure.
    if (!takePendingRoundtrip(clientTs))
    {
        CV_LOGE(kTag, "{%p} handleIncoming_roundtrip_Response - no roundtrip with clientTs %lu was sent - ignoring",
                this, static_cast<unsigned long>(clientTs));
        return true;
    }

    // -1 stands for an unknown processing time and remains when either server timestamp is
    // missing.
    _procMs = -1;
    // Both timestamps come from the far end's clock, so only their difference means anything here.
    // 2500000 ns between them gives 2.5 ms. The signed cast turns a reversed pair into a negative
    // number instead of an enormous one.
    if (serverIoRxTsNs != 0 && serverIoTxTsNs != 0)
        _procMs = static_cast<float>(static_cast<int64_t>(serverIoTxTsNs - serverIoRxTsNs)) / 1000000.0f;
    const uint32_t rtMs = static_cast<uint32_t>(now - clientTs);
    const uint32_t rating = rateRoundtripMs(rtMs);
    _rtMs = rtMs;
    _rtRating = rating;
    return _server->onRoundtripResponse(_id, rtMs, rating);
}

// Turns a client link into an inbound peer. The checks that can refuse the hello come first; the
// link's type and far-end identity change only after all of them have passed.
bool Connection::handleIncoming_peerHello(ReferencedBuffer* frame)
{
    FrameRef hold = FrameRef::adopt(frame);
    // A link that already carries registrations, or is a peer link, must not
    // turn into an inbound peer: its streams and tokens belong to a client.
    if (_type != ctClient || _peerHelloCompleted || _registrationRequested || !getClientTokens().empty())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerHello - refused on a link that is not a client without registrations",
                this);
        return false;
    }
    const uint32_t requestValue = headerOf(frame).requestValue;

    // Placed after the check above, so a hello refused there leaves an established peer's
    // capabilities and ratings untouched.
    resetCapabilities();
    _rtMs = 0;
    _rtRating = 0;
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerHello - cannot parse payload", this);
        return false;
    }

    // Put in upper case so that the comparison with this server's id does not depend on the case
    // the far end used.
    const std::string id = toUpper(readString(message, Keys::id));
    const std::string name = readString(message, Keys::name);
    const std::string domainName = readString(message, Keys::domainName);
    if (!acceptableDomainName(domainName))
        return false;
    // Catches a server that has dialled itself, for instance through its own address in a peer
    // list.
    if (id == _server->getServerId())
    {
        CV_LOGE(kTag, "{%p} far-end is this cv - ignoring", this);
        return false;
    }
    if (!_server->isFarEndDomainAllowed(domainName))
    {
        CV_LOGE(kTag, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", this,
                Utils::loggable(domainName).c_str());
        return false;
    }

    nlohmann::json capabilities;
    message.getJson(Keys::capabilities, capabilities);
    if (!negotiateCapabilities(capabilities))
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerHello - capabilities hold an entry that is not a text", this);
        return false;
    }

    // Interned only once the hello can no longer be refused: an interned
    // name stays for the life of the process.
    const DomainId farEndDomain = _server->internDomain(domainName);
    const bool meshLeafFlag = readBool(message, Keys::isMeshLeaf);
    // Traffic is allowed if the far end calls itself a mesh leaf or shares this server's domain.
    // _forceIsMeshLeaf plays no part in this value; it only affects _isMeshLeaf further down.
    setAllowsTraffic(meshLeafFlag || farEndDomain == _server->getOwnDomain());
    // Tested after negotiation, which may have withdrawn the capability for want of a common
    // cipher.
    if (_supportsUdpStreaming)
        _server->sendServerMediaStreamingInfo(_id);

    nlohmann::json restrictions;
    message.getJson(Keys::groupRestrictions, restrictions);
    // A hello without restrictions leaves the ones the link already has in place.
    if (!restrictions.is_null())
    {
        uint64_t type = 0;
        if (restrictions.is_object() && restrictions.contains(Keys::type))
            ProtocolUtils::lowBits64(restrictions[Keys::type], type);
        _groupRestrictionType = static_cast<int>(type);
        _groupRestrictionElements.clear();
        // A missing elements key counts as an empty list, which is readable. With the whitelist
        // type that means no group is allowed at all, as the warning below says.
        const nlohmann::json elements = restrictions.is_object() && restrictions.contains(Keys::elements)
                                            ? restrictions[Keys::elements]
                                            : nlohmann::json::array();
        bool readable = elements.is_array();
        if (readable)
        {
            for (const nlohmann::json& element : elements)
            {
                if (!element.is_string())
                {
                    readable = false;
                    break;
                }
                _groupRestrictionElements.insert(element.get<std::string>());
            }
        }
        if (!readable)
        {
            _groupRestrictionType = kGroupRestrictionNone;
            _groupRestrictionElements.clear();
            CV_LOGE(kTag, "{%p} groupRestrictions.elements cannot be converted to a set", this);
        }
        else if (_groupRestrictionType == kGroupRestrictionWhitelist && _groupRestrictionElements.empty())
        {
            CV_LOGW(kTag,
                    "{%p} far-end passed on a whitelisted group restriction with no elements - no groups will be "
                    "allowed",
                    this);
        }
        else if (_groupRestrictionType == kGroupRestrictionNone && !_groupRestrictionElements.empty())
        {
            _groupRestrictionElements.clear();
            CV_LOGW(kTag, "{%p} far-end passed on group restrictions with no type - ignoring", this);
        }
    }

    // No return false follows from here on, so a refused hello leaves the link a client.
    _type = ctPeerInbound;
    {
        std::lock_guard<std::mutex> guard(_setsLock);
        _farEndId = id;
        _farEndName = name;
        _farEndDomainName = domainName;
    }
    _farEndDomain = farEndDomain;
    _isMeshLeaf = meshLeafFlag || _forceIsMeshLeaf;

    CV_LOGD(kTag, "{%p} handleIncoming_peerHello(id=%s, dn=%s (%lu), isDomainLeaf=%d, gri=%d, grs=%zu)", this,
            Utils::loggable(id).c_str(), Utils::loggable(domainName).c_str(), static_cast<unsigned long>(farEndDomain),
            _isMeshLeaf ? 1 : 0, _groupRestrictionType, _groupRestrictionElements.size());

    // Set once type, names and domain are in place and before the server is told, so that during
    // onPeerHello the link already passes as a peer and its fields are filled.
    _peerHelloCompleted = true;
    _server->onPeerHello(_id, requestValue, id, name, domainName, farEndDomain);
    _protocolSettled = true;
    return true;
}

// The answer to a hello this server sent on a link it dialled; the type check keeps clients and
// inbound peers from using it to become peers.
bool Connection::handleIncoming_peerHello_Response(ReferencedBuffer* frame)
{
    FrameRef hold = FrameRef::adopt(frame);
    if (_type != ctPeerOutbound)
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerHello_Response - refused on a link this server did not dial", this);
        return false;
    }
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerHello_Response - cannot parse payload", this);
        return false;
    }
    // Any result other than ok, a missing one included, ends the exchange before any state of the
    // link has changed.
    if (readString(message, Keys::result) != ProtocolUtils::Results::ok)
        return false;

    const bool meshLeafFlag = readBool(message, Keys::isMeshLeaf);
    const std::string domainName = readString(message, Keys::domainName);
    const std::string name = readString(message, Keys::name);
    if (!acceptableDomainName(domainName))
        return false;
    if (!_server->isFarEndDomainAllowed(domainName))
    {
        CV_LOGW(kTag, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", this,
                Utils::loggable(domainName).c_str());
        return false;
    }
    const DomainId farEndDomain = _server->internDomain(domainName);
    {
        // The names are texts that cannot be replaced atomically, so they are written under the
        // lock. The id is not touched, as this handler reads none from the response.
        std::lock_guard<std::mutex> guard(_setsLock);
        _farEndDomainName = domainName;
        _farEndName = name;
    }
    _farEndDomain = farEndDomain;
    if (meshLeafFlag)
    {
        _isMeshLeaf = true;
        setAllowsTraffic(true);
    }
    else
    {
        _isMeshLeaf = _forceIsMeshLeaf;
        setAllowsTraffic(farEndDomain == _server->getOwnDomain());
    }

    nlohmann::json capabilities;
    message.getJson(Keys::capabilities, capabilities);
    if (!negotiateCapabilities(capabilities))
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerHello_Response - capabilities hold an entry that is not a text", this);
        return false;
    }

    _peerHelloCompleted = true;
    // Passes the id already stored on the link, and 0 as the request value because this message is
    // itself a response.
    _server->onPeerHelloResponse(_id, 0, getFarEndId(), name, domainName, farEndDomain);
    _protocolSettled = true;
    return true;
}

// Hello of an ordinary client: it only negotiates capabilities. _peerHelloCompleted is left alone,
// so the link keeps its right to register streams.
bool Connection::handleIncoming_hello(ReferencedBuffer* frame)
{
    FrameRef hold = FrameRef::adopt(frame);
    // Cleared before parsing so that a hello that cannot be read leaves these off.
    // negotiateCapabilities clears them again together with the rest.
    _supportsUdpStreaming = false;
    _supportsPeerRt = false;
    _supportsApi = false;
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_hello - cannot parse payload", this);
        return false;
    }
    nlohmann::json capabilities;
    message.getJson(Keys::capabilities, capabilities);
    if (!negotiateCapabilities(capabilities))
    {
        CV_LOGE(kTag, "{%p} handleIncoming_hello - capabilities hold an entry that is not a text", this);
        return false;
    }
    if (_supportsUdpStreaming)
        _server->sendServerMediaStreamingInfo(_id);
    _protocolSettled = true;
    return true;
}

bool Connection::handleIncoming_udpStreamingAccepted(ReferencedBuffer* frame)
{
    // The arrival of the message is all that counts here, so the frame is given back without being
    // parsed.
    frame->release();
    // The flag changes before updateUdpFanOut runs, so that the update works from the new answer.
    // The refusal handler below keeps the same order.
    _udpStreamingAccepted = true;
    _server->updateUdpFanOut(this);
    return true;
}

bool Connection::handleIncoming_udpStreamingNotAccepted(ReferencedBuffer* frame)
{
    frame->release();
    _udpStreamingAccepted = false;
    _server->updateUdpFanOut(this);
    return true;
}

bool Connection::handleIncoming_udpStreamingSenderReport(ReferencedBuffer* frame)
{
    frame->release();
    CV_LOGE(kTag, "todo: handleIncoming_udpStreamingSenderReport");
    return true;
}

bool Connection::handleIncoming_udpStreamingReceiverReport(ReferencedBuffer* frame)
{
    frame->release();
    CV_LOGE(kTag, "todo: handleIncoming_udpStreamingReceiverReport");
    return true;
}

bool Connection::handleIncoming_udpStreamingProbe_Request(ReferencedBuffer* frame)
{
    frame->release();
    CV_LOGE(kTag, "todo: handleIncoming_udpStreamingProbe_Request");
    return true;
}

// Checks the far end's reply to the challenge. The certificate must first be accepted by the
// server, then the signature must match under its public key. The certificate alone proves little,
// since it is not secret; the signature over this link's challenge shows that the sender holds the
// private key. The numbers in the log lines tell which step failed.
bool Connection::handleIncoming_peerAuth_Response(ReferencedBuffer* frame)
{
    FrameRef hold = FrameRef::adopt(frame);
    InboundMessage message(frame);
    if (!message.parse())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerAuth_Response - cannot parse payload", this);
        return false;
    }
    const std::string certificateText = readString(message, Keys::cert);
    const std::string signatureText = readString(message, Keys::sig);
    if (certificateText.empty() || signatureText.empty())
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(1)", this);
        return false;
    }

    X509* certificate = Crypto::loadCertificate(certificateText.c_str());
    // A certificate that did not load is null and stops here, before the server is asked to verify
    // it. Both cases share the cleanup below.
    if (certificate == nullptr || !_server->verifyFarEndCertificate(certificate))
    {
        Crypto::freeCertificate(certificate);
        CV_LOGE(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(2)", this);
        return false;
    }
    // The key is used after the certificate has been freed and is released separately through
    // freeKey, on the valid and the invalid path alike.
    EVP_PKEY* publicKey = Crypto::getCertificatePublicKey(certificate);
    Crypto::freeCertificate(certificate);
    if (publicKey == nullptr)
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(3)", this);
        return false;
    }

    // Two hex digits make one byte, so 512 characters need 256 bytes. The extra one leaves room
    // for an odd length and keeps the buffer from being empty.
    std::vector<uint8_t> signature(signatureText.size() / 2 + 1);
    const size_t signatureLength = Utils::hexToBytes(signatureText.c_str(), signatureText.size(), signature.data());
    // What gets verified is the challenge written as hex text, not its raw bytes: a challenge of
    // 32 bytes is checked as 64 characters. The far end must have signed that same text, letter
    // case included.
    const std::string challenge = Utils::bytesToHex(_peerAuthChallenge.data(), _peerAuthChallenge.size());
    std::string error;
    // An empty challenge or a signature that decodes to nothing fails at once, so a reply on a
    // link without a challenge cannot authenticate it.
    const bool valid = signatureLength > 0 && !challenge.empty() &&
                       Crypto::verifyUsingPublicKey(challenge.data(), challenge.size(), publicKey, signature.data(),
                                                    signatureLength, error);
    Crypto::freeKey(publicKey);
    if (!valid)
    {
        CV_LOGE(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(4)", this);
        return false;
    }
    // Reached only after all four checks have passed; the failing paths return without changing
    // the flag.
    _authenticated = true;
    CV_LOGI(kTag, "{%p} handleIncoming_peerAuth_Response - client has been authenticated", this);
    return true;
}
