// What happens to a stream message: one task on "cvMainQ" hands the received
// buffer to every other participant of its stream.

#include "server/streams/StreamFanOut.h"

#include <arpa/inet.h>

#include <cstring>

#include "server/ServerStatistics.h"
#include "server/reports/ReportSchedule.h"
#include "server/streams/StreamRegistry.h"
#include "server/wire/WireFrame.h"
#include "shared/ReferencedBuffer.h"
#include "shared/UdpSocketConnection.h"

void StreamFanOut::forward(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                           bool fromMeshLeaf, DomainId farEndDomain)
{
    const size_t frameLength = frame->payload().size();
    _statistics.countStreamMessageReceived(frameLength);
    if (frameLength < ProtocolUtils::kFrameHeaderSize + ProtocolUtils::kStreamTokenSize)
        return;

    // Every destination sends the same bytes: converted once, and never
    // changed again while links hold references to them.
    ProtocolUtils::markHeaderInNetworkOrder(*frame);

    uint16_t networkToken = 0;
    std::memcpy(&networkToken, frame->payload().data() + ProtocolUtils::kFrameHeaderSize, sizeof(networkToken));
    StreamRoute* route = _registry.findRoute(ntohs(networkToken));
    if (route == nullptr)
        return;

    // A link feeds a stream only while it takes part in it: a link that was
    // refused, or has left, cannot inject by naming the token.
    if (source == ForwardingSource::link && !route->hasParticipant(id))
        return;
    // A datagram still queued when its reflector went away; the token may
    // name another stream by now.
    if (source == ForwardingSource::reflector && route->reflector == nullptr)
        return;

    ++route->rxBlobs;
    route->rxBytes += frameLength;
    _reports.markRoutesChanged();

    const bool udpReady = _udp != nullptr && _udp->prepareDatagram(*frame);
    uint64_t copies = 0;
    for (const RefPtr<IConnection>& client : route->clients)
    {
        if (client->getId() == id)
            continue;
        const bool overUdp = udpReady && _udp->isUsable(*client);
        client->setUdpFanOut(overUdp);
        if (!overUdp)
            client->enqueue(frame);
        else if (!_udp->sendPrepared(*client))
            continue;
        ++copies;
    }
    if (udpReady)
        _udp->publishPrepared();

    copies += sendToSubscribedPeers(*route, id, frame, fromPeer, fromMeshLeaf, farEndDomain);
    // The group gets the media bytes only: the reflector skips header and
    // token of the shared frame. Never back to the group it came from.
    if (route->reflector != nullptr && source != ForwardingSource::reflector &&
        frameLength > ProtocolUtils::kFrameHeaderSize + ProtocolUtils::kStreamTokenSize)
        route->reflector->send(frame);

    _statistics.countStreamCopies(copies, frameLength);
    route->txBlobs += copies;
    route->txBytes += copies * frameLength;
}

uint64_t StreamFanOut::sendToSubscribedPeers(StreamRoute& route, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                                             bool fromMeshLeaf, DomainId farEndDomain)
{
    if (route.peers.empty())
        return 0;
    const bool deduplicate = route.peers.size() >= 2;
    if (deduplicate)
        _servedFarEnds.clear();
    uint64_t copies = 0;
    for (const PeerRouteEntry& entry : route.peers)
    {
        IConnection& link = *entry.link;
        if (link.getId() == id || !link.allowsTraffic())
            continue;
        if (deduplicate)
        {
            std::string farEndId = link.getFarEndId();
            if (!farEndId.empty() && !_servedFarEnds.insert(std::move(farEndId)).second)
                continue;
        }
        // Servers of one domain that are not leaves reach each other
        // directly: relaying between them would deliver twice.
        if (fromPeer && !fromMeshLeaf && link.getFarEndDomain() == farEndDomain && !link.isMeshLeaf())
            continue;
        if (link.isTokenBlocked(entry.peerToken))
            continue;
        link.sendMediaPacket(frame, entry.peerToken);
        ++copies;
    }
    return copies;
}
