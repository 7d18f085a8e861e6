#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "config/ConfigDumpHelpers.h"
#include "config/CorvaneServer.h"
#include "config/NodeConfiguration.h"
#include "config/PeeringConfiguration.h"
#include "config/ServerListSettings.h"

// Test-only dumps of the peering, list, node and server classes, in the shape
// of the configuration file. The server's peering configuration, which has no
// key in the file, appears under "peeringConfiguration".
namespace ConfigDump
{

json dump(const ConfigurationObjects::CorvanePeer& o);
json dump(const ConfigurationObjects::PeeringConfiguration& o);

json dump(const ConfigurationObjects::CorvaneReflector& o);
json dump(const ConfigurationObjects::CorvaneCvRtTimingBehavior& o);
json dump(const ConfigurationObjects::CorvaneExtendedGroupRestriction& o);
json dump(const ConfigurationObjects::NamedIdentity& o);

json dump(const ConfigurationObjects::NsmNetworking& o);
json dump(const ConfigurationObjects::NsmNodeResource& o);
json dump(const ConfigurationObjects::NsmConfiguration& o);
json dump(const ConfigurationObjects::NsmNodeScripts& o);
json dump(const ConfigurationObjects::NsmNodeLogging& o);
json dump(const ConfigurationObjects::NsmNodeCotLocationPollSettings& o);
json dump(const ConfigurationObjects::NsmNodeCotSettings& o);
json dump(const ConfigurationObjects::NsmNodePeriodic& o);
json dump(const ConfigurationObjects::NsmNodeElectionGateSettings& o);
json dump(const ConfigurationObjects::NsmNodeActiveHealthCheckSettings& o);
json dump(const ConfigurationObjects::NsmNodeStatusReportImmediateConfiguration& o);
json dump(const ConfigurationObjects::NsmNodeStatusReportConfiguration& o);
json dump(const ConfigurationObjects::NsmNode& o);

json dump(const ConfigurationObjects::CorvaneServer& o);

// dumpList for the classes above: a template only sees the dump overloads
// declared before it.
template <typename T> json dumpEach(const std::vector<T>& list)
{
    json out = json::array();
    for (const auto& element : list)
        out.push_back(dump(element));
    return out;
}

} // namespace ConfigDump
