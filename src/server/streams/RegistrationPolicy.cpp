// Registration of a client in a stream: the policy checks, the registry
// entry and the signed reply.

#include "server/streams/RegistrationPolicy.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "config/CorvaneServer.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/reports/ReportSchedule.h"
#include "server/streams/Streams.h"
#include "server/tls/ServerTls.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "shared/ILogger.h"
#include "shared/Signatures.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

// Builds the bytes to be signed: client token, server token, then the keying material, with each
// token's low byte first. Tokens 0x0102 and 0x0304 start the data with 02 01 04 03. The verifying
// side must build the same bytes, so order and width are part of the protocol. Null keying
// material leaves just the tokens.
std::vector<uint8_t> registrationSignedData(uint16_t clientToken, uint16_t serverToken, const uint8_t* keyingMaterial,
                                            size_t keyingMaterialLength)
{
    std::vector<uint8_t> data;
    data.reserve(2 * kSignedTokenBytes + keyingMaterialLength);
    data.push_back(static_cast<uint8_t>(clientToken & 0xFF));
    data.push_back(static_cast<uint8_t>(clientToken >> 8));
    data.push_back(static_cast<uint8_t>(serverToken & 0xFF));
    data.push_back(static_cast<uint8_t>(serverToken >> 8));
    if (keyingMaterial != nullptr)
        data.insert(data.end(), keyingMaterial, keyingMaterial + keyingMaterialLength);
    return data;
}

// Signs the data from registrationSignedData with the context's own certificate and key, and gives
// the signature as hex. sigHex is cleared first, so a failure cannot leave an older signature in
// it.
bool signRegistration(SSL_CTX* tlsContext, uint16_t clientToken, uint16_t serverToken, const uint8_t* keyingMaterial,
                      size_t keyingMaterialLength, std::string& sigHex)
{
    sigHex.clear();
    if (tlsContext == nullptr)
        return false;
    // Both get0 calls return pointers the context still owns; they must not be freed here.
    X509* certificate = SSL_CTX_get0_certificate(tlsContext);
    EVP_PKEY* privateKey = SSL_CTX_get0_privatekey(tlsContext);
    if (certificate == nullptr || privateKey == nullptr)
        return false;

    const std::vector<uint8_t> data =
        registrationSignedData(clientToken, serverToken, keyingMaterial, keyingMaterialLength);
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    std::string error;
    if (!Crypto::signUsingCertificate(data.data(), data.size(), certificate, privateKey, &signature, &signatureLength,
                                      error))
        return false;
    sigHex = Utils::bytesToHex(signature, signatureLength);
    // The buffer came from signUsingCertificate and is ours to release once its hex copy exists.
    delete[] signature;
    return true;
}

