/*
 * Covers the set-up of the crypto library: isolation from the environment, one-time
 * initialisation, root CA locations, error and trace reporting, and the switch to FIPS mode. The
 * state behind these calls belongs to the process, so tests call deinit before init where they
 * need a fresh start, and clear OpenSSL's error queue where leftovers would matter. The FIPS
 * attempt cannot be repeated within a process. The environment variable for the module directory
 * therefore decides whether the failure test or the real-module test uses it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/trace.h>

#include "RecordingLogger.h"
#include "TestCertsHelpers.h"
#include "shared/CryptoInit.h"
#include "shared/Digester.h"
#include "shared/Platform.h"
#include "shared/TlsContexts.h"

namespace
{

// Names the directory of a real FIPS provider module ("tvs-fips.so", built
// with the MAC the server is compiled with); unset on machines without one.
constexpr const char* kFipsModuleDirVariable = "CV_TEST_FIPS_MODULE_DIR";

// The tests compare only the addresses of the two resolvers; what they return plays no part.
bool resolverA(const char*, std::string&)
{
    return true;
}
bool resolverB(const char*, std::string&)
{
    return false;
}

// Variables that init has to remove from the environment; the first test sets them all and expects
// them gone.
const char* const kOpenSslVariables[] = {"OPENSSL_CONF",  "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
                                         "SSL_CERT_FILE", "SSL_CERT_DIR",         "OPENSSL_ia32cap", "RANDFILE",
                                         "QLOGDIR",       "OSSL_QFILTER"};

} // namespace

// Declared first: run alone (as ctest does) it is the process's first use of
// the library, so a configuration file read anywhere would show here.
TEST(CryptoInit, IsolatesTheLibraryFromItsEnvironmentAndConfigFile)
{
    // This configuration would leave only the "null" provider, so no digest
    // or TLS context could be made if it were read.
    TestCerts::TempFile hostile("openssl_conf = init\n[init]\nproviders = provs\n[provs]\nnull = nullsect\n"
                                "[nullsect]\nactivate = 1\n");
    for (const char* name : kOpenSslVariables)
        setenv(name, std::string(name) == "OPENSSL_CONF" ? hostile.path().c_str() : "/nonexistent", 1);

    // init does nothing while already initialised, so an earlier initialisation has to be undone
    // for the next call to act.
    Crypto::deinit();
    ASSERT_TRUE(Crypto::init(nullptr, nullptr));
    for (const char* name : kOpenSslVariables)
        EXPECT_EQ(nullptr, getenv(name)) << name;

    uint8_t digest[20];
    // Both the digest and the TLS context need algorithms from a real provider, so they work only
    // if the hostile configuration was not loaded.
    EXPECT_NE(nullptr, Crypto::sha1("abc", 3, digest));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    EXPECT_NE(nullptr, context);
    SSL_CTX_free(context);
}

TEST(CryptoInit, ActsOnceAndKeepsTheFirstResolvers)
{
    Crypto::deinit();
    EXPECT_FALSE(Crypto::isInitialized());
    EXPECT_EQ(nullptr, Crypto::getCertificateResolver());

    ASSERT_TRUE(Crypto::init(resolverA, resolverB));
    // A repeated init still reports success but ignores its arguments, so the swapped resolvers
    // must not show up below. Only after deinit are new ones accepted.
    EXPECT_TRUE(Crypto::init(resolverB, resolverA));
    EXPECT_TRUE(Crypto::isInitialized());
    EXPECT_EQ(&resolverA, Crypto::getCertificateResolver());
    EXPECT_EQ(&resolverB, Crypto::getPrivateKeyResolver());

    Crypto::deinit();
    EXPECT_FALSE(Crypto::isInitialized());
    ASSERT_TRUE(Crypto::init(resolverB, resolverA));
    EXPECT_EQ(&resolverB, Crypto::getCertificateResolver());
}

TEST(CryptoInit, RootCaLocationsAreReplacedOrSetToTheSystemDefaults)
{
    Crypto::deinit();
    ASSERT_TRUE(Crypto::init(nullptr, nullptr));
    EXPECT_TRUE(Crypto::getRootCaLocations().empty());

    // Null selects the system's default locations, whereas a vector replaces the whole list rather
    // than adding to it. Going back to null afterwards must give the same ten defaults without the
    // custom path.
    Crypto::setRootCaLocation(nullptr);
    std::vector<std::string> defaults;
    getSystemCaLocations(defaults);
    EXPECT_EQ(10u, defaults.size());
    EXPECT_EQ(defaults, Crypto::getRootCaLocations());

    const std::vector<std::string> own = {"/opt/roots/ca.pem"};
    Crypto::setRootCaLocation(&own);
    EXPECT_EQ(own, Crypto::getRootCaLocations());
    Crypto::setRootCaLocation(nullptr);
    EXPECT_EQ(defaults, Crypto::getRootCaLocations());
}

TEST(CryptoInit, VersionTextNamesTheLinkedLibrary)
{
    // Position 0 means the text starts with this prefix, not merely that it contains it.
    EXPECT_EQ(0u, Crypto::getOpenSslVersionText().find("OpenSSL 3."));
}

TEST(CryptoInit, PendingErrorsAreDrainedOldestFirst)
{
    // Errors left by earlier code would otherwise be taken for the oldest one below.
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf("garbage", 7);
    EXPECT_EQ(nullptr, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // Peeking leaves the error in the queue, so getOpenSslErrors can still return it as its first
    // entry.
    const unsigned long oldest = ERR_peek_error();
    ASSERT_NE(0u, oldest);
    char expected[1024];
    ERR_error_string_n(oldest, expected, sizeof(expected));

    const std::vector<std::string> errors = Crypto::getOpenSslErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(expected, errors.front());
    EXPECT_EQ(0u, ERR_peek_error());
    EXPECT_TRUE(Crypto::getOpenSslErrors().empty());
}

TEST(CryptoInit, TraceOutputBecomesDebugLines)
{
    RecordingLogger logger;
    // The third argument is the trace category and becomes the two-digit part of the tag, 3 giving
    // OSSL-03. The return value is the length passed in, which is how an OpenSSL trace callback
    // reports the text as consumed.
    EXPECT_EQ(6u, Crypto::opensslTraceCallback("hello\n", 6, 3, OSSL_TRACE_CTRL_WRITE, nullptr));
    EXPECT_EQ(1, logger.count('D', "hello"));
    EXPECT_TRUE(logger.mentions("D OSSL-03 hello"));

    // Only writes with text are logged; the length is answered either way.
    EXPECT_EQ(6u, Crypto::opensslTraceCallback("ignore", 6, 3, OSSL_TRACE_CTRL_BEGIN, nullptr));
    EXPECT_EQ(0u, Crypto::opensslTraceCallback("ignore", 0, 3, OSSL_TRACE_CTRL_WRITE, nullptr));
    EXPECT_EQ(1u, logger.lines().size());

    // A long text is cut to 1022 characters; a short length cuts the text.
    const std::string longText(3000, 'z');
    EXPECT_EQ(3000u, Crypto::opensslTraceCallback(longText.c_str(), 3000, 12, OSSL_TRACE_CTRL_WRITE, nullptr));
    EXPECT_EQ(1, logger.count('D', std::string(1022, 'z')));
    Crypto::opensslTraceCallback("abcdef", 3, 1, OSSL_TRACE_CTRL_WRITE, nullptr);
    EXPECT_EQ(1, logger.count('D', "abc"));
}

TEST(FipsSetUp, ConfigurationTextActivatesTheModuleWithItsMac)
{
    // Only the MAC is taken from the constant; the rest is spelled out so that a changed key,
    // order or line end shows up.
    const std::string expected = std::string("openssl_conf = openssl_init\n"
                                             "config_diagnostics = 1\n"
                                             "[openssl_init]\n"
                                             "providers = provider_sect\n"
                                             "[provider_sect]\n"
                                             "fips = fips_sect\n"
                                             "[fips_sect]\n"
                                             "activate = 1\n"
                                             "conditional-errors = 1\n"
                                             "security-checks = 1\n"
                                             "module = /opt/corvane/fips/tvs-fips.so\n"
                                             "module-mac = ") +
                                 Crypto::kFipsModule.mac + "\n";
    EXPECT_EQ(expected, Crypto::buildFipsConfigText("/opt/corvane/fips/tvs-fips.so"));

    // 32 bytes as upper-case hex pairs joined by ":".
    const std::string mac = Crypto::kFipsModule.mac;
    // 32 pairs of digits and 31 separators make 64 + 31 = 95 characters, with a colon at index 2,
    // 5, 8 and so on up to 92.
    ASSERT_EQ(95u, mac.size());
    for (size_t i = 0; i < mac.size(); ++i)
    {
        if (i % 3 == 2)
            EXPECT_EQ(':', mac[i]) << i;
        else
            EXPECT_TRUE((mac[i] >= '0' && mac[i] <= '9') || (mac[i] >= 'A' && mac[i] <= 'F')) << i;
    }

    // Backslashes become forward slashes. An empty directory is not treated specially and gives a
    // path at the root.
    EXPECT_EQ("C:/fips/modules/tvs-fips.so", Crypto::fipsModulePath("C:\\fips\\modules"));
    EXPECT_EQ("/tvs-fips.so", Crypto::fipsModulePath(""));
}

TEST(FipsSetUp, WithoutTheModuleEnablingFailsOnceAndForAll)
{
    if (getenv(kFipsModuleDirVariable) != nullptr)
        GTEST_SKIP() << "a real module is given; its test takes the process's one FIPS attempt";

    // Make sure the default provider is active before the attempt loads "null".
    uint8_t digest[20];
    ASSERT_NE(nullptr, Crypto::sha1("abc", 3, digest));

    Crypto::deinit();
    // Refused because init has not run. This call does not use up the single attempt: the one
    // after init still logs and stores its settings.
    EXPECT_FALSE(Crypto::enableFips("/nonexistent", false, nullptr, nullptr));
    ASSERT_TRUE(Crypto::init(nullptr, nullptr));

    RecordingLogger logger;
    // The empty group list is replaced by the default, while the given cipher suite is kept. Both
    // settings are stored even though the attempt fails.
    EXPECT_FALSE(Crypto::enableFips("\\nonexistent\\fips", true, "", "TLS_AES_128_GCM_SHA256"));
    EXPECT_FALSE(Crypto::isFipsEnabled());
    const std::string modulePath = "/nonexistent/fips/tvs-fips.so";
    const std::string loading = "loading fips module '" + modulePath + "'\n" + Crypto::buildFipsConfigText(modulePath);
    EXPECT_EQ(1, logger.count('I', loading));
    // Depending on the library's release, the missing module stops either
    // the configuration's activation or the explicit load; one fatal line.
    EXPECT_EQ(1, logger.count('F', "CONF_modules_load failed") + logger.count('F', "OSSL_PROVIDER_load (fips) failed"));
    EXPECT_EQ(2u, logger.lines().size());
    EXPECT_EQ(Crypto::kDefaultFipsTlsGroups, Crypto::getFipsTlsGroups());
    EXPECT_EQ("TLS_AES_128_GCM_SHA256", Crypto::getFipsTlsCipherSuites());

    // The first attempt was the only one: nothing is tried or logged again.
    logger.clear();
    // The groups passed here must not be stored either, so the defaults from the first attempt
    // remain.
    EXPECT_FALSE(Crypto::enableFips("/other", false, "P-256", ""));
    EXPECT_TRUE(logger.lines().empty());
    EXPECT_EQ(Crypto::kDefaultFipsTlsGroups, Crypto::getFipsTlsGroups());
    ERR_clear_error();
}

TEST(FipsSetUp, FipsModeContextsAreLimitedToTls13AndTheConfiguredLists)
{
    struct Case
    {
        const char* groups;
        const char* suites;
        const char* failure;
    };
    // A null failure marks the case that must yield a context. One unknown name is enough to
    // reject a whole group list, although secp384r1 before it is valid.
    const Case cases[] = {
        {Crypto::kDefaultFipsTlsGroups, Crypto::kDefaultFipsTlsCipherSuites, nullptr},
        {"secp384r1:no-such-group", Crypto::kDefaultFipsTlsCipherSuites, "SSL_CTX_set1_curves_list failed"},
        {Crypto::kDefaultFipsTlsGroups, "TLS_NO_SUCH_SUITE", "SSL_CTX_set_ciphersuites failed"},
    };
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        Crypto::setFipsTlsSettingsForTesting(true, c.groups, c.suites);
        SSL_CTX* context = Crypto::createSslCtx(TLS_server_method());
        // Switched off before any assertion, since an early return from ASSERT would leave the
        // later tests in FIPS mode.
        Crypto::setFipsTlsSettingsForTesting(false, "", "");
        if (c.failure == nullptr)
        {
            ASSERT_NE(nullptr, context);
            EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_min_proto_version(context));
            SSL_CTX_free(context);
        }
        else
        {
            EXPECT_EQ(nullptr, context) << c.groups;
            EXPECT_EQ(1, logger.count('E', c.failure)) << c.groups;
        }
    }
    ERR_clear_error();
}

TEST(FipsSetUp, RealModuleSwitchesTheProcessToFipsMode)
{
    const char* directory = getenv(kFipsModuleDirVariable);
    if (directory == nullptr || directory[0] == '\0')
        GTEST_SKIP() << "no FIPS provider module on this machine (set " << kFipsModuleDirVariable << ")";

    ASSERT_TRUE(Crypto::init(nullptr, nullptr));
    ASSERT_TRUE(Crypto::enableFips(directory, false, nullptr, nullptr));
    EXPECT_TRUE(Crypto::isFipsEnabled());
    // A repeated call returns false even though FIPS mode is on, so the mode has to be read from
    // isFipsEnabled and not from this result.
    EXPECT_FALSE(Crypto::enableFips(directory, false, nullptr, nullptr));
    EXPECT_TRUE(Crypto::isFipsEnabled());

    SSL_CTX* context = Crypto::createSslCtx(TLS_client_method());
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_min_proto_version(context));
    SSL_CTX_free(context);
    // MD5 is ours, so FIPS mode does not take it away.
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", Crypto::md5Hex("abc", 3));
}
