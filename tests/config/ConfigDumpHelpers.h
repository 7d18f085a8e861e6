/*
 * Declares one overload set that turns configuration objects into JSON, so that a test can check a
 * whole object with a single comparison. The static type of the argument selects the overload. An
 * object that holds other objects shows them as nested JSON, and lists of objects can go through
 * the template at the end, which calls back into the overloads for its elements.
 */
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "config/CertificateDescriptor.h"
#include "config/ConfigurationObjectBase.h"
#include "config/DiscoveryConfiguration.h"
#include "config/NetworkSettings.h"
#include "config/ReportSettings.h"
#include "config/TlsSettings.h"
#include "config/TransportSettings.h"
#include "config/WatchdogSettings.h"

// Test-only dump of configuration objects: every member under its JSON key, so
// whole objects can be compared (and printed) at once. The base part appears
// only when it differs from a new object: "_attached" when not null,
// "_fullOutput" when set.
namespace ConfigDump
{

using nlohmann::json;

// The members arrive by value, so the JSON passed in stays as it was for the caller, and the
// result has to be taken from the return value.
json dumpBase(const ConfigurationObjects::ConfigurationObjectBase& object, json members);

json dump(const ConfigurationObjects::WatchdogSettings& o);

json dump(const ConfigurationObjects::NetworkAddress& o);
json dump(const ConfigurationObjects::NetworkAddressRxTx& o);
json dump(const ConfigurationObjects::NetworkAddressRestrictionList& o);
json dump(const ConfigurationObjects::StringRestrictionList& o);
json dump(const ConfigurationObjects::TransportImpairment& o);
json dump(const ConfigurationObjects::PacketCapturer& o);

json dump(const ConfigurationObjects::Tls& o);
json dump(const ConfigurationObjects::SecurityCertificate& o);
json dump(const ConfigurationObjects::StatusUploadConfiguration& o);

json dump(const ConfigurationObjects::CorvaneServerLimits& o);
json dump(const ConfigurationObjects::TuningSettings& o);
json dump(const ConfigurationObjects::FipsCryptoSettings& o);
// The tests also pass a TcpNetworkTxOptions here. It has no overload of its own, so its dump has
// the same two keys, priority and ttl.
json dump(const ConfigurationObjects::NetworkTxOptions& o);
json dump(const ConfigurationObjects::CorvaneUdpStreamingIpvX& o);
json dump(const ConfigurationObjects::CorvaneUdpStreaming& o);
json dump(const ConfigurationObjects::CorvaneWebsocketSettings& o);
json dump(const ConfigurationObjects::CorvaneQuicSettings& o);
json dump(const ConfigurationObjects::IgmpSnooping& o);
json dump(const ConfigurationObjects::ExternalHealthCheckResponder& o);
json dump(const ConfigurationObjects::CorvaneAdvertisingSettings& o);

json dump(const ConfigurationObjects::CorvaneServerStatusReportConfiguration& o);
json dump(const ConfigurationObjects::CorvaneServerLinkGraph& o);
json dump(const ConfigurationObjects::CorvaneServerRouteMap& o);
json dump(const ConfigurationObjects::CorvaneServerStreamStatsExport& o);

json dump(const ConfigurationObjects::Advertising& o);
json dump(const ConfigurationObjects::DiscoveryPelorin& o);
json dump(const ConfigurationObjects::DiscoverySsdp& o);
json dump(const ConfigurationObjects::DiscoverySap& o);
json dump(const ConfigurationObjects::DiscoveryCistech& o);
json dump(const ConfigurationObjects::DiscoveryTrellisware& o);
json dump(const ConfigurationObjects::DiscoveryConfiguration& o);

json dump(const ConfigurationObjects::CertificateSubjectElement& o);
json dump(const ConfigurationObjects::CertificateDescriptor& o);

// A list of configuration objects, element by element.
template <typename T> json dumpList(const std::vector<T>& list)
{
    // Starts as an explicit array because a default json is null. An empty list must dump as [] to
    // equal the json::array() that the tests expect.
    json out = json::array();
    // The overload for T has to be declared above this template. Argument-dependent lookup at
    // instantiation searches the namespace of T, ConfigurationObjects, and not ConfigDump.
    for (const auto& element : list)
        out.push_back(dump(element));
    return out;
}

} // namespace ConfigDump