// Runs the request through stages that share refusal: null means nothing has objected so far, and
// a later stage acts only while it is null. The order is names, security level, plain list,
// certificate restrictions, stream limit, then the registry entry. Accepted or refused, a request
// on a known link ends in the single send at the bottom.
void Streams::registerStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request)
{
    // With no link under this id there is nobody to answer, so nothing is registered either.
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;

    CV_LOGD(
        kTag, "onRegisterStream(%lu, '%s', ''%s', %s', '%s', %u, %s, %d, %s, %d, %d)", static_cast<unsigned long>(id),
        Utils::loggable(request.leafId).c_str(), Utils::loggable(request.deviceId).c_str(),
        Utils::loggable(request.nodeId).c_str(), Utils::loggable(request.streamId).c_str(),
        static_cast<unsigned>(request.clientToken), Utils::loggable(request.multicastReflectRxAddress).c_str(),
        static_cast<int>(request.multicastReflectRxPort), Utils::loggable(request.multicastReflectTxAddress).c_str(),
        static_cast<int>(request.multicastReflectTxPort), request.forwardToUnicastMesh ? 1 : 0);

    ProtocolUtils::OutboundMessage reply(&_bufferPool, MessageType::registerStream_Response, link.get());
    const char* refusal = nullptr;
    std::string key;
    if (request.leafId.empty())
        refusal = ProtocolUtils::Results::noLeaf;
    else if (request.streamId.empty())
        refusal = ProtocolUtils::Results::noStream;
    else
    {
        // The upper-cased key serves the policy checks and the registry alike, so "News" and
        // "NEWS" are the same stream.
        key = request.streamId;
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // A level equal to the maximum passes: with a maximum of 3, level 3 is accepted and 4
        // refused.
        if (request.securityLevel > _configuration.maxSecurityLevel)
        {
            // Governs just the log line; the refusal below is set either way.
            if (link->admitFarEndWarning())
            {
                CV_LOGW(kTag,
                        "onRegisterStream denying registration of %s due to its security classification level of %u",
                        Utils::loggable(key).c_str(), request.securityLevel);
            }
            refusal = ProtocolUtils::Results::securityLevelTooHigh;
        }
        else if (!_groupRestrictions.isGroupAllowed(key))
        {
            if (link->admitFarEndWarning())
                CV_LOGW(kTag, "onRegisterStream will NOT allow %s", Utils::loggable(key).c_str());
            refusal = ProtocolUtils::Results::notAllowed;
        }
        else
            refusal = checkFarEndRestrictions(link.get(), key);
    }

    if (refusal == nullptr)
    {
        // Registering a stream the link already holds takes nothing more.
        const std::set<uint16_t> held = link->getClientTokens();
        // Counts the streams held before this request, so a link one short of the limit may add
        // one more, and after that can register again only for streams it has.
        if (held.size() >= StreamRegistry::kMaxStreamsPerLink && held.count(_registry.findToken(key)) == 0)
        {
            if (link->admitFarEndWarning())
            {
                CV_LOGW(kTag, "{%p} onRegisterStream refusing %s: the link already holds %zu streams", link.get(),
                        Utils::loggable(key).c_str(), held.size());
            }
            refusal = ProtocolUtils::Results::notAllowed;
        }
    }

    if (refusal == nullptr)
    {
        CV_LOGD(kTag, "onRegisterStream will allow %s", Utils::loggable(key).c_str());
        const uint16_t token = _registry.addStreamParticipant(
            key, false, link.get(), request.multicastReflectRxAddress, request.multicastReflectRxPort,
            request.multicastReflectTxAddress, request.multicastReflectTxPort, 0, std::string(),
            std::vector<std::string>(), 0);
        // Without a token there is no entry to report or announce, so the reply turns into a
        // failure further down.
        if (token == StreamRegistry::kNoToken)
        {
            CV_LOGE(kTag, "{%p} onRegisterStream found no free stream token for %s", link.get(),
                    Utils::loggable(key).c_str());
            refusal = ProtocolUtils::Results::generalFailure;
        }
        else
        {
            _reports.markLinksChanged();
            const char* result = ProtocolUtils::Results::ok;
            // Signing is skipped if the far end does without it or the configuration turns it off;
            // the reply then says ok and carries no signature.
            if (!link->supportsNoMessageSigning() && !_configuration.disableMessageSigning)
            {
                SSL_CTX* identity = link->getSslContext();
                // A link without its own context falls back to the one named "*". If that is null
                // too, signRegistration fails and the empty result is sent.
                if (identity == nullptr)
                    identity = _tls.getSslCtxForName("*");
                std::string sigHex;
                // Has to follow addStreamParticipant, because the signed data includes the server
                // token assigned there.
                if (signRegistration(identity, request.clientToken, token, link->getKeyingMaterial(),
                                     link->getKeyingMaterialLength(), sigHex))
                    reply.setString(ProtocolUtils::Keys::sig, sigHex);
                else
                {
                    CV_LOGE(kTag, "failed to sign registration message");
                    // The client stays registered; the empty result tells it
                    // that the reply cannot be trusted.
                    result = "";
                }
            }
            reply.setString(ProtocolUtils::Keys::result, result);
            reply.setUint16(ProtocolUtils::Keys::clientToken, request.clientToken);
            reply.setUint16(ProtocolUtils::Keys::serverToken, token);
            // Peers are told even if signing failed, since the registration stands; this happens
            // before the client's reply goes out.
            _registry.hooks().announceStreamToPeers(key, token, link.get());
        }
    }
    // Tested anew and not written as an else, because the block above can itself set refusal when
    // no token is free. A refusal returns the client token, so the client can tell which request
    // it answers, but no server token.
    if (refusal != nullptr)
    {
        reply.setString(ProtocolUtils::Keys::result, refusal);
        reply.setUint16(ProtocolUtils::Keys::clientToken, request.clientToken);
    }

    _statistics.countSent(reply.sendWithToken(requestValue));
}

// Reads the far end's certificate only if the key has an extended entry, so other registrations
// skip that work.
const char* Streams::checkFarEndRestrictions(IConnection* link, const std::string& key)
{
    if (!_groupRestrictions.hasExtendedRestrictionFor(key))
        return nullptr;
    // A far end whose certificate is unknown (none presented, or none read)
    // is refused: it cannot be shown to be off a blacklist.
    ConfigurationObjects::CertificateDescriptor farEnd;
    const bool known = link->getFarEndCertificate(farEnd);
    // An unknown certificate is passed as null and not as the empty descriptor, whose blank fields
    // would be searched like real ones and could slip past a blacklist.
    return _groupRestrictions.checkExtendedGroupRestrictions(known ? &farEnd : nullptr, key);
}
