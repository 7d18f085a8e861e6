#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Crypto
{

// Turns a certificate-store id into the PEM text of a certificate or private
// key; false when the id is unknown. Called on any thread, so it must be
// thread-safe itself.
typedef bool (*PemResolver)(const char* id, std::string& pemOut);

// The FIPS provider module deployed next to the server: its file name in the
// configured module directory and the integrity MAC of that module build
// (32 bytes as upper-case hex pairs joined by ":"). The library refuses to
// activate a module whose computed MAC differs, so this must be replaced
// together with the module; build with -DCV_FIPS_MODULE_MAC='"..."' to do so
// without editing the source.
struct FipsModule
{
    const char* fileName;
    const char* mac;
};
#ifndef CV_FIPS_MODULE_MAC
#define CV_FIPS_MODULE_MAC                                                                                             \
    "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00"
#endif
constexpr FipsModule kFipsModule = {"tvs-fips.so", CV_FIPS_MODULE_MAC};

// Used in FIPS mode when the configuration names no groups or suites.
constexpr const char* kDefaultFipsTlsGroups = "secp521r1:secp384r1:secp256r1";
constexpr const char* kDefaultFipsTlsCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// Longest module directory kept; a longer one is cut.
constexpr size_t kMaxFipsModuleDirectoryLength = 4096;

// Once-only set-up, before any other crypto call, on the start-up thread:
// removes the OpenSSL environment variables, keeps the library from reading
// its configuration file and installs the "@certstore://" resolvers. Later
// calls return the first call's result and change nothing.
bool init(PemResolver certificateResolver, PemResolver privateKeyResolver);
bool isInitialized();
// Undoes init (FIPS mode, once entered, is not left by the library).
void deinit();

// Replaces the root CA locations by a copy of locations, or by the system
// defaults for null. A cached root store keeps serving until its next rebuild.
void setRootCaLocation(const std::vector<std::string>* locations);
// The current root CA locations (a copy).
std::vector<std::string> getRootCaLocations();

// The resolvers given to init; null before init.
PemResolver getCertificateResolver();
PemResolver getPrivateKeyResolver();

// Switches the process to FIPS mode by loading the FIPS provider module from
// moduleDirectory. Only the first call after init acts, whatever its outcome.
// debug is accepted for the configuration's sake and has no effect.
bool enableFips(const char* moduleDirectory, bool debug, const char* groups, const char* cipherSuites);
bool isFipsEnabled();
// Test seam: lets tests exercise FIPS-mode TLS context set-up on a machine
// without the module. Never called by the server.
void setFipsTlsSettingsForTesting(bool enabled, const char* groups, const char* cipherSuites);

// TLS groups and TLS 1.3 suites that FIPS-mode TLS contexts are limited to;
// empty until enableFips sets them.
const std::string& getFipsTlsGroups();
const std::string& getFipsTlsCipherSuites();

// The in-memory OpenSSL configuration that activates the FIPS module at
// modulePath, one setting a line.
std::string buildFipsConfigText(const std::string& modulePath);
// The module file in moduleDirectory, with backslashes turned into "/".
std::string fipsModulePath(const std::string& moduleDirectory);

std::string getOpenSslVersionText();

// Drains the calling thread's OpenSSL error queue, oldest first.
std::vector<std::string> getOpenSslErrors();

// In the form of OpenSSL's trace callback; writes trace output as debug lines.
size_t opensslTraceCallback(const char* text, size_t length, int category, int command, void* data);

} // namespace Crypto
