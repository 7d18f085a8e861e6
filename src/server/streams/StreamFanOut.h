#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "server/links/IConnectionOwner.h"

class IConnection;
class ReferencedBuffer;
class ReportSchedule;
class ServerStatistics;
class StreamRegistry;
struct StreamRoute;

// What the fan-out needs of the UDP media path. Every call runs on "cvMainQ",
// within one message's fan-out.
class IUdpFanOut
{
  public:
    virtual ~IUdpFanOut() = default;
    // Once per message, with its header already in network order: false when
    // no client can be served over UDP now. The frame stays unchanged until
    // publishPrepared.
    virtual bool prepareDatagram(ReferencedBuffer& frame) = 0;
    // The use decision for one client of the prepared message.
    virtual bool isUsable(IConnection& link) = 0;
    // Hands the prepared message over for link; false when it cannot go.
    virtual bool sendPrepared(IConnection& link) = 0;
    // After the last sendPrepared of the message: what was handed over leaves.
    virtual void publishPrepared() = 0;
};

// What happens to a stream message: the received buffer is handed to every
// other participant of its stream, and the traffic is counted on the route
// and in the server's statistics.
//
// Owned by "cvMainQ", like the registry whose routes it reads; it keeps no
// state of its own.
class StreamFanOut
{
  public:
    StreamFanOut(StreamRegistry& registry, ServerStatistics& statistics, ReportSchedule& reports)
        : _registry(registry), _statistics(statistics), _reports(reports)
    {
    }
    StreamFanOut(const StreamFanOut&) = delete;
    StreamFanOut& operator=(const StreamFanOut&) = delete;

    // On "cvMainQ". The caller keeps its reference on frame; the header is
    // converted to network order in place, once for every destination.
    void forward(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer, bool fromMeshLeaf,
                 DomainId farEndDomain);

    // Set before "cvMainQ" runs; null serves every client over its link.
    void setUdpFanOut(IUdpFanOut* udp) { _udp = udp; }

  private:
    // One copy per far-end server, carrying that peer's token; the number of
    // copies handed over.
    uint64_t sendToSubscribedPeers(StreamRoute& route, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                                   bool fromMeshLeaf, DomainId farEndDomain);

    // Constant after construction.
    StreamRegistry& _registry;
    ServerStatistics& _statistics;
    ReportSchedule& _reports;
    // Far ends already served with the message in hand; reused, not rebuilt,
    // for every message.
    std::unordered_set<std::string> _servedFarEnds;
    IUdpFanOut* _udp = nullptr;
};
