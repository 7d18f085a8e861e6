#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the reports show of one peer tracker, copied on "cvMainQ" while the
// tracker and its live link are held there. The peer mesh fills one per
// tracker, in tracker-list order; until it runs the list is empty.
struct PeerTrackerSnapshot
{
    // The tracker's own fields.
    std::string id;
    std::string name;
    std::string domainName;
    uint32_t failedConnections = 0;
    int state = 0; // 0 not linked, 1 in progress, 2 linked outbound, 3 linked inbound
    bool hasOutboundLink = false;

    // The live link's fields; the rest of this record is unset without one.
    bool hasLiveLink = false;
    std::string address;
    bool allowsTraffic = false;
    std::vector<std::string> capabilities; // ascending
    std::string farEndId;
    std::string farEndName;
    std::string farEndDomainName;
    bool isMeshLeaf = false;
    int linkType = 0;           // ConnectionType of the live link
    int transportProtocol = -1; // TransportProtocol of the live link
    bool supportsPeerRt = false;
    double procMs = 0;
    uint32_t rtMs = 0;
    uint32_t rtRating = 0;
};

using PeerSnapshot = std::vector<PeerTrackerSnapshot>;
