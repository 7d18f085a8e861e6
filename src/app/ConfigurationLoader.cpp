/*
 * Turns the JSON configuration file into a checked server record, with command-line values laid
 * over it. The text is parsed, read under a recorder that tells which values were not taken, then
 * overridden, range-checked and given an id before the network interfaces are resolved. The id
 * must be final before the file names and the upload URL that embed it are expanded. Refusals are
 * logged where they are found and passed up as false, and the record may by then be partly filled.
 */
#include "app/ConfigurationLoader.h"

#include <cctype>
#include <exception>
#include <set>
#include <string>
#include <vector>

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
        // An empty list gives an empty text, and a single address stands without a comma.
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
    // toupper is undefined for negative values, which a signed char can hold, hence the cast to
    // unsigned char. Digits and hyphens stay as they are.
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

// The parser's message without its exception code: "[json.exception.parse_error.101] parse error at line 1,
// column 12: ..." becomes "parse error at line 1, column 12: ...".
std::string reasonOf(const std::exception& error)
{
    std::string text = error.what();
    // Only a text that opens with a bracket is cut, so messages of other exceptions pass through
    // whole.
    if (!text.empty() && text[0] == '[')
    {
        // The first "] " ends the code, so a later one inside the message survives. For "[a.101]
        // parse" end is 6, and erasing 8 characters leaves "parse".
        const size_t end = text.find("] ");
        if (end != std::string::npos)
            text.erase(0, end + 2);
    }
    return text;
}

// Secrets stay out of the log even when they are of the wrong type.
bool isSecretKey(const std::string& path)
{
    // Only the last segment of the path is judged: "statusUpload.apiKey" gives "apikey", and a
    // path without a dot is taken whole.
    const std::string last =
        Utils::lowerCase(path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1));
    // "key" must be the whole name, while the other two may stand anywhere in it:
    // "certStorePasswordHex" is a secret, "keyFile" is not.
    return last == "key" || last.find("password") != std::string::npos || last.find("apikey") != std::string::npos;
}

// One warning for each value the readers replaced and each key they never
// asked for, nested ones with their path: the file is still taken as before.
void reportWhatWasNotTaken(const nlohmann::json& document, const ConfigurationObjects::ReadRecorder& recorder)
{
    std::set<std::string> reported;
    for (const ConfigurationObjects::ReadRecorder::Mistyped& value : recorder.mistyped)
    {
        // insert tells whether the path is new, so a value recorded several times is warned about
        // once, with the details of its first record.
        if (reported.insert(value.key).second)
            CV_LOGW(kTag, "configuration key '%s' has a value of the wrong type (%s) - using %s instead",
                    value.key.c_str(), isSecretKey(value.key) ? "withheld" : value.given.c_str(),
                    isSecretKey(value.key) ? "the default" : value.used.c_str());
    }
    // The key is text from the file and goes through loggable first; its value is not printed, so
    // a misspelt secret does not reach the log.
    for (const std::string& key : recorder.unknownKeys(document))
        CV_LOGW(kTag, "configuration key '%s' is not known - ignored", Utils::loggable(key).c_str());
}

// A port a record gives, by its key path.
struct PortKey
{
    std::string key;
    // Kept signed and at full width, so that a negative or too large number reaches the range
    // check unchanged.
    int32_t port;
    // An advertised port below 1 stands for the listen port.
    bool negativeAllowed;
};

