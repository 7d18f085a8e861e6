#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TlsSettings.h"
#include "config/TransportSettings.h"
#include "config/WatchdogSettings.h"

// The node state machine's configuration ("nsm"). It is read, stored and
// copied with the server configuration; nothing in this program acts on it,
// but its file format is kept exactly.
namespace ConfigurationObjects
{

// Stored as written: "${id}" is not expanded at load time.
constexpr const char* kDefaultConfigurationCheckSignalName = "tvs.7b392d1.${id}";

class NsmNetworking : public ConfigurationObjectBase
{
  public:
    NsmNetworking() { clear(); }
    // Port 0: a node without a "networking" object has no port.
    void clear();

    std::string address;
    int32_t port;
    int32_t ttl;
    int32_t priority;
    int32_t txOversend;
    TransportImpairment rxImpairment;
    TransportImpairment txImpairment;
    std::string cryptoPassword;
    int32_t maxUdpPayloadBytes;
};

class NsmNodeResource : public ConfigurationObjectBase
{
  public:
    NsmNodeResource() { clear(); }
    void clear();

    std::string id;
    int32_t priority;
};

class NsmConfiguration : public ConfigurationObjectBase
{
  public:
    NsmConfiguration() { clear(); }
    void clear();

    std::string id;
    bool favorUptime;
    NsmNetworking networking;
    std::vector<NsmNodeResource> resources; // never holds an empty id
    int32_t tokenStart;
    int32_t tokenEnd;
    int32_t intervalSecs;
    int32_t transitionSecsFactor;
    int32_t internalMultiplier;
    int32_t goingActiveRandomDelayMs;
    bool logCommandOutput;
};

class NsmNodeScripts : public ConfigurationObjectBase
{
  public:
    NsmNodeScripts() { clear(); }
    void clear();

    std::string onIdle;
    std::string beforeGoingActive;
    std::string onGoingActive;
    std::string beforeActive;
    std::string onActive;
    std::string inDashboard;
    std::string onStatusReport;
};

class NsmNodeLogging : public ConfigurationObjectBase
{
  public:
    NsmNodeLogging() { clear(); }
    void clear();

    int32_t level;
    bool dashboard;
    bool logCommandOutput;
    bool logResourceStates;
};

class NsmNodeCotLocationPollSettings : public ConfigurationObjectBase
{
  public:
    NsmNodeCotLocationPollSettings() { clear(); }
    void clear();

    bool enabled;
    std::string runCmd;
    int32_t intervalSecs;
    bool failClosed;
};

// Cursor-on-Target announcements. The event attributes are texts, the
// coordinates included.
class NsmNodeCotSettings : public ConfigurationObjectBase
{
  public:
    NsmNodeCotSettings() { clear(); }
    void clear();

    bool useCot;
    std::string uid;
    std::string type;
    std::string how;
    std::string lat;
    std::string lon;
    std::string ce;
    std::string hae;
    std::string le;
    std::string callsign;
    std::string detailJson;
    bool announceWhenIdle;
    int32_t idleIntervalSecs;
    NsmNodeCotLocationPollSettings locationPoll;
};

class NsmNodePeriodic : public ConfigurationObjectBase
{
  public:
    NsmNodePeriodic() { clear(); }
    void clear();

    std::string id;
    int32_t intervalSecs;
    std::string command;
};

class NsmNodeElectionGateSettings : public ConfigurationObjectBase
{
  public:
    NsmNodeElectionGateSettings() { clear(); }
    void clear();

    bool enabled;
    std::string runCmd;
    int32_t intervalSecs;
    bool failClosed;
};

class NsmNodeActiveHealthCheckSettings : public ConfigurationObjectBase
{
  public:
    NsmNodeActiveHealthCheckSettings() { clear(); }
    void clear();

    bool enabled;
    std::string runCmd;
    int32_t intervalSecs;
    int32_t unhealthyGraceMs;
    int32_t releaseCooldownSecs;
    bool failClosed;
};

class NsmNodeStatusReportImmediateConfiguration : public ConfigurationObjectBase
{
  public:
    NsmNodeStatusReportImmediateConfiguration() { clear(); }
    void clear();

    bool enabled;
    int32_t minIntervalSecs;
    bool onStateChange;
    bool onOwnerChange;
};

class NsmNodeStatusReportConfiguration : public ConfigurationObjectBase
{
  public:
    NsmNodeStatusReportConfiguration() { clear(); }
    void clear();

    std::string fileName;
    int32_t intervalSecs;
    bool enabled;
    std::string runCmd;
    bool includeResourceDetail;
    NsmNodeStatusReportImmediateConfiguration immediate;
};

class NsmNode : public ConfigurationObjectBase
{
  public:
    NsmNode() { clear(); }
    void clear();

    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    std::string id;
    std::string name;
    std::string domainId;
    int32_t ipFamily;
    std::string multicastInterfaceName;
    NsmConfiguration stateMachine;
    int32_t defaultPriority;
    int32_t fixedToken;
    bool dashboardToken;
    NsmNodeScripts scripts;
    NsmNodeLogging logging;
    NsmNodeCotSettings cot;
    std::vector<NsmNodePeriodic> periodics;
    NsmNodeElectionGateSettings electionGate;
    NsmNodeActiveHealthCheckSettings activeHealthCheck;
    NsmNodeStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    std::string configurationCheckSignalName;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    TuningSettings tuning;
};

// Full reader of an "nsm" object. Never throws.
void from_json(const nlohmann::json& json, NsmNode& node);
// State-machine reader: "stateMachine", or the whole "nsm" object in its flat
// form. Never throws.
void from_json(const nlohmann::json& json, NsmConfiguration& settings);
// Every element gives one entry, defaults for what is missing.
void from_json(const nlohmann::json& json, NsmNodePeriodic& periodic);
// Throws the type error when the value is not an array.
void from_json(const nlohmann::json& json, std::vector<NsmNodePeriodic>& periodics);

// Whether an "nsm" object is the full node form rather than the flat
// state-machine form.
bool isFullNsmNodeForm(const nlohmann::json& nsm);

} // namespace ConfigurationObjects
