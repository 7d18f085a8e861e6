#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TlsSettings.h"

namespace ConfigurationObjects
{

// "protocol" of a peer: how it is dialled. Another value dials like peerProtocolTls.
enum PeerProtocol : int32_t
{
    peerProtocolTls = 0,
    peerProtocolWebsocket = 1,
    peerProtocolQuic = 2
};

// One server this server dials. Plain value: copied whole by whoever keeps it.
// The reader enforces no range; the relay core checks id, address and port.
class CorvanePeer : public ConfigurationObjectBase
{
  public:
    CorvanePeer() { clear(); }
    void clear();

    std::string id;
    bool enabled;
    NetworkAddress host;
    SecurityCertificate certificate; // either text empty: the server's own identity
    int32_t connectionTimeoutSecs;   // below 1: no time-out
    bool forceIsMeshLeaf;
    uint32_t outboundLeafPolicy; // 0 as "isMeshLeaf" says, 1 leaf, 2 not a leaf
    int32_t protocol;            // PeerProtocol
    std::string path;            // websocket request path
    std::string additionalProtocols;
    std::string sni;
    uint32_t outboundWebSocketTlsPolicy; // 0 as "websocket"/"requireTls" says, 1 TLS, 2 plain
};

// The mesh this server dials, as read from the peering text.
class PeeringConfiguration : public ConfigurationObjectBase
{
  public:
    PeeringConfiguration() { clear(); }

    // Resets id, version and comments; the peer list is left as it is.
    void clear();

    // Parses a whole peering text (strict JSON). False for a null or empty
    // text, text that is not well-formed JSON, or a "peers" value that cannot
    // be read (not an array, or an entry that is not an object or lacks a
    // string "id"); the object is then untouched, so a caller keeps the peers
    // it has. A top-level value that is not an object reads as the defaults.
    bool deserialize(const char* text);

    std::string id;
    int32_t version;
    std::string comments;
    std::vector<CorvanePeer> peers; // file order; duplicates kept
};

// One peer: throws when the value is not an object or "id" is missing or not
// a string.
void from_json(const nlohmann::json& json, CorvanePeer& peer);
// All or nothing: throws when the value is not an array or one entry fails,
// leaving the list as it was.
void from_json(const nlohmann::json& json, std::vector<CorvanePeer>& peers);

} // namespace ConfigurationObjects
