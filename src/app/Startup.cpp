/*
 * Takes the daemon from its command line to a running server, then hands the main thread to the
 * chosen run mode. startProduct() works in a fixed order: logger and global record, arguments,
 * crypto, configuration, FIPS mode, certificate store, identities, address family and finally the
 * server. Later steps depend on what earlier ones left in the shared configuration, and several
 * complete it in place. Once the platform is up, a step that fails ends in failStartup(), which
 * releases the process-wide objects and gives exit status 1.
 */
#include "app/Startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/BuildInfo.h"
#include "app/CertStoreResolvers.h"
#include "app/CommandLine.h"
#include "app/ConfigurationLoader.h"
#include "app/ProcessGlobals.h"
#include "app/RunModes.h"
#include "config/CorvaneServer.h"
#include "server/Corvane.h"
#include "server/reports/StatusReportPoster.h"
#include "shared/Certificates.h"
#include "shared/ConsoleLogger.h"
#include "shared/CryptoInit.h"
#include "shared/GlobalVars.h"
#include "shared/HttpParser.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "main";
constexpr const char* kSyslogIdent = "com.tervalon.corvaned";
constexpr const char* kDefaultConfigurationFileName = "corvaned_conf.json";
constexpr const char* kCertStoreReferencePrefix = "@certstore://";
constexpr const char* kServerIdentityTag = "-cvdefault";
constexpr const char* kWebsocketIdentityTag = "-cvwsdefault";
// Size of the buffer the environment switches are read into.
constexpr size_t kEnvValueSize = 1024;
constexpr int kBannerRuleLength = 81;

// Releases the process-wide objects after a failed start; answers the exit status.
int failStartup()
{
    // Deletes the logger, so the cause of a failure has to be logged before failStartup() is
    // called.
    releaseGlobals();
    platformDeinit();
    return 1;
}

void setConfigurationFilePath(const std::string& path)
{
    // The buffer is one byte larger than the limit, so a path cut to 4096 characters still has
    // room for its terminator at index 4096.
    const size_t length = std::min(path.size(), kMaxConfigurationPathLength);
    memcpy(configurationFilePath, path.data(), length);
    configurationFilePath[length] = '\0';
}

void printBanner()
{
    const std::string rule(kBannerRuleLength, '-');
    printf("%s\n", rule.c_str());
    printf("Corvane version %s %s for %s\n", Corvane::kVersionText, BuildInfo::kBuildType, BuildInfo::kPlatformText);
    printf("Build time: %s @ %s\n", BuildInfo::kBuildDate, BuildInfo::kBuildTime);
    printf("Revision: %s.%s.%s\n", BuildInfo::kRevision1, BuildInfo::kRevision2, BuildInfo::kRevision3);
    printf("Instance: %s\n", instanceId.c_str());
    printf("%s\n", rule.c_str());
    fflush(stdout);
}

