#include "app/ConfigurationLoader.h"

#include <cctype>
#include <exception>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "app/ProcessGlobals.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "main";

std::string joinAddresses(const std::vector<std::string>& addresses)
{
    std::string text;
    for (const std::string& address : addresses)
    {
        if (!text.empty())
            text += ", ";
        text += address;
    }
    return text;
}

// Utils::makeUuid answers lower case; generated node ids are upper case.
std::string upperCaseUuid()
{
    std::string uuid = Utils::makeUuid();
    for (char& c : uuid)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return uuid;
}

// The multicast checks for one named interface; the messages name it.
bool checkMulticastNic(const std::string& name)
{
    Utils::NicInfo nic;
    if (!Utils::getNicByName(name.c_str(), AF_INET, nic))
    {
        CV_LOGF(kTag, "multicast interface '%s' not found found - the following nics are present:", name.c_str());
        ConfigurationLoader::logAvailableNics();
        return false;
    }
    if (!nic.supportsMulticast)
    {
        CV_LOGF(kTag,
                "multicast interface '%s' does not support multicast - the following nics are present:", name.c_str());
        ConfigurationLoader::logAvailableNics();
        return false;
    }
    return true;
}

} // namespace

namespace ConfigurationLoader
{

std::string expandReportText(const std::string& text, const std::string& id, const std::string& instance)
{
    std::string expanded = Utils::replaceAll(text, "${id}", id);
    expanded = Utils::replaceAll(expanded, "${instance}", instance);
    return Utils::expandEnvironmentReferences(expanded.c_str());
}

bool loadConfiguration(const char* path, ConfigurationObjects::CorvaneServer& configuration, const char* idOverride,
                       const char* portOverride, const char* certStorePath, const char* certStorePasswordHex)
{
    configuration.clear();
    if (path == nullptr || path[0] == '\0')
    {
        CV_LOGF(kTag, "no configuration file - aborting");
        return false;
    }

    CV_LOGI(kTag, "loading configuration from '%s'", path);
    try
    {
        const std::string text = Utils::readTextFile(path);
        const nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
        ConfigurationObjects::from_json(document, configuration);

        if (idOverride != nullptr)
            configuration.id = idOverride;

        if (portOverride != nullptr)
        {
            uint32_t port = 0;
            const bool valid = Utils::parseUnsigned(portOverride, &port) && port <= kMaxListenPort;
            configuration.listenPort = valid ? static_cast<int32_t>(port) : 0;
        }

        if (configuration.id.empty())
        {
            std::string id = Utils::getHostName();
            if (!id.empty())
                id += ".";
            id += upperCaseUuid();
            configuration.id = id;
            CV_LOGW(kTag, "configuration did not specify an id - generated '%s'", configuration.id.c_str());
        }
        configuration.id = Utils::replaceUnsafeCharacters(configuration.id.c_str());

        const std::string& id = configuration.id;
        configuration.statusReport.fileName = expandReportText(configuration.statusReport.fileName, id, instanceId);
        configuration.statusUpload.baseUrl = expandReportText(configuration.statusUpload.baseUrl, id, instanceId);
        configuration.statusUpload.apiKey =
            Utils::expandEnvironmentReferences(configuration.statusUpload.apiKey.c_str());
        configuration.linkGraph.fileName = expandReportText(configuration.linkGraph.fileName, id, instanceId);
        configuration.routeMap.fileName = expandReportText(configuration.routeMap.fileName, id, instanceId);
        configuration.streamStatsExport.fileName =
            expandReportText(configuration.streamStatsExport.fileName, id, instanceId);

        if (certStorePath != nullptr)
            configuration.certStoreFileName = certStorePath;
        if (certStorePasswordHex != nullptr)
            configuration.certStorePasswordHex = certStorePasswordHex;

        return validateNetworkInterfaces(configuration);
    }
    catch (const std::exception&)
    {
        CV_LOGE(kTag, "exception while loading configuration from '%s'", path);
        return false;
    }
}

bool validateNetworkInterfaces(ConfigurationObjects::CorvaneServer& configuration)
{
    Utils::NicInfo nic;
    if (!configuration.interfaceName.empty() && !Utils::getNicByName(configuration.interfaceName.c_str(), AF_INET, nic))
    {
        CV_LOGF(kTag, "interface '%s' not found found - the following nics are present:",
                configuration.interfaceName.c_str());
        logAvailableNics();
        return false;
    }

    if (configuration.allowMulticastForwarding)
    {
        if (!configuration.multicastInterfaceName.empty())
        {
            if (!checkMulticastNic(configuration.multicastInterfaceName))
                return false;
        }
        else if (!configuration.interfaceName.empty())
        {
            if (!checkMulticastNic(configuration.interfaceName))
                return false;
            configuration.multicastInterfaceName = configuration.interfaceName;
        }
        else
        {
            Utils::NicInfo first;
            if (!Utils::getFirstNonLoopbackNic(first, AF_INET, true))
            {
                CV_LOGF(kTag, "no multicast-capable NIC found - the following nics are present:");
                logAvailableNics();
                return false;
            }
            configuration.multicastInterfaceName = first.name;
        }
    }

    if (configuration.ioPools < 1)
    {
        const int threads = Utils::hardwareConcurrency();
        configuration.ioPools = threads >= 1 ? threads : kFallbackIoPools;
    }
    return true;
}

void logAvailableNics()
{
    for (const Utils::NicInfo& nic : Utils::enumerateNics())
    {
        CV_LOGF(kTag,
                "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                "supportsMulticast=%d",
                nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
                joinAddresses(nic.addresses).c_str(), nic.available ? 1 : 0, nic.loopBack ? 1 : 0,
                nic.supportsMulticast ? 1 : 0);
    }
}

} // namespace ConfigurationLoader
