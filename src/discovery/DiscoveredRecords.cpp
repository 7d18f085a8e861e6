/*
 * Resets discovery's records, writes groups and services as JSON and reads a service back from its
 * text. The text functions go through one helper that turns a failure into an empty object, while
 * deserialize takes key by key what has the expected kind and keeps the cleared value for the
 * rest. TalkgroupAsset takes part only in the resetting.
 */
#include "discovery/DiscoveredRecords.h"

#include "discovery/GroupMemberObjects.h"
#include "discovery/JsonDepthLimit.h"

namespace ConfigurationObjects
{

namespace
{

template <typename Record> std::string recordText(const Record& record) noexcept
{
    try
    {
        nlohmann::json j;
        to_json(j, record);
        return compactJsonTextOrEmptyObject(j);
    }
    catch (...)
    {
        // The function is noexcept, so an exception getting out, such as the one for memory
        // running out, would end the process.
        return "{}";
    }
}

} // namespace

void TalkgroupAsset::clear()
{
    nodeId.clear();
    group.clear();
}

void OstrelDiscoveredGroup::clear()
{
    id.clear();
    type = 0;
    rx.clear();
    tx.clear();
}

void PlatformDiscoveredService::clear()
{
    id.clear();
    type.clear();
    name.clear();
    address.clear();
    uri.clear();
    configurationVersion = 0;
}

bool PlatformDiscoveredService::deserialize(const char* text)
{
    nlohmann::json document;
    if (!parseLimitedJson(text, document))
        return false;

    // Resetting waits until the text has parsed; fields missing from the document then hold built
    // values rather than those of an earlier read.
    clear();
    if (!document.is_object())
        return true;

    readOptionalString("id", id, document);
    readOptionalString("type", type, document);
    readOptionalString("name", name, document);
    auto it = document.find("address");
    // The outer "address" is an object with an "address" and a "port" of its own. A port given as
    // the string "443" instead of the number 443 is passed over and stays at its cleared value.
    if (it != document.end() && it->is_object())
    {
        readOptionalString("address", address.address, *it);
        auto port = it->find("port");
        if (port != it->end() && port->is_number())
            address.port = signedLowBitsOfNumber(*port);
    }
    readOptionalString("uri", uri, document);
    it = document.find("configurationVersion");
    if (it != document.end() && it->is_number())
        configurationVersion = lowBitsOfNumber(*it);
    return true;
}

void to_json(nlohmann::json& out, const OstrelDiscoveredGroup& group)
{
    nlohmann::json j = nlohmann::json::object();
    j["id"] = group.id;
    j["type"] = group.type;
    to_json(j["rx"], group.rx);
    to_json(j["tx"], group.tx);
    out = std::move(j);
}

void to_json(nlohmann::json& out, const PlatformDiscoveredService& service)
{
    nlohmann::json j = nlohmann::json::object();
    j["id"] = service.id;
    j["type"] = service.type;
    j["name"] = service.name;
    to_json(j["address"], service.address);
    j["uri"] = service.uri;
    j["configurationVersion"] = service.configurationVersion;
    out = std::move(j);
}

std::string toJsonText(const OstrelDiscoveredGroup& group) noexcept
{
    return recordText(group);
}

std::string toJsonText(const PlatformDiscoveredService& service) noexcept
{
    return recordText(service);
}

} // namespace ConfigurationObjects
