#pragma once

#include "server/peers/IPeerLinkFactory.h"

class LinkTable;
class ServerTls;

namespace ConfigurationObjects
{
class CorvaneServer;
}

// Makes outbound peer links over TLS: a client context per link with the
// peer's (or the server's own) certificate, the server's verification of the
// far end, and the first dial time of the peer's pair of ids.
//
// Constant after construction; used on "cvMainQ".
class TlsPeerLinkFactory : public IPeerLinkFactory
{
  public:
    TlsPeerLinkFactory(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls, LinkTable& links,
                       IConnectionOwner& owner)
        : _configuration(configuration), _tls(tls), _links(links), _owner(owner)
    {
    }
    RefPtr<IConnection> createOutboundPeerLink(ConfigurationObjects::CorvanePeer& peer) override;

  private:
    const ConfigurationObjects::CorvaneServer& _configuration;
    ServerTls& _tls;
    LinkTable& _links;
    IConnectionOwner& _owner;
};
