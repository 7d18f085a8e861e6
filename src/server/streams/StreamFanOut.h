#pragma once

#include <cstdint>

#include "server/links/IConnectionOwner.h"

class ReferencedBuffer;
class ReportSchedule;
class ServerStatistics;
class StreamRegistry;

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

  private:
    // Constant after construction.
    StreamRegistry& _registry;
    ServerStatistics& _statistics;
    ReportSchedule& _reports;
};
