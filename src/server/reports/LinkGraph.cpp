/*
 * Turns a copied LinkGraphData into Graphviz text. buildLinkGraph writes the own node first, then
 * clients, then peers, and passes ids through quoteGraphId before using them as node names. It
 * reads its argument alone, so it can run on another queue than the one that filled the data.
 */
#include "server/reports/LinkGraph.h"

#include "server/links/IConnection.h"

namespace
{

constexpr int kTrackerLinkedOutbound = 2;

} // namespace

std::string quoteGraphId(const std::string& id)
{
    std::string quoted;
    quoted.reserve(id.size() + 2);
    quoted += '"';
    for (const char c : id)
    {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be dropped by the
        // < 0x20 test.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            continue;
        // The id a"b becomes "a\"b".
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string buildLinkGraph(const LinkGraphData& data)
{
    const std::string self = quoteGraphId(data.ownId);
    std::string text;
    if (data.includeDigraphEnclosure)
        text += "strict digraph " + self + "\n{\n";
    const std::string& ownStyling = data.isMeshLeaf ? data.leafStyling : data.coreStyling;
    if (!ownStyling.empty())
        text += self + ownStyling + "\n";
    if (data.includeClients)
    {
        for (const std::string& address : data.clientAddresses)
            text += quoteGraphId(address) + "->" + self + data.clientStyling + "\n";
    }
    for (const PeerTrackerSnapshot& peer : data.peers)
    {
        if (peer.hasLiveLink)
        {
            const std::string far = quoteGraphId(peer.farEndId);
            const std::string& styling = peer.isMeshLeaf ? data.leafStyling : data.coreStyling;
            if (!styling.empty())
                text += far + styling + "\n";
            // Edges of live links have no arrowhead; the order of the two ends alone tells an
            // outbound link from an inbound one.
            if (peer.state == kTrackerLinkedOutbound || peer.linkType == ctPeerOutbound)
                text += self + "->" + far + "[dir=none]\n";
            else
                text += far + "->" + self + "[dir=none]\n";
        }
        else
        {
            // Without a live link farEndId is unset, so the tracker's own id names the node.
            const std::string tracker = quoteGraphId(peer.id);
            if (!data.coreStyling.empty())
                text += tracker + data.coreStyling + "\n";
            text += self + "->" + tracker + "[style=dotted arrowhead=o]\n";
        }
    }
    if (data.includeDigraphEnclosure)
        text += "}\n";
    return text;
}
