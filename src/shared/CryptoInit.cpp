/*
 * Holds the process's crypto set-up in one static state: resolvers, root CA locations and FIPS
 * settings. init fills it and must come first, because enableFips refuses to act and
 * setRootCaLocation does nothing without it. enableFips builds a configuration text in memory, has
 * OpenSSL load it, then loads the providers and switches the default algorithm properties; the
 * getters hand the results to other code. The error and trace helpers work independently of that
 * state.
 */
#include "shared/CryptoInit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/trace.h>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/SafeString.h"
#include "shared/TlsContexts.h"

namespace Crypto
{

namespace
{

constexpr const char* kTag = "Crypto";
constexpr const char* kModulePlaceholder = "@TVS_FIPS_MODULE@";

// Variables through which the environment could point the library at other
// configuration, modules, engines, trust roots or CPU features.
constexpr const char* kIsolatedEnvironment[] = {
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER"};

// Sizes of the trace line buffer (text plus newline room and terminator) and
// of the error-string buffer.
constexpr size_t kTraceBufferSize = 1024;
constexpr size_t kTraceMaxTextLength = 1022;
constexpr size_t kErrorTextBufferSize = 1024;

// Set on the start-up thread before other threads use the unit and only read
// afterwards, so none of it is locked.
struct UnitState
{
    bool initAttempted = false;
    bool initialized = false;
    PemResolver certificateResolver = nullptr;
    PemResolver privateKeyResolver = nullptr;
    std::vector<std::string>* rootCaLocations = nullptr;
    bool fipsAttempted = false;
    bool fipsEnabled = false;
    std::string fipsModuleDirectory;
    std::string fipsTlsGroups;
    std::string fipsTlsCipherSuites;
    // Providers loaded for the FIPS set-up stay loaded for the process's life.
    OSSL_PROVIDER* nullProvider = nullptr;
    OSSL_PROVIDER* fipsProvider = nullptr;
    OSSL_PROVIDER* baseProvider = nullptr;
};

UnitState& state()
{
    static UnitState s;
    return s;
}

// traceLock protects traceBuffer.
std::mutex traceLock;
char traceBuffer[kTraceBufferSize];

} // namespace

bool init(PemResolver certificateResolver, PemResolver privateKeyResolver)
{
    UnitState& s = state();
    // A repeated call keeps the first resolvers; deinit clears this flag, so init can then run
    // again.
    if (s.initAttempted)
        return s.initialized;

    // OpenSSL consults variables such as OPENSSL_CONF during its set-up, so they go before the
    // library call below. unsetenv must not run beside getenv in another thread, which is one more
    // reason to call init before other threads start.
    for (const char* name : kIsolatedEnvironment)
        unsetenv(name);

    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

    s.initAttempted = true;
    s.initialized = false;
    s.fipsEnabled = false;
    clearRootCaCache();

    delete s.rootCaLocations;
    // The list starts empty until setRootCaLocation fills it.
    s.rootCaLocations = new std::vector<std::string>();

    s.certificateResolver = certificateResolver;
    s.privateKeyResolver = privateKeyResolver;

    s.initialized = true;
    return true;
}

bool isInitialized()
{
    return state().initialized;
}

void deinit()
{
    UnitState& s = state();
    s.initAttempted = false;
    s.initialized = false;
    s.fipsEnabled = false;
    s.certificateResolver = nullptr;
    s.privateKeyResolver = nullptr;
    delete s.rootCaLocations;
    s.rootCaLocations = nullptr;
    clearRootCaCache();
}

void setRootCaLocation(const std::vector<std::string>* locations)
{
    UnitState& s = state();
    if (s.rootCaLocations == nullptr)
        return;
    s.rootCaLocations->clear();
    if (locations != nullptr)
        *s.rootCaLocations = *locations;
    else
        getSystemCaLocations(*s.rootCaLocations);
}

std::vector<std::string> getRootCaLocations()
{
    const UnitState& s = state();
    return s.rootCaLocations != nullptr ? *s.rootCaLocations : std::vector<std::string>();
}

PemResolver getCertificateResolver()
{
    return state().certificateResolver;
}

PemResolver getPrivateKeyResolver()
{
    return state().privateKeyResolver;
}

std::string fipsModulePath(const std::string& moduleDirectory)
{
    std::string path = moduleDirectory + "/" + kFipsModule.fileName;
    // OpenSSL's configuration syntax treats a backslash as an escape, so the directory "a\b" has
    // to become "a/b/tvs-fips.so".
    for (char& c : path)
    {
        if (c == '\\')
            c = '/';
    }
    return path;
}

std::string buildFipsConfigText(const std::string& modulePath)
{
    std::string text = "openssl_conf = openssl_init\n"
                       "config_diagnostics = 1\n"
                       "[openssl_init]\n"
                       "providers = provider_sect\n"
                       "[provider_sect]\n"
                       "fips = fips_sect\n"
                       "[fips_sect]\n"
                       "activate = 1\n"
                       "conditional-errors = 1\n"
                       "security-checks = 1\n"
                       "module = @TVS_FIPS_MODULE@\n"
                       "module-mac = ";
    text += kFipsModule.mac;
    text += "\n";
    // The path is inserted as it stands, so it must hold no character that OpenSSL's configuration
    // syntax treats specially, such as '#' or '$'.
    const size_t at = text.find(kModulePlaceholder);
    if (at != std::string::npos)
        text.replace(at, std::strlen(kModulePlaceholder), modulePath);
    return text;
}

bool enableFips(const char* moduleDirectory, bool debug, const char* groups, const char* cipherSuites)
{
    (void)debug; // the configuration always asks for diagnostics
    UnitState& s = state();
    if (!s.initialized || s.fipsAttempted)
        return false;
    // Set before the work starts, so a failed attempt is not repeated by a later call.
    s.fipsAttempted = true;

    s.fipsModuleDirectory = moduleDirectory != nullptr ? moduleDirectory : "";
    if (s.fipsModuleDirectory.size() > kMaxFipsModuleDirectoryLength)
        s.fipsModuleDirectory.resize(kMaxFipsModuleDirectoryLength);
    s.fipsTlsGroups = (groups != nullptr && groups[0] != '\0') ? groups : kDefaultFipsTlsGroups;
    s.fipsTlsCipherSuites =
        (cipherSuites != nullptr && cipherSuites[0] != '\0') ? cipherSuites : kDefaultFipsTlsCipherSuites;
    s.fipsEnabled = false;

    const std::string modulePath = fipsModulePath(s.fipsModuleDirectory);
    const std::string configText = buildFipsConfigText(modulePath);
    CV_LOGI(kTag, "loading fips module '%s'\n%s", modulePath.c_str(), configText.c_str());

    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
    {
        CV_LOGF(kTag, "BIO_new failed\n");
        return false;
    }

    do
    {
        // Loading a provider explicitly keeps OpenSSL from falling back to its default provider,
        // and "null" offers no algorithms of its own.
        s.nullProvider = OSSL_PROVIDER_load(nullptr, "null");

        if (BIO_puts(bio, configText.c_str()) < 1)
        {
            CV_LOGF(kTag, "BIO_puts failed\n");
            break;
        }

        CONF* conf = NCONF_new(nullptr);
        if (conf == nullptr)
            break;
        long errorLine = 0;
        if (NCONF_load_bio(conf, bio, &errorLine) <= 0)
        {
            NCONF_free(conf);
            break;
        }
        const int loaded = CONF_modules_load(conf, nullptr, 0);
        // The configuration is needed only for the load, so it is freed here before the result is
        // checked, on success and failure alike.
        NCONF_free(conf);
        if (loaded <= 0)
        {
            CV_LOGF(kTag, "CONF_modules_load failed");
            break;
        }

        s.fipsProvider = OSSL_PROVIDER_load(nullptr, "fips");
        if (s.fipsProvider == nullptr)
        {
            CV_LOGF(kTag, "OSSL_PROVIDER_load (fips) failed");
            break;
        }
        // The FIPS module has no encoders or decoders, so reading keys from PEM or DER needs
        // "base".
        s.baseProvider = OSSL_PROVIDER_load(nullptr, "base");
        if (s.baseProvider == nullptr)
        {
            CV_LOGF(kTag, "OSSL_PROVIDER_load (base) failed");
            break;
        }

        // Makes default algorithm fetches ask for FIPS implementations. fipsEnabled is set last,
        // so it stays false if the configuration, either of the two providers above or this switch
        // fails.
        if (EVP_default_properties_enable_fips(nullptr, 1) == 1)
            s.fipsEnabled = true;
        else
            CV_LOGF(kTag, "EVP_default_properties_enable_fips failed");
    } while (false);

    BIO_free(bio);
    return s.fipsEnabled;
}

bool isFipsEnabled()
{
    return state().fipsEnabled;
}

void setFipsTlsSettingsForTesting(bool enabled, const char* groups, const char* cipherSuites)
{
    // Unlike in enableFips, a null list becomes empty instead of the default, and no provider is
    // loaded.
    UnitState& s = state();
    s.fipsEnabled = enabled;
    s.fipsTlsGroups = groups != nullptr ? groups : "";
    s.fipsTlsCipherSuites = cipherSuites != nullptr ? cipherSuites : "";
}

// The reference points into the static state, so it stays valid, but its text changes when
// enableFips or the test seam sets the groups.
const std::string& getFipsTlsGroups()
{
    return state().fipsTlsGroups;
}

const std::string& getFipsTlsCipherSuites()
{
    return state().fipsTlsCipherSuites;
}

std::string getOpenSslVersionText()
{
    const char* text = OpenSSL_version(OPENSSL_VERSION);
    if (text == nullptr || text[0] == '\0')
        return "unknown";
    return text;
}

std::vector<std::string> getOpenSslErrors()
{
    std::vector<std::string> errors;
    char buffer[kErrorTextBufferSize];
    // ERR_get_error removes the code it returns, so the loop ends once the queue is empty, and a
    // second call gives an empty list unless new errors arrive.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
    {
        ERR_error_string_n(code, buffer, sizeof(buffer));
        errors.emplace_back(buffer);
    }
    return errors;
}

size_t opensslTraceCallback(const char* text, size_t length, int category, int command, void* data)
{
    (void)data;
    if (command != OSSL_TRACE_CTRL_WRITE || length == 0 || text == nullptr)
        return length;

    std::lock_guard<std::mutex> guard(traceLock);
    // The scan is bounded by length, so text need not be terminated. At most 1022 characters are
    // taken, which keeps traceBuffer[n] inside the 1024 bytes; "abc\n" gives 4, then 3 once the
    // newline is dropped.
    size_t n = strnlen(text, length < kTraceMaxTextLength ? length : kTraceMaxTextLength);
    std::memcpy(traceBuffer, text, n);
    if (n > 0 && traceBuffer[n - 1] == '\n')
        --n;
    traceBuffer[n] = '\0';

    // "OSSL-", up to ten digits and the terminator fill the 16 bytes; category 3 gives "OSSL-03".
    char tag[16];
    safeSnprintf(tag, sizeof(tag), "OSSL-%02d", category);
    CV_LOGD(tag, "%s", traceBuffer);
    // The full length is returned even when the text was cut, so the caller does not take it for a
    // short write.
    return length;
}

} // namespace Crypto
