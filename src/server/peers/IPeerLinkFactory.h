#pragma once

#include <string>

#include "config/PeeringConfiguration.h"
#include "server/links/IConnection.h"
#include "shared/ReferenceCountedObject.h"

// Makes the outbound link object of a configured peer: TLS context, target
// and first dial time set, not started. On "cvMainQ".
class IPeerLinkFactory
{
  public:
    virtual ~IPeerLinkFactory() = default;
    // Null, with the error line written, when no link could be made. The
    // peer's certificate defaults are filled in first.
    virtual RefPtr<IConnection> createOutboundPeerLink(ConfigurationObjects::CorvanePeer& peer) = 0;
    // The setting that must be turned on before the peer's transport can
    // dial it; empty when nothing is switched off.
    virtual std::string switchedOffTransportSetting(const ConfigurationObjects::CorvanePeer&) const
    {
        return std::string();
    }
    // A peering document was applied: peering is the peer list now in
    // force. What the factory keeps for peers no longer in it can go.
    virtual void onPeeringApplied(const ConfigurationObjects::PeeringConfiguration& /*peering*/) {}
};