void applyLoggingEnvironment(ILogger& logger)
{
    char value[kEnvValueSize];
    if (Utils::getEnvVar("OSTREL_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0')
    {
        int32_t level = 0;
        // Text that is not a number counts as 0 and then meets the same range test as a number
        // that was given.
        if (!Utils::parseInt(value, &level))
            level = 0;
        // A level outside the range from fatal to debug is ignored and the current one stays in
        // force.
        if (level >= LOG_LEVEL_FATAL && level <= LOG_LEVEL_DEBUG)
            logger.setLevel(level);
    }
    // Just the first letter decides: "yes" and "Y" turn syslog on, while "1" and "true" turn it
    // off. When the variable cannot be read, the setting stays as it was.
    if (Utils::getEnvVar("OSTREL_LOG_SYSLOG", value, sizeof(value)))
        logger.setSyslog(value[0] == 'Y' || value[0] == 'y');
}

// An empty -cfg: (or none) falls back to the default file when it may be
// read. Asked without opening it: a FIFO there would hold the start; it is
// refused, with its reason, when the configuration is read.
void chooseDefaultConfigurationFile()
{
    // A path that was given is kept without testing whether it can be read; the default never
    // replaces it.
    if (configurationFilePath[0] != '\0')
        return;
    setConfigurationFilePath(Utils::etcPath("corvaned") + "/" + kDefaultConfigurationFileName);
    // access() judges by the real user id, not the effective one.
    if (access(configurationFilePath, R_OK) != 0)
        configurationFilePath[0] = '\0';
}

bool initializeCrypto()
{
    // The lookups are registered before the certificate store is loaded. The store object already
    // exists by then, but startProduct() fills it later.
    if (!Crypto::init(lookupCertificateInCertStore, lookupPrivateKeyInCertStore))
    {
        CV_LOGF(kTag, "failed to initialize crypto subsystem");
        return false;
    }
    // Set to null first, so that this stands when the environment variable is empty or splits into
    // no entries. A text such as "/a;/b" replaces it with a list.
    Crypto::setRootCaLocation(nullptr);
    const std::string locations = Utils::getEnvVarOrDefault("OSTREL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "");
    if (!locations.empty())
    {
        const std::vector<std::string> list = Utils::splitText(locations, ";", false);
        if (!list.empty())
            Crypto::setRootCaLocation(&list);
    }
    return true;
}

bool applyFipsSetting(const ConfigurationObjects::FipsCryptoSettings& fips)
{
    // Short-circuits: the module is touched only when the configuration asks for it.
    if (fips.enabled && !Crypto::enableFips(fips.path.c_str(), fips.debug, fips.curves.c_str(), fips.ciphers.c_str()))
    {
        CV_LOGF(kTag, "failed to set FIPS crypto");
        return false;
    }
    // The actual state is asked for afterwards and compared with the wish. Agreement either way
    // passes; active without being asked for, or asked for without being active, fails the start.
    const bool active = Crypto::isFipsEnabled();
    if (active && fips.enabled)
    {
        CV_LOGI(kTag, "operating in fips mode");
    }
    else if (!active && !fips.enabled)
    {
        CV_LOGI(kTag, "NOT operating in fips mode");
    }
    else if (active)
    {
        CV_LOGF(kTag, "fips operation is not specified but, yet, fips module is active - this is invalid!");
        return false;
    }
    else
    {
        CV_LOGF(kTag, "fips operation is required but fips module has not been validated");
        return false;
    }
    return true;
}

// Fills a missing certificate or key with the first stored certificate that
// carries tag; answers whether both texts are now set.
bool completeIdentityFromStore(ConfigurationObjects::SecurityCertificate& identity, const char* tag)
{
    // One missing half is enough to replace both: a certificate and key must belong together, so a
    // configured half is not paired with one from the store.
    if (identity.certificate.empty() || identity.key.empty())
    {
        std::string id;
        // When no certificate carries the tag, the identity stays untouched and the result below
        // is false.
        if (globalVars->getCertStore()->getCertificateIdByTag(tag, id) && !id.empty())
        {
            identity.certificate = kCertStoreReferencePrefix + id;
            identity.key = kCertStoreReferencePrefix + id;
            CV_LOGI(kTag, "using certstore identity with tag '%s' : '%s'", tag, id.c_str());
        }
    }
    return !identity.certificate.empty() && !identity.key.empty();
}

bool resolveIdentities(ConfigurationObjects::CorvaneServer& configuration)
{
    // The order of the tests matters. An enabled websocket gets its identity from the store even
    // when TLS is not required, and a missing identity is fatal only when it is.
    if (configuration.websocket.enabled &&
        !completeIdentityFromStore(configuration.websocket.certificate, kWebsocketIdentityTag) &&
        configuration.websocket.requireTls)
    {
        CV_LOGF(kTag, "no security certificate and/or key provided for websocket - aborting");
        return false;
    }

    // Unlike the websocket's, this identity is required in every configuration.
    if (!completeIdentityFromStore(configuration.certificate, kServerIdentityTag))
    {
        CV_LOGF(kTag, "no security certificate and/or key provided - aborting");
        return false;
    }

    // Configured CA certificates take precedence; the store is searched only when peers are to be
    // verified and the list is empty.
    if (configuration.tls.verifyPeers && configuration.tls.caCertificates.empty())
    {
        // The ids come back as a set, so a certificate that carries both tags is added once.
        const std::set<std::string> ids = globalVars->getCertStore()->getCertificateIdsByTags({"-ca", "-cadefault"});
        for (const std::string& id : ids)
        {
            configuration.tls.caCertificates.push_back(kCertStoreReferencePrefix + id);
            CV_LOGI(kTag, "added CA certificate from certstore '%s'", id.c_str());
        }
        if (configuration.tls.caCertificates.empty())
            CV_LOGE(kTag, "tls peer verification is enabled but not CA certificates available");
    }
    return true;
}

// The server's identities, tried before anything is built: one that cannot
// serve (unreadable, or a key that is not its certificate's) fails the start
// before anything listens, with the reason.
bool checkServerIdentities(const ConfigurationObjects::CorvaneServer& configuration)
{
    const ConfigurationObjects::SecurityCertificate& identity = configuration.certificate;
    std::string error;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // Loaded only as a test: the objects are freed straight away and nothing is kept for the
    // server.
    const bool loaded = Crypto::loadCertificateAndKeys(identity.certificate.c_str(), identity.key.c_str(), &certificate,
                                                       nullptr, &key, error);
    // Both free functions accept null, so they can run before the result is examined and also
    // cover a load that failed halfway.
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!loaded)
    {
        // The fixed text stands in when the load failed without giving a reason.
        CV_LOGF(kTag, "%s", error.empty() ? "PEM_read_bio_X509() failed" : error.c_str());
        CV_LOGF(kTag, "%s", Crypto::identityProblem(identity.certificate, identity.key).c_str());
        return false;
    }
    // A pair that loads can still be refused here; an empty text means that no problem was found.
    std::string problem = Crypto::identityProblem(identity.certificate, identity.key);
    if (!problem.empty())
    {
        CV_LOGF(kTag, "server identity: %s", problem.c_str());
        return false;
    }
    // The first additional identity with a problem ends the check, and the log line gives its
    // name.
    for (const ConfigurationObjects::NamedIdentity& named : configuration.additionalIdentities)
    {
        problem = Crypto::identityProblem(named.certificate.certificate, named.certificate.key);
        if (!problem.empty())
        {
            CV_LOGF(kTag, "identity '%s': %s", named.name.c_str(), problem.c_str());
            return false;
        }
    }
    return true;
}

// An upload address that cannot be parsed is reported here, once, instead of
// failing at every report; uploads are then off.
void checkUploadAddress(std::string& baseUrl)
{
    if (baseUrl.empty())
        return;
    // parseUrl() takes a writable buffer, so it gets a copy and the configured text stays intact
    // for the log line and later use.
    std::string copy = baseUrl;
    ParsedUrl url;
    // The null tests must come before the strings are read. The scheme is compared without regard
    // to case, so "HTTPS" passes and "ftp" does not.
    const bool parsed = parseUrl(&url, &copy[0]) == 0 && url.scheme != nullptr && url.host != nullptr &&
                        url.host[0] != '\0' &&
                        (strcasecmp(url.scheme, "http") == 0 || strcasecmp(url.scheme, "https") == 0);
    if (parsed)
        return;
    // Must come before the address is cleared, since the message still needs its text.
    CV_LOGW(kTag, "statusUpload.baseUrl '%s' is no http or https address with a host - reports will not be uploaded",
            StatusReportPoster::urlForLog(baseUrl).c_str());
    baseUrl.clear();
}

bool chooseIpFamily(ConfigurationObjects::CorvaneServer& configuration, int& family)
{
    // A configured 4 or 6 is taken as it stands, without trying to bind; the probing below is done
    // for 0 alone.
    switch (configuration.ipFamily)
    {
    case 0:
        // IPv4 is tried first, so it wins on an interface where both families can be bound. The
        // choice is written back, so the server built from this configuration sees 4 or 6 instead
        // of 0.
        if (Utils::canBindToNic(AF_INET, configuration.interfaceName.c_str()))
        {
            configuration.ipFamily = 4;
            family = AF_INET;
            CV_LOGI(kTag, "ipFamily not specified - auto-selected ipv4");
        }
        else if (Utils::canBindToNic(AF_INET6, configuration.interfaceName.c_str()))
        {
            configuration.ipFamily = 6;
            family = AF_INET6;
            CV_LOGI(kTag, "ipFamily not specified - auto-selected ipv6");
        }
        else
        {
            CV_LOGF(kTag, "cannot determine availability of ipv4 or ipv6 - aborting");
            return false;
        }
        return true;
    case 4:
        family = AF_INET;
        return true;
    case 6:
        family = AF_INET6;
        return true;
    default:
        CV_LOGF(kTag, "invalid 'ipFamily'");
        return false;
    }
}

std::string joinAddresses(const std::vector<std::string>& addresses)
{
    std::string text;
    for (const std::string& address : addresses)
    {
        // The separator goes before each address after the first, so two give "a, b" and an empty
        // list gives an empty text.
        if (!text.empty())
            text += ", ";
        text += address;
    }
    return text;
}

void logInterfaces(const ConfigurationObjects::CorvaneServer& configuration, int family)
{
    Utils::NicInfo nic;
    if (!configuration.interfaceName.empty())
    {
        // The lookup serves the log line alone; nothing in this function can fail the start.
        Utils::getNicByName(configuration.interfaceName.c_str(), family, nic);
        CV_LOGI(kTag,
                "unicast nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
                nic.name.c_str(), nic.family, joinAddresses(nic.addresses).c_str(), nic.available ? 1 : 0,
                nic.loopBack ? 1 : 0, nic.supportsMulticast ? 1 : 0);
    }
    else
    {
        CV_LOGI(kTag, "unicast nic: ALL");
    }

    Utils::NicInfo multicastNic;
    if (!configuration.multicastInterfaceName.empty())
    {
        Utils::getNicByName(configuration.multicastInterfaceName.c_str(), family, multicastNic);
        CV_LOGI(kTag,
                "multicast nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
                multicastNic.name.c_str(), multicastNic.family, joinAddresses(multicastNic.addresses).c_str(),
                multicastNic.available ? 1 : 0, multicastNic.loopBack ? 1 : 0, multicastNic.supportsMulticast ? 1 : 0);
    }
    else
    {
        CV_LOGI(kTag, "multicast nic: N/A");
    }
}

const char* optionalText(const std::optional<std::string>& value)
{
    // Null means that the option was not given, which differs from an option given with empty
    // text. The pointer refers into the optional, which must outlive its use.
    return value.has_value() ? value->c_str() : nullptr;
}

} // namespace

int startProduct(int argc, char** argv)
{
    // Created before anything else so that every later step can log. Ownership passes to
    // globalLogger, and releaseGlobals() deletes it, after which this local pointer must not be
    // used.
    ConsoleLogger* logger = new ConsoleLogger(kSyslogIdent);
    globalLogger = logger;
    globalVars = new GlobalVars();
    logger->setLevel(LOG_LEVEL_DEBUG);
    logger->setSyslog(true);

    if (!platformInit())
    {
        // Does not go through failStartup(), which would also shut down a platform that never came
        // up. The message uses printf() because the logger is gone by then.
        releaseGlobals();
        printf("ERROR: Platform initialization failed!\n");
        return 1;
    }

    processStartMs = Utils::systemNowMs();
    processStartMonotonicMs = Utils::monotonicNowMs();
    setCurrentThreadName("main");

    // Handled before the banner is printed and before any configuration is read, so the version
    // stands alone on standard output.
    if (CommandLine::hasVersionSwitch(argc, argv))
    {
        printf("%s\n", Corvane::kVersionText);
        return 0;
    }
    if (CommandLine::hasHelpSwitch(argc, argv))
    {
        CommandLine::showHelp();
        return 0;
    }

    // Needed before the banner, which prints it, and before the configuration is loaded, where
    // "${instance}" is expanded.
    instanceId = makeInstanceId();
    printBanner();
    // Comes after the debug level and syslog were set above, so the environment has the last word,
    // and before the first line logged here.
    applyLoggingEnvironment(*logger);
    CV_LOGI(kTag, "TVS CV [%s]/%s/[%s] [%s @ %s] [%s] [%s]", Corvane::kVersionText, BuildInfo::kBuildType,
            BuildInfo::kPlatformText, BuildInfo::kBuildDate, BuildInfo::kBuildTime, instanceId.c_str(),
            Crypto::getOpenSslVersionText().c_str());
    if (!Utils::isRunningAsRoot())
        CV_LOGW(kTag, "not running with administrative privileges - your mileage may vary!");

    CommandLineOptions options;
    std::string refusal;
    if (!CommandLine::parse(argc, argv, options, *logger, &refusal))
    {
        CommandLine::showUsage(refusal);
        return failStartup();
    }
    // Must precede chooseDefaultConfigurationFile(), which acts only on an empty path.
    setConfigurationFilePath(options.configurationFilePath);
    initialCommands = options.initialCommands;
    chooseDefaultConfigurationFile();

    // Must come before the FIPS setting and the identity checks, which rely on the crypto
    // subsystem.
    if (!initializeCrypto())
        return failStartup();

    ConfigurationObjects::CorvaneServer& configuration = serverConfiguration;
    // The reference is to the process-wide configuration, so the adjustments made further down are
    // seen by whatever else reads that object.
    if (!ConfigurationLoader::loadConfiguration(configurationFilePath, configuration, optionalText(options.nodeId),
                                                optionalText(options.listenPort), optionalText(options.certStorePath),
                                                optionalText(options.certStorePasswordHex)))
    {
        CV_LOGF(kTag, "failed to load configuration '%s'", configurationFilePath);
        return failStartup();
    }

    checkUploadAddress(configuration.statusUpload.baseUrl);

    if (!applyFipsSetting(configuration.fipsCrypto))
        return failStartup();

    // Without a store file name the load is skipped and the start goes on.
    if (!configuration.certStoreFileName.empty() &&
        !globalVars->getCertStore()->load(configuration.certStoreFileName.c_str(),
                                          configuration.certStorePasswordHex.c_str()))
    {
        const char* path = configuration.certStoreFileName.c_str();
        CV_LOGF(kTag, "failed to open certificate store '%s'", path);
        // Asked for after the failure to tell a file that cannot be read from one whose contents
        // or password are the problem; an empty answer means the file itself is readable.
        const std::string unreadable = Utils::whyUnreadable(path);
        if (!unreadable.empty())
            CV_LOGF(kTag, "certificate store '%s' cannot be read: %s", path, unreadable.c_str());
        else
            CV_LOGF(kTag, "certificate store '%s' is damaged or the password does not open it (see the lines above)",
                    path);
        return failStartup();
    }

    // Resolving comes first because it fills in missing certificate and key texts; the check then
    // tries the final values.
    if (!resolveIdentities(configuration) || !checkServerIdentities(configuration))
        return failStartup();

    int family = AF_INET;
    // Sets family on each successful path, so the initial AF_INET never decides the result.
    if (!chooseIpFamily(configuration, family))
        return failStartup();
    logInterfaces(configuration, family);

    // Highest threshold first: 100, 500 and 250 become 500, 250, 100, so a search from the front
    // for the first threshold not above 300 stops at 250.
    std::sort(configuration.peerRtBehaviors.begin(), configuration.peerRtBehaviors.end(),
              [](const ConfigurationObjects::CorvaneCvRtTimingBehavior& a,
                 const ConfigurationObjects::CorvaneCvRtTimingBehavior& b) { return a.atOrAboveMs > b.atOrAboveMs; });

    if (configuration.disableLoopDetection)
        CV_LOGW(kTag, "loop detection has been disabled - this is not advised except for troubleshooting purposes");

    // Built once the configuration is complete, including the address family and the sorted
    // thresholds.
    globalServer = new Corvane(configuration);
    globalServer->setProcessIdentity(instanceId, processStartMs);
    // Comes before start() so that a stop signal during a slow start is remembered rather than
    // ending the process.
    RunModes::catchStopSignalsDuringStart(options.interactive, options.maxRunSecs);
    if (!globalServer->start())
    {
        // The server stopped whatever it had started; delete it before the
        // logger and the store it may still reach go.
        Corvane* server = globalServer;
        globalServer = nullptr;
        delete server;
        return failStartup();
    }

    // Blocks until the run mode ends; the stop sequence then supplies the exit status.
    RunModes::run(options.interactive, options.maxRunSecs);
    return RunModes::stopAndRelease();
}