// Every port a record gives: those the server binds, sends to or tells its
// clients, and those the multicast restrictions compare them with. The SSDP
// and SAP readers have already replaced a port below 1 by their default.
std::vector<PortKey> portKeys(const ConfigurationObjects::CorvaneServer& configuration)
{
    const ConfigurationObjects::DiscoveryConfiguration& discovery = configuration.discovery;
    // The list is written out by hand: a port added to the record is range-checked only once it is
    // listed here too.
    std::vector<PortKey> ports = {
        {"listenPort", configuration.listenPort, false},
        {"udpStreaming.listenPort", configuration.udpStreaming.listenPort, false},
        {"udpStreaming.ipv4.external.port", configuration.udpStreaming.ipv4.external.port, false},
        {"udpStreaming.ipv6.external.port", configuration.udpStreaming.ipv6.external.port, false},
        {"websocket.listenPort", configuration.websocket.listenPort, false},
        {"quic.listenPort", configuration.quic.listenPort, false},
        {"externalHealthCheckResponder.listenPort", configuration.externalHealthCheckResponder.listenPort, false},
        {"advertising.port", configuration.advertising.port, true},
        {"discovery.ssdp.address.port", discovery.ssdp.address.port, false},
        {"discovery.sap.address.port", discovery.sap.address.port, false},
        {"discovery.cistech.address.port", discovery.cistech.address.port, false},
    };
    // Takes the path of the address and appends ".port" itself; none of the ports added this way
    // may be negative.
    const auto add = [&ports](const std::string& key, const ConfigurationObjects::NetworkAddress& address) {
        ports.push_back({key + ".port", address.port, false});
    };
    for (size_t i = 0; i < configuration.staticReflectors.size(); ++i)
    {
        const ConfigurationObjects::CorvaneReflector& reflector = configuration.staticReflectors[i];
        const std::string key = "staticReflectors[" + std::to_string(i) + "]";
        add(key + ".rx", reflector.rx);
        add(key + ".tx", reflector.tx);
        // The indexes count from 0, so the first extra target of the second reflector is named
        // "staticReflectors[1].additionalTx[0].port".
        for (size_t j = 0; j < reflector.additionalTx.size(); ++j)
            add(key + ".additionalTx[" + std::to_string(j) + "]", reflector.additionalTx[j]);
    }
    const std::vector<ConfigurationObjects::NetworkAddressRxTx>& restrictions =
        configuration.multicastRestrictions.elements;
    for (size_t i = 0; i < restrictions.size(); ++i)
    {
        const std::string key = "multicastRestrictions.elements[" + std::to_string(i) + "]";
        add(key + ".rx", restrictions[i].rx);
        add(key + ".tx", restrictions[i].tx);
    }
    return ports;
}

// One port out of range would be cut to 16 bits by the socket or the record
// that carries it, and another port than the one written would be bound, sent
// to or announced. 0 keeps its meaning for each key (the system picks, off,
// or the listen port).
bool portsAreInRange(const ConfigurationObjects::CorvaneServer& configuration)
{
    for (const PortKey& port : portKeys(configuration))
    {
        // The sign is tested before the cast, which would turn -1 into 4294967295 and refuse it
        // even for advertising.port. With no sign, 65535 passes and 65536 does not.
        const bool inRange = port.port < 0 ? port.negativeAllowed
                                           : static_cast<uint32_t>(port.port) <= ConfigurationLoader::kMaxListenPort;
        // The first bad port ends the check, so further ones show up only after that one is
        // corrected.
        if (!inRange)
        {
            CV_LOGF(kTag, "%s %d is not a port number (0 to 65535)", port.key.c_str(), port.port);
            return false;
        }
    }
    return true;
}

} // namespace

