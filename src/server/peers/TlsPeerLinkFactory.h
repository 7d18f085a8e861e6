#pragma once

#include "server/peers/IPeerLinkFactory.h"
#include "server/quic/QuicPeerClients.h"

class LinkTable;
class ServerTls;

namespace ConfigurationObjects
{
class CorvaneServer;
}

// Makes outbound peer links over any transport: a client context per link
// with the peer's (or the server's own) certificate, for QUIC the client
// settings of that identity, the server's verification of the far end, and
// the first dial time of the peer's pair of ids.
//
// Used on "cvMainQ".
class TlsPeerLinkFactory : public IPeerLinkFactory
{
  public:
    TlsPeerLinkFactory(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls, LinkTable& links,
                       IConnectionOwner& owner)
        : _configuration(configuration), _tls(tls), _links(links), _owner(owner), _quicClients(configuration, tls)
    {
    }
    RefPtr<IConnection> createOutboundPeerLink(ConfigurationObjects::CorvanePeer& peer) override;
    std::string switchedOffTransportSetting(const ConfigurationObjects::CorvanePeer& peer) const override;
    // Drops the QUIC identities no peer presents any more.
    void onPeeringApplied(const ConfigurationObjects::PeeringConfiguration& peering) override
    {
        _quicClients.keepOnlyIdentitiesOf(peering);
    }

  private:
    const ConfigurationObjects::CorvaneServer& _configuration;
    ServerTls& _tls;
    LinkTable& _links;
    IConnectionOwner& _owner;
    // Owned by "cvMainQ"; outlives every link this factory made.
    QuicPeerClients _quicClients;
};
