#include "config/PeeringConfiguration.h"

#include <utility>

namespace ConfigurationObjects
{

namespace
{

// An enumeration that is not a number (a boolean included) reads as 0.
uint32_t enumOrZero(const char* key, const nlohmann::json& json)
{
    auto it = json.find(key);
    if (it == json.end() || !it->is_number())
        return 0;
    return lowBitsOfNumber(*it);
}

} // namespace

void CorvanePeer::clear()
{
    id.clear();
    enabled = true;
    host.clear();
    certificate.clear();
    connectionTimeoutSecs = 0;
    forceIsMeshLeaf = false;
    outboundLeafPolicy = 0;
    protocol = peerProtocolTls;
    path.clear();
    additionalProtocols.clear();
    sni.clear();
    outboundWebSocketTlsPolicy = 0;
}

void PeeringConfiguration::clear()
{
    id.clear();
    version = 0;
    comments.clear();
}

void from_json(const nlohmann::json& json, CorvanePeer& peer)
{
    peer.clear();
    // at() throws for a non-object or a missing key, get() for a non-string:
    // a peer without an identity costs the whole list.
    peer.id = json.at("id").get<std::string>();
    readOptionalBool("enabled", peer.enabled, json, true);
    readOptionalObject("host", peer.host, json);
    readOptionalObject("certificate", peer.certificate, json);
    readOptionalInt32("connectionTimeoutSecs", peer.connectionTimeoutSecs, json, 0);
    readOptionalBool("forceIsMeshLeaf", peer.forceIsMeshLeaf, json, false);
    peer.outboundLeafPolicy = enumOrZero("outboundLeafPolicy", json);
    peer.protocol = static_cast<int32_t>(enumOrZero("protocol", json));
    readOptionalString("path", peer.path, json);
    readOptionalString("additionalProtocols", peer.additionalProtocols, json);
    readOptionalString("sni", peer.sni, json);
    peer.outboundWebSocketTlsPolicy = enumOrZero("outboundWebSocketTlsPolicy", json);
}

void from_json(const nlohmann::json& json, std::vector<CorvanePeer>& peers)
{
    readObjectList(json, peers);
}

bool PeeringConfiguration::deserialize(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return false;

    nlohmann::json document;
    std::vector<CorvanePeer> readPeers;
    bool hasPeers = false;
    try
    {
        document = nlohmann::json::parse(text, nullptr, true, false);
        if (document.is_object())
        {
            auto it = document.find("peers");
            if (it != document.end())
            {
                from_json(*it, readPeers);
                hasPeers = true;
            }
        }
    }
    catch (...)
    {
        // Unreadable peers must not pass for an empty mesh: the caller would
        // drop every link it has.
        return false;
    }

    clear();
    readOptionalString("id", id, document);
    readOptionalInt32("version", version, document, 0);
    readOptionalString("comments", comments, document);
    if (hasPeers)
        peers.swap(readPeers);
    return true;
}

} // namespace ConfigurationObjects
