// A whole server configuration document, read as start-up reads the file:
// strict JSON, then every setting, then the texts start-up expands (node id,
// report and upload names).
//
// Input: the file's text. Reading a parsed document never throws, whatever
// its shape, and reading it twice gives the same settings.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "app/ConfigurationLoader.h"
#include "config/CorvaneServer.h"
#include "shared/Utils.h"

namespace
{

// What a careless reader would get wrong on a second reading: settings left
// over from the first one, or lists appended to instead of replaced.
std::string fingerprint(const ConfigurationObjects::CorvaneServer& server)
{
    std::string text = server.id + '\n' + server.name + '\n' + std::to_string(server.listenPort) + '\n' +
                       std::to_string(server.ipFamily) + '\n' + server.certificate.certificate + '\n' +
                       server.domainName + '\n';
    text += std::to_string(server.staticReflectors.size()) + ' ' + std::to_string(server.peerRtBehaviors.size()) + ' ' +
            std::to_string(server.extendedGroupRestrictions.size()) + ' ' +
            std::to_string(server.allowedDomains.size()) + ' ' + std::to_string(server.additionalIdentities.size());
    return text;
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
    nlohmann::json document;
    try
    {
        document = nlohmann::json::parse(text, nullptr, true, false);
    }
    catch (const std::exception&)
    {
        return 0;
    }

    static ConfigurationObjects::CorvaneServer configuration;
    ConfigurationObjects::from_json(document, configuration);
    const std::string first = fingerprint(configuration);
    ConfigurationObjects::from_json(document, configuration);
    FuzzSupport::check(first == fingerprint(configuration), "reading a document twice gave other settings");

    ConfigurationObjects::CorvaneServer copy = configuration;
    copy.id = Utils::replaceUnsafeCharacters(copy.id.c_str());
    copy.statusReport.fileName = ConfigurationLoader::expandReportText(copy.statusReport.fileName, copy.id, "0");
    copy.statusUpload.baseUrl = ConfigurationLoader::expandReportText(copy.statusUpload.baseUrl, copy.id, "0");
    copy.statusUpload.apiKey = Utils::expandEnvironmentReferences(copy.statusUpload.apiKey.c_str());
    copy.linkGraph.fileName = ConfigurationLoader::expandReportText(copy.linkGraph.fileName, copy.id, "0");
    copy.routeMap.fileName = ConfigurationLoader::expandReportText(copy.routeMap.fileName, copy.id, "0");
    copy.streamStatsExport.fileName =
        ConfigurationLoader::expandReportText(copy.streamStatsExport.fileName, copy.id, "0");
    (void)copy.describe();
    return 0;
}
