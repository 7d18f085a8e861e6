#include "discovery/PelorinParser.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "discovery/GroupReader.h"
#include "discovery/JsonDepthLimit.h"
#include "shared/ILogger.h"

namespace
{

const char* const kTag = "PelorinParser";

// The document's node id, or null when "thingInfo" or its "id" is missing or
// mistyped (then no element is readable).
const std::string* nodeIdOf(const nlohmann::json& document)
{
    auto info = document.find("thingInfo");
    if (info == document.end() || !info->is_object())
        return nullptr;
    auto id = info->find("id");
    if (id == info->end() || !id->is_string())
        return nullptr;
    return &id->get_ref<const std::string&>();
}

bool appendAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* text)
{
    nlohmann::json document;
    if (!ConfigurationObjects::parseLimitedJson(text, document))
        return false;
    if (!document.is_object() && !document.is_null())
        return false;

    const nlohmann::json* talkGroups = nullptr;
    if (document.is_object())
    {
        auto it = document.find("talkGroups");
        if (it != document.end())
            talkGroups = &*it;
    }
    if (talkGroups == nullptr || talkGroups->is_null() || talkGroups->empty())
    {
        CV_LOGE(kTag, "no talk group elements found");
        return false;
    }

    // Only an array's elements can be read: a non-empty object or a scalar
    // offers elements that all fail, and so does a document without a node id.
    if (!talkGroups->is_array())
        return true;
    const std::string* nodeId = nodeIdOf(document);
    if (nodeId == nullptr)
        return true;

    ConfigurationObjects::TalkgroupAsset asset;
    for (size_t i = 0; i < talkGroups->size(); ++i)
    {
        asset.clear();
        asset.nodeId = *nodeId;
        ConfigurationObjects::Group group;
        try
        {
            readGroup((*talkGroups)[i], group);
        }
        catch (const std::invalid_argument&)
        {
            continue; // skipped without a line
        }
        asset.group = std::move(group);
        assets.push_back(asset);
    }
    return true;
}

} // namespace

bool PelorinParser::parse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* text)
{
    bool ok = false;
    try
    {
        ok = appendAssets(assets, text);
    }
    catch (...)
    {
        ok = false;
    }
    if (!ok)
        assets.clear();
    return ok;
}
