#pragma once

#include <cstdint>
#include <string>

#include "config/PeeringConfiguration.h"
#include "server/links/IConnection.h"
#include "shared/ReferenceCountedObject.h"

// One known peer server: its configuration, the outbound link this server
// dials and re-dials, and the link that carries the peer now.
//
// Owned by "cvMainQ" (through PeerLinks). Invariant: liveLink is set exactly
// in pcsLinkedOutbound and pcsLinkedInbound.
struct PeerConnectionTracker
{
    enum State : int32_t
    {
        pcsNotLinked = 0,
        pcsInprogress = 1,
        pcsLinkedOutbound = 2,
        pcsLinkedInbound = 3,
    };

    // The log and report text of a state.
    static const char* stateName(int32_t state);

    // A probe belongs to one session of one link: an outbound link dialled
    // again keeps its connection id, so a probe left over from its earlier
    // session would pass for one sent on the new session and end it unasked.
    void setLiveLink(IConnection* link)
    {
        liveLink = RefPtr<IConnection>(link);
        forgetProbe();
    }
    void clearLiveLink() { setLiveLink(nullptr); }
    void forgetProbe()
    {
        probedLinkId = 0;
        probeSentMs = 0;
    }

    std::string id; // upper case
    std::string name;
    std::string domainName;
    DomainId farEndDomain = 0;
    int32_t state = pcsNotLinked;
    // Null for a peer that is not configured here (it dialled in).
    RefPtr<IConnection> outboundLink;
    bool markedForRemoval = false;
    uint64_t failedConnections = 0;
    uint64_t lastRtRequestMs = 0;
    // The round trip sent on the live link when the peer said hello on
    // another link: the link it went on (0: none outstanding) and when.
    // Cleared whenever the live link is set or cleared.
    uint64_t probedLinkId = 0;
    uint64_t probeSentMs = 0;
    // A certificate or protocol change waits in peer until the live
    // outbound link is lost.
    bool pendingConfigChange = false;
    ConfigurationObjects::CorvanePeer peer;
    RefPtr<IConnection> liveLink;
};