namespace ConfigurationLoader
{

std::string expandReportText(const std::string& text, const std::string& id, const std::string& instance)
{
    // Each step works on the result of the one before, so text brought in by the id is seen by the
    // later steps. With id "n1", "/tmp/${id}.json" becomes "/tmp/n1.json".
    std::string expanded = Utils::replaceAll(text, "${id}", id);
    expanded = Utils::replaceAll(expanded, "${instance}", instance);
    return Utils::expandEnvironmentReferences(expanded.c_str());
}

// A null override means the switch was not given, while an empty one still counts as given and
// replaces the file's value.
bool loadConfiguration(const char* path, ConfigurationObjects::CorvaneServer& configuration, const char* idOverride,
                       const char* portOverride, const char* certStorePath, const char* certStorePasswordHex)
{
    // Cleared before any check, so that a failed load does not leave values of an earlier one
    // behind.
    configuration.clear();
    if (path == nullptr || path[0] == '\0')
    {
        CV_LOGF(kTag, "no configuration file - aborting");
        return false;
    }

    CV_LOGI(kTag, "loading configuration from '%s'", path);
    const std::string unreadable = Utils::whyUnreadable(path);
    // Asked before the file is read, so that the log can give the specific reason.
    if (!unreadable.empty())
    {
        CV_LOGE(kTag, "exception while loading configuration from '%s'", path);
        CV_LOGE(kTag, "cannot read configuration '%s': %s", path, unreadable.c_str());
        return false;
    }
    try
    {
        const std::string text = Utils::readTextFile(path);
        // The last two arguments make malformed text throw, which ends in the catch below, and
        // make comments in the file a syntax error.
        const nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
        {
            // The recorder must exist before from_json runs, although it is not passed to it, and
            // the report must be made before the braces end its life.
            ConfigurationObjects::ReadRecorder recorder;
            ConfigurationObjects::from_json(document, configuration);
            reportWhatWasNotTaken(document, recorder);
        }

        // Comes before the test for an empty id, so an empty override leads to a generated one.
        if (idOverride != nullptr)
            configuration.id = idOverride;

        if (portOverride != nullptr)
        {
            uint32_t port = 0;
            // "70000" parses but exceeds 65535, so it becomes 0 with a warning, just like text
            // that is no number. The same number in the file would refuse the load.
            const bool valid = Utils::parseUnsigned(portOverride, &port) && port <= kMaxListenPort;
            configuration.listenPort = valid ? static_cast<int32_t>(port) : 0;
            if (!valid)
                CV_LOGW(kTag, "-port:%s is not a port number (0 to 65535) - using 0, a port the system picks",
                        portOverride);
        }
        // Runs after the override, so a bad listenPort in the file does no harm when the command
        // line replaces it.
        if (!portsAreInRange(configuration))
            return false;

        // The generated id is the host name, a dot and a UUID, or the UUID alone when the host
        // name is empty. It is not written back to the file, so the next load generates another.
        if (configuration.id.empty())
        {
            std::string id = Utils::getHostName();
            if (!id.empty())
                id += ".";
            id += upperCaseUuid();
            configuration.id = id;
            CV_LOGW(kTag, "configuration did not specify an id - generated '%s'", configuration.id.c_str());
        }
        // Applies to an id from any source, and comes before the expansions so that file names and
        // the URL get the cleaned form.
        configuration.id = Utils::replaceUnsafeCharacters(configuration.id.c_str());

        const std::string& id = configuration.id;
        configuration.statusReport.fileName = expandReportText(configuration.statusReport.fileName, id, instanceId);
        configuration.statusUpload.baseUrl = expandReportText(configuration.statusUpload.baseUrl, id, instanceId);
        // The API key gets environment expansion only; the id and instance are not put into it.
        configuration.statusUpload.apiKey =
            Utils::expandEnvironmentReferences(configuration.statusUpload.apiKey.c_str());
        configuration.linkGraph.fileName = expandReportText(configuration.linkGraph.fileName, id, instanceId);
        configuration.routeMap.fileName = expandReportText(configuration.routeMap.fileName, id, instanceId);
        configuration.streamStatsExport.fileName =
            expandReportText(configuration.streamStatsExport.fileName, id, instanceId);

        // The store is not opened here, so a wrong path or password does not fail this load.
        if (certStorePath != nullptr)
            configuration.certStoreFileName = certStorePath;
        if (certStorePasswordHex != nullptr)
            configuration.certStorePasswordHex = certStorePasswordHex;

        return validateNetworkInterfaces(configuration);
    }
    catch (const std::exception& error)
    {
        CV_LOGE(kTag, "exception while loading configuration from '%s'", path);
        CV_LOGE(kTag, "configuration '%s': %s", path, reasonOf(error).c_str());
        return false;
    }
}

// Besides checking, this fills in multicastInterfaceName and ioPools, so code that uses either
// must run after it.
bool validateNetworkInterfaces(ConfigurationObjects::CorvaneServer& configuration)
{
    Utils::NicInfo nic;
    // An empty name is accepted and means no interface was chosen. Only the existence of a named
    // one matters here; the details in nic are not used.
    if (!configuration.interfaceName.empty() && !Utils::getNicByName(configuration.interfaceName.c_str(), AF_INET, nic))
    {
        CV_LOGF(kTag, "interface '%s' not found found - the following nics are present:",
                configuration.interfaceName.c_str());
        logAvailableNics();
        return false;
    }

    // With forwarding off, the multicast interface is neither checked nor filled in. With it on,
    // the name comes from its own setting, else from interfaceName, else from the first suitable
    // interface.
    if (configuration.allowMulticastForwarding)
    {
        if (!configuration.multicastInterfaceName.empty())
        {
            if (!checkMulticastNic(configuration.multicastInterfaceName))
                return false;
        }
        else if (!configuration.interfaceName.empty())
        {
            // This interface was found above, but it must also support multicast before its name
            // is copied.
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

    // A count of 1 or more is kept as given. For 0 or less, a machine reporting 8 threads gets 8
    // pools, and one reporting none gets kFallbackIoPools.
    if (configuration.ioPools < 1)
    {
        const int threads = Utils::hardwareConcurrency();
        configuration.ioPools = threads >= 1 ? threads : kFallbackIoPools;
    }
    return true;
}

void logAvailableNics()
{
    // The lines are logged as fatal, like the refusals they follow, so a log level that shows the
    // refusal shows the list too.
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
