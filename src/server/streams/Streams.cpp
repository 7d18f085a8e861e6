// Streams: who joins and leaves them, and the tokens a closing link gives back.

#include "server/streams/Streams.h"

#include <set>

#include "config/CorvaneServer.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/wire/MessageType.h"
#include "server/wire/OutboundMessage.h"
#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

Streams::Streams(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links,
                 ServerStatistics& statistics, ReportSchedule& reports, ServerTls& tls, BufferPool& bufferPool,
                 IStreamRegistryHooks& hooks)
    : Subsystem(configuration), _links(links), _statistics(statistics), _tls(tls), _bufferPool(bufferPool),
      _registry(hooks), _fanOut(_registry, statistics, reports)
{
}

bool Streams::prepare()
{
    _domains.configure(_configuration.domainName, _configuration.allowedDomains, _configuration.blockedDomains);
    _registry.setOwnDomain(_domains.getOwnDomain());
    _registry.seedTokenCounter(Crypto::randomUint16());
    std::string error;
    return _groupRestrictions.prepare(_configuration, error);
}

void Streams::stop()
{
    _registry.clearRoutes();
}

void Streams::unregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken)
{
    RefPtr<IConnection> link = _links.find(id);
    if (!link)
        return;
    CV_LOGD(kTag, "onUnregisterStream(%lu, %u)", static_cast<unsigned long>(id), static_cast<unsigned>(serverToken));

    // A link can only leave streams it joined: a token it does not hold is
    // answered as an unknown one, and nobody else's membership changes.
    const std::set<uint16_t> held = link->getClientTokens();
    if (held.count(serverToken) != 0)
    {
        _registry.removeConnectionStreamToken(link.get(), serverToken);
        link->removeClientToken(serverToken);
    }
    else if (link->admitFarEndWarning())
    {
        CV_LOGW(kTag, "{%p} onUnregisterStream: token %u is not held by ci=%lu", link.get(),
                static_cast<unsigned>(serverToken), static_cast<unsigned long>(id));
    }

    ProtocolUtils::OutboundMessage reply(&_bufferPool, MessageType::unregisterStream_Response, link.get());
    reply.setString(ProtocolUtils::Keys::result, ProtocolUtils::Results::ok);
    _statistics.countSent(reply.sendWithToken(requestValue));
}

void Streams::onLinkClosing(IConnection& link)
{
    // Token 0 is never handed out, so it ends the list reliably.
    for (uint16_t token = link.getFirstClientToken(); token != StreamRegistry::kNoToken;
         token = link.getFirstClientToken())
    {
        link.removeClientToken(token);
        _registry.removeConnectionStreamToken(&link, token);
    }
}
