#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "discovery/Group.h"

// What discovery fills, keeps and reports: assets (a talk group offered by a
// gateway or radio system), groups heard in announcements and platform
// services to interrogate. Plain values, copied member-wise; none of them
// writes "_attached".
namespace ConfigurationObjects
{

// Has no JSON form of its own: reported as groupToJsonText(group) under the
// group's "id".
class TalkgroupAsset : public ConfigurationObjectBase
{
  public:
    TalkgroupAsset() { clear(); }
    // nodeId emptied and the group reset (its "_attached" stays).
    void clear();

    // The node offering the asset: the channel's own identifier for radio
    // channels, the device's "thingInfo" "id" for a Pelorin group.
    std::string nodeId;
    Group group;
};

class OstrelDiscoveredGroup : public ConfigurationObjectBase
{
  public:
    OstrelDiscoveredGroup() { clear(); }
    void clear();

    std::string id;
    int32_t type;
    NetworkAddress rx;
    NetworkAddress tx;
};

class PlatformDiscoveredService : public ConfigurationObjectBase
{
  public:
    PlatformDiscoveredService() { clear(); }
    void clear();

    // Reads a service back from its JSON text. False for a null or empty text,
    // invalid JSON or a document nested deeper than kMaxJsonNestingDepth: the
    // record is then untouched. Otherwise the record is reset and every key of
    // the right kind taken (all of them only when the document is an object);
    // a wrong kind leaves the reset value and is no failure.
    bool deserialize(const char* text);

    std::string id;
    std::string type; // decides how the service is interrogated
    std::string name;
    NetworkAddress address;
    std::string uri;
    uint32_t configurationVersion;
};

// All keys, every time.
void to_json(nlohmann::json& out, const OstrelDiscoveredGroup& group);
void to_json(nlohmann::json& out, const PlatformDiscoveredService& service);

// Compact text used in reports; "{}" when it cannot be written. Never throw.
std::string toJsonText(const OstrelDiscoveredGroup& group) noexcept;
std::string toJsonText(const PlatformDiscoveredService& service) noexcept;

} // namespace ConfigurationObjects
