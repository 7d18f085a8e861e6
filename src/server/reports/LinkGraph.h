#pragma once

#include <string>
#include <vector>

#include "server/reports/PeerSnapshot.h"

// Everything the link graph shows, copied on "cvMainQ".
struct LinkGraphData
{
    std::string ownId;
    bool isMeshLeaf = false;
    bool includeDigraphEnclosure = true;
    bool includeClients = false;
    std::string coreStyling;
    std::string leafStyling;
    std::string clientStyling;
    // Client links that are up, in connection order; filled only with includeClients.
    std::vector<std::string> clientAddresses;
    PeerSnapshot peers;
};

// An id as a Graphviz quoted string: '\' and '"' escaped, control characters
// dropped. Peer ids come from peers and must not end the string or the line.
std::string quoteGraphId(const std::string& id);

// The Graphviz text, every line ended by "\n".
std::string buildLinkGraph(const LinkGraphData& data);
