#pragma once

#include <string>

#include "config/CorvaneServer.h"

// Start-up's reading of the configuration file. Runs on "main" only.
namespace ConfigurationLoader
{

// Largest port number: -port: gives 0 for anything above it or not a number;
// a port key of the file outside 0 to it fails the load.
constexpr uint32_t kMaxListenPort = 65535;
// Number of i/o event loops when "ioPools" is below 1 and the machine cannot
// tell its hardware thread count.
constexpr int kFallbackIoPools = 4;

// Resets configuration, reads and parses the file at path (strict JSON: no
// comments, nothing but white space after the document), applies the
// overrides (null: not given), checks every port a record gives (0 to
// kMaxListenPort), gives the node an id when it has none, expands
// the report and upload settings and checks the interface settings. False,
// with the cause logged, when any of that fails; configuration then holds
// whatever was read before the failure.
bool loadConfiguration(const char* path, ConfigurationObjects::CorvaneServer& configuration, const char* idOverride,
                       const char* portOverride, const char* certStorePath, const char* certStorePasswordHex);

// Checks "interfaceName" and, with multicast forwarding on, chooses or checks
// "multicastInterfaceName" (IPv4 interfaces); replaces an "ioPools" below 1.
bool validateNetworkInterfaces(ConfigurationObjects::CorvaneServer& configuration);

// One fatal line per interface of the host.
void logAvailableNics();

// "${id}" -> id, then "${instance}" -> instance, then every "$@{NAME}".
std::string expandReportText(const std::string& text, const std::string& id, const std::string& instance);

} // namespace ConfigurationLoader
