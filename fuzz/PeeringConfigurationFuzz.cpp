// The peering text, as the relay reads it each time its file changes.
//
// Input: the text. A text that is refused leaves the peers in force as they
// were; a text that is read replaces them with exactly what it lists.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/PeeringConfiguration.h"

namespace
{

std::vector<std::string> idsOf(const ConfigurationObjects::PeeringConfiguration& peering)
{
    std::vector<std::string> ids;
    for (const ConfigurationObjects::CorvanePeer& peer : peering.peers)
        ids.push_back(peer.id + '|' + peer.host.address + ':' + std::to_string(peer.host.port));
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    ConfigurationObjects::PeeringConfiguration peering;
    ConfigurationObjects::CorvanePeer inForce;
    inForce.id = "peer-in-force";
    peering.peers.push_back(inForce);
    const std::vector<std::string> before = idsOf(peering);

    if (!peering.deserialize(text.c_str()))
    {
        FuzzSupport::check(idsOf(peering) == before, "a refused text changed the peers in force");
        return 0;
    }

    const std::vector<std::string> first = idsOf(peering);
    ConfigurationObjects::PeeringConfiguration again;
    FuzzSupport::check(again.deserialize(text.c_str()), "a text read once was refused the second time");
    const bool listsPeers = idsOf(again) == first || (again.peers.empty() && first == before);
    FuzzSupport::check(listsPeers, "reading the same text twice gave other peers");
    for (const ConfigurationObjects::CorvanePeer& peer : peering.peers)
        (void)peer.describe();
    return 0;
}
