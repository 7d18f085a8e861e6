// What happens to a stream message: one task on "cvMainQ" hands the received
// buffer to every other participant of its stream.

#include <arpa/inet.h>

#include <cstring>

#include "server/CorvanePosting.h"
#include "server/wire/WireFrame.h"
#include "shared/ReferencedBuffer.h"

void Corvane::fanOutStreamMessage(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                                  bool fromMeshLeaf, DomainId farEndDomain)
{
    const size_t frameLength = frame->payload().size();
    ++_statistics.blobsReceived;
    _statistics.blobBytesReceived += frameLength;
    if (frameLength < ProtocolUtils::kFrameHeaderSize + ProtocolUtils::kStreamTokenSize)
        return;

    // Every destination sends the same bytes: converted once, and never
    // changed again while links hold references to them.
    ProtocolUtils::markHeaderInNetworkOrder(*frame);

    uint16_t networkToken = 0;
    std::memcpy(&networkToken, frame->payload().data() + ProtocolUtils::kFrameHeaderSize, sizeof(networkToken));
    StreamRoute* route = _streamRegistry.findRoute(ntohs(networkToken));
    if (route == nullptr)
        return;

    // A link feeds a stream only while it takes part in it: a link that was
    // refused, or has left, cannot inject by naming the token.
    if (source == ForwardingSource::link && !route->hasParticipant(id))
        return;

    ++route->rxBlobs;
    route->rxBytes += frameLength;
    _routeMapDirty = true;

    prepareUdpDatagram(*frame);

    uint64_t copies = 0;
    for (const RefPtr<IConnection>& client : route->clients)
    {
        if (client->getId() == id)
            continue;
        const bool udp = chooseUdpFanOut(client.get());
        client->setUdpFanOut(udp);
        if (udp)
        {
            if (sendUdpCopy(client.get(), *frame))
                ++copies;
        }
        else
        {
            client->enqueue(frame);
            ++copies;
        }
    }
    copies += sendToSubscribedPeers(*route, id, frame, fromPeer, fromMeshLeaf, farEndDomain);
    if (source != ForwardingSource::reflector)
        copies += sendToReflector(*route, frame);

    _statistics.messagesSent += copies;
    _statistics.blobsSent += copies;
    _statistics.bytesSent += copies * frameLength;
    _statistics.blobBytesSent += copies * frameLength;
    route->txBlobs += copies;
    route->txBytes += copies * frameLength;
}

void Corvane::prepareUdpDatagram(const ReferencedBuffer&)
{
    // UDP media: builds this message's datagram once when the socket is open.
}

bool Corvane::chooseUdpFanOut(IConnection*)
{
    // UDP media: the per-link use decision; until it exists every client is
    // served over its link.
    return false;
}

bool Corvane::sendUdpCopy(IConnection*, const ReferencedBuffer&)
{
    // UDP media: completes and sends the datagram; false when not all of it went.
    return false;
}

uint64_t Corvane::sendToSubscribedPeers(StreamRoute&, uint64_t, ReferencedBuffer*, bool, bool, DomainId)
{
    // Peer subscriptions: one copy per far-end server under its own token.
    return 0;
}

uint64_t Corvane::sendToReflector(StreamRoute&, ReferencedBuffer*)
{
    // Multicast reflectors: hands the frame to the route's reflector.
    return 0;
}
