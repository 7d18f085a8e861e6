// The documents discovery reads from devices and from its own records: a
// Pelorin core's configuration, a TrellisWare radio's two configurations,
// group documents and the discovered-service record.
//
// Input: 1 byte choosing the reader, then the text (for TrellisWare the radio
// configuration, a zero byte and the voice gateway configuration):
//   0  Pelorin;  1  TrellisWare;  2  a group document;  3  a discovered
//   service record.
// A failed vendor parse leaves no assets; every asset and group written out
// and read back is written the same again.

#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/DiscoveredRecords.h"
#include "discovery/Group.h"
#include "discovery/GroupReader.h"
#include "discovery/JsonDepthLimit.h"
#include "discovery/PelorinParser.h"
#include "discovery/TrelliswareParser.h"

namespace
{

using FuzzSupport::check;

// A group's text, read back and written again, is the same text: what
// discovery stores and reports survives a reload unchanged.
void checkGroupRoundTrip(const ConfigurationObjects::Group& group)
{
    const std::string text = ConfigurationObjects::groupToJsonText(group);
    if (text == "{}")
        return;
    nlohmann::json document;
    check(ConfigurationObjects::parseLimitedJson(text.c_str(), document), "a written group cannot be parsed");
    ConfigurationObjects::Group again;
    try
    {
        ConfigurationObjects::readGroup(document, again);
    }
    catch (const std::invalid_argument&)
    {
        FuzzSupport::fail("a written group cannot be read");
    }
    check(ConfigurationObjects::groupToJsonText(again) == text, "a group read back is written otherwise");
}

void checkAssets(bool parsed, const std::vector<ConfigurationObjects::TalkgroupAsset>& assets)
{
    if (!parsed)
    {
        check(assets.empty(), "a failed parse left assets");
        return;
    }
    for (const ConfigurationObjects::TalkgroupAsset& asset : assets)
        checkGroupRoundTrip(asset.group);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::InputReader input(data, size);
    const uint8_t reader = input.byte() % 4;
    std::vector<ConfigurationObjects::TalkgroupAsset> assets(1);
    switch (reader)
    {
    case 0:
    {
        const std::string text = input.rest();
        checkAssets(PelorinParser::parse(assets, text.c_str()), assets);
        break;
    }
    case 1:
    {
        const std::string radio = input.takeUntil(0);
        const std::string gateway = input.rest();
        checkAssets(TrelliswareParser::parse(assets, radio.c_str(), gateway.c_str()), assets);
        break;
    }
    case 2:
    {
        const std::string text = input.rest();
        nlohmann::json document;
        if (!ConfigurationObjects::parseLimitedJson(text.c_str(), document))
            break;
        ConfigurationObjects::Group group;
        try
        {
            ConfigurationObjects::readGroup(document, group);
        }
        catch (const std::invalid_argument&)
        {
            break;
        }
        checkGroupRoundTrip(group);
        break;
    }
    default:
    {
        const std::string text = input.rest();
        ConfigurationObjects::PlatformDiscoveredService service;
        if (service.deserialize(text.c_str()))
        {
            const std::string written = ConfigurationObjects::toJsonText(service);
            ConfigurationObjects::PlatformDiscoveredService again;
            check(again.deserialize(written.c_str()), "a written service record cannot be read");
            check(ConfigurationObjects::toJsonText(again) == written,
                  "a service record read back is written otherwise");
        }
        break;
    }
    }
    return 0;
}
