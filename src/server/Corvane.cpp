/*
 * Brings the server up from a private copy of its configuration and takes it down again. start
 * fills in defaults and checks settings, then starts the task queues, the event loops, the TCP
 * listener, the other transports and the peers. Until the running flag is raised a failed start
 * releases just the TLS contexts; after that it goes through the full stop sequence. Links,
 * streams and discovery managers are stopped on the main queue. doStop first silences what posts
 * work, then drops streams and links while the event loops still run, and ends the loops before
 * the queues.
 */
#include "server/Corvane.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include "server/CorvanePosting.h"
#include "server/ServerThreadSignals.h"
#include "shared/Certificates.h"
#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "Corvane";

// An unspecified family gives an empty text and not null, since callers pass the result to a
// format string and to std::string.
const char* familyText(int ipFamily)
{
    if (ipFamily == 4)
        return "ipv4";
    if (ipFamily == 6)
        return "ipv6";
    return "";
}

// The port the listener's socket is bound to; fallback when it cannot be read.
int boundPort(evconnlistener* listener, int fallback)
{
    // Large enough for either family; the family the system reports decides which layout is read.
    // With a configured port of 0 and a socket bound to 49152, the result is 49152 in host byte
    // order.
    sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    if (listener == nullptr ||
        getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fallback;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return fallback;
}

std::string toUpper(std::string text)
{
    // The unsigned parameter matters: toupper is undefined for negative values, which a plain char
    // may hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The server's own copy, its id in upper case: every member is built from
// it, and some keep a copy of the id.
ConfigurationObjects::CorvaneServer ownCopy(const ConfigurationObjects::CorvaneServer& configuration)
{
    ConfigurationObjects::CorvaneServer copy = configuration;
    copy.id = toUpper(copy.id);
    return copy;
}

bool startsWithYes(const char* value)
{
    // The first letter alone decides: "yes" and "Y" switch on, "1" and "true" do not.
    return value != nullptr && (value[0] == 'Y' || value[0] == 'y');
}

// Replaces 0 by the default, with the debug line operators look for.
void defaultIfZero(uint32_t& value, uint32_t defaultValue, const char* key)
{
    if (value == 0)
    {
        value = defaultValue;
        CV_LOGD(kTag, "assigning default %u to %s", value, key);
    }
}

} // namespace

Corvane* Corvane::_instance = nullptr;

Corvane::Corvane(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(ownCopy(configuration))
{
    _instance = this;
    _streams.setUdpFanOut(&_media);
}

// doStop runs only while the flag is up, but TLS contexts and the buffer pool are released in each
// case. The pool goes last, after the stop sequence has ended the queues and loops.
Corvane::~Corvane()
{
    if (_running.load())
        doStop();
    _tls.releaseTlsContexts();
    _bufferPool.reset();
}

// ---------------------------------------------------------------------------
// Start

bool Corvane::start()
{
    // Starting a running server changes nothing and counts as success.
    if (_running.load())
        return true;

    applyPoolLimits();
    _media.prepare();

    // No executor or loop has been started at this point, so releasing the TLS contexts is the
    // whole cleanup. The same holds for the checks below.
    if (!_tls.start(_configuration))
    {
        _tls.releaseTlsContexts();
        return false;
    }

    _reportSchedule.reset();
    applyReportSettings();
    applyLimitSettings();
    // The checks come before the executors start, and _streams is not prepared when the
    // restrictions are refused.
    if (!checkMulticastRestrictions() || !_streams.prepare())
    {
        _tls.releaseTlsContexts();
        return false;
    }
    _peers.prepare();
    _clientLinks.prepare();

    // Every thread started from here on (directly, or by the threads started
    // here) inherits the blocked process signals.
    ScopedServerSignalBlock signalBlock;

    // The queues come first because later steps hand them work, such as the static reflectors and
    // accepted sockets.
    startExecutors();
    _processMonitor.start();
    startWatchdog();
    // libevent gives locks only to event bases made after this call, and the listener is used
    // across threads, so it must come before the i/o loops are started.
    evthread_use_pthreads();

    // From here on a failure must go through failStart, because the queues, the process monitor
    // and possibly the watchdog are already running.
    _running.store(true);

    sockaddr_storage listenAddress;
    int listenAddressLength = 0;
    // Success with a length of 0 means that the family is neither 4 nor 6 and the storage was not
    // filled. The listener call below then passes null in place of the unset bytes.
    if (!resolveListenAddress(reinterpret_cast<sockaddr*>(&listenAddress), listenAddressLength))
    {
        failStart();
        return false;
    }

    // The loops must exist before the listener, which takes its event base from them.
    _ioLoops.start(_configuration.ioPools);

    if (!startTcpListener(listenAddressLength > 0 ? reinterpret_cast<sockaddr*>(&listenAddress) : nullptr,
                          listenAddressLength))
    {
        failStart();
        return false;
    }

    // listenPort now holds the port clients reach, the one the system picked
    // when it was 0.
    const char* family = familyText(_configuration.ipFamily);
    CV_LOGI(kTag, "corvane '%s' (%s) listening on %s TCP port %d with %d i/o pools", _configuration.id.c_str(),
            _configuration.domainName.c_str(), family, _configuration.listenPort, _configuration.ioPools);
    if (_configuration.quic.enabled && _configuration.quic.listenPort > 0)
    {
        CV_LOGI(kTag, "corvane '%s' QUIC listen enabled on UDP port %d", _configuration.id.c_str(),
                _configuration.quic.listenPort);
    }

    // A transport that does not come up is logged by its own code; start
    // goes on without it.
    _media.start();
    _webSockets.start();
    // Once it does: websockets whose identity or port was refused are off
    // and have said so.
    if (_webSockets.isListening())
    {
        // Says where: the family, and the address when the port is bound to one.
        const std::string address = _webSockets.listenAddress();
        const std::string where = address.empty() ? std::string(family) : std::string(family) + " " + address;
        CV_LOGI(kTag, "corvane '%s' listening on %s websocket port %d", _configuration.id.c_str(), where.c_str(),
                _configuration.websocket.listenPort);
    }
    _quic.start();
    _health.start();

    prepareDiscoverySettings();
    _discovery.start();
    // Comes after the TCP listener is bound, because an unset advertising port is filled from
    // listenPort, which holds the real port by now.
    prepareAdvertisingSettings();
    _advertising.start();

    if (_configuration.igmpSnooping.enabled)
    {
        CV_LOGF(kTag, "igmpSnooping has been enabled but is not available on this platform");
        failStart();
        return false;
    }

    _mainTimer.start("mainTimer", cb_mainTimer, this, kMainTimerIntervalMs);

    // Both checks run before the peers start and before the reflectors are set up, so neither
    // works from contradictory settings.
    if (!checkPeeringSource() || !checkStaticReflectors())
    {
        failStart();
        return false;
    }
    _peers.start();
    // Created where every route lives, never beside a task that uses one.
    runOnMainQueue("setupStaticReflectors",
                   [this]()
                   {
                       _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
                       _reflectors.setupStaticReflectors();
                   });

    // The signal callback calls into _peers, so this listener starts after them.
    startConfigurationCheckListener();
    _reports.start();
    return true;
}

// Unwinds a partly started server with the normal stop sequence, which for that reason tests the
// listener, the DNS base and the signal listener before touching them. The TLS contexts are
// released twice on this path, so that call has to bear repetition.
void Corvane::failStart()
{
    doStop();
    _tls.releaseTlsContexts();
}

// Writes the values in effect back into _configuration, so whoever reads the tuning settings later
// sees the defaults and not the zeros. The pooled-object counts are set to 0 whatever was
// configured.
void Corvane::applyPoolLimits()
{
    ConfigurationObjects::TuningSettings& tuning = _configuration.tuning;
    defaultIfZero(tuning.maxPooledRtpMb, kDefaultMaxPooledMb, "maxPooledRtpMb");
    tuning.maxPooledRtpObjects = 0;
    defaultIfZero(tuning.maxActiveRtpObjects, kDefaultMaxActiveObjects, "maxActiveRtpObjects");
    defaultIfZero(tuning.maxPooledBlobMb, kDefaultMaxPooledMb, "maxPooledBlobMb");
    tuning.maxPooledBlobObjects = 0;
    defaultIfZero(tuning.maxActiveBlobObjects, kDefaultMaxActiveObjects, "maxActiveBlobObjects");
    defaultIfZero(tuning.maxPooledBufferMb, kDefaultMaxPooledMb, "maxPooledBufferMb");
    // The byte limit replaces the pooled-object counts.
    tuning.maxPooledBufferObjects = 0;
    defaultIfZero(tuning.maxActiveBufferObjects, kDefaultMaxActiveObjects, "maxActiveBufferObjects");

    // The cast comes before the multiplication to keep it in 64 bits: at 1,048,576 bytes to the
    // MB, 4096 MB is 4,294,967,296, one more than 32 bits can hold.
    _bufferPool->setMaxPoolBytes(static_cast<uint64_t>(tuning.maxPooledBufferMb) * kBytesPerMb);
    _bufferPool->setMaxPooled(tuning.maxPooledBufferObjects);
    _bufferPool->setMaxActive(tuning.maxActiveBufferObjects);
}

// An unusable report is switched off or corrected with a warning and does not fail the start. The
// missing name is tested first, so a report just switched off gets no second line about its
// interval.
void Corvane::applyReportSettings()
{
    ConfigurationObjects::CorvaneServerStatusReportConfiguration& status = _configuration.statusReport;
    if (status.enabled && status.fileName.empty())
    {
        CV_LOGW(kTag, "status reporting disable due to no file name provided");
        status.enabled = false;
    }
    // An interval of 0 or -5 becomes 1 second; a disabled report keeps its value untouched.
    if (status.enabled && status.intervalSecs < 1)
    {
        status.intervalSecs = 1;
        CV_LOGW(kTag, "status reporting intervalSecs forced to %d seconds", status.intervalSecs);
    }

    // The link graph and the route map follow the same two rules as the status report, with
    // minRefreshSecs in the place of the interval.
    ConfigurationObjects::CorvaneServerLinkGraph& graph = _configuration.linkGraph;
    if (graph.enabled && graph.fileName.empty())
    {
        CV_LOGW(kTag, "link graph reporting disable due to no file name provided");
        graph.enabled = false;
    }
    if (graph.enabled && graph.minRefreshSecs < 1)
    {
        graph.minRefreshSecs = 1;
        CV_LOGW(kTag, "link graph reporting minRefreshSecs forced to %d seconds", graph.minRefreshSecs);
    }

    ConfigurationObjects::CorvaneServerRouteMap& routes = _configuration.routeMap;
    if (routes.enabled && routes.fileName.empty())
    {
        CV_LOGW(kTag, "route map reporting disable due to no file name provided");
        routes.enabled = false;
    }
    if (routes.enabled && routes.minRefreshSecs < 1)
    {
        routes.minRefreshSecs = 1;
        CV_LOGW(kTag, "route map reporting minRefreshSecs forced to %d seconds", routes.minRefreshSecs);
    }
}

void Corvane::applyLimitSettings()
{
    ConfigurationObjects::CorvaneServerLimits& limits = _configuration.limits;
    // A threshold of 0 would refuse each connection, since Admission::admits compares with >= and
    // even an idle cpu reaches 0.
    if (limits.denyNewConnectionCpuThreshold == 0)
    {
        limits.denyNewConnectionCpuThreshold = kDefaultDenyNewConnectionCpuThreshold;
        CV_LOGW(kTag, "no denyNewConnectionCpuThreshold provided - defaulting to %u",
                limits.denyNewConnectionCpuThreshold);
    }
    // libevent reads a backlog of 0 as a socket that is already listening, so a new listener needs
    // another value.
    if (limits.maxInboundBacklog == 0)
    {
        limits.maxInboundBacklog = kDefaultMaxInboundBacklog;
        CV_LOGW(kTag, "no maxInboundBacklog provided - defaulting to %u", limits.maxInboundBacklog);
    }
}

// False ends the start. An empty whitelist has a clear meaning, nothing is allowed, so it gets a
// warning; entries without a type could mean either allow or deny, so they are refused.
bool Corvane::checkMulticastRestrictions()
{
    const ConfigurationObjects::NetworkAddressRestrictionList& list = _configuration.multicastRestrictions;
    if (!ConfigurationObjects::isSupportedRestrictionListKind(list.type))
    {
        CV_LOGF(kTag, "unsupported multicast restriction type %d - cannot continue operation", list.type);
        return false;
    }
    if (list.type == ConfigurationObjects::kindWhitelist && list.elements.empty())
    {
        CV_LOGW(kTag, "multicastRestrictions is set to whitelist but none specified - no multicasts will be allowed");
    }
    else if (list.type == ConfigurationObjects::kindUndefined && !list.elements.empty())
    {
        CV_LOGF(kTag, "a multicast restriction list was provided but with no type - cannot continue operation");
        return false;
    }
    return true;
}

void Corvane::startExecutors()
{
    // Counters and their slots are set up before the queue starts, while no task can be counting.
    _cvMainQ.resetFunctionCounts();
    _cvMainQ.allocateCountSlots(kMainQueueCountSlots);

    // Room for a short answer is enough, because startsWithYes looks at the first letter alone.
    char value[8];
    if (Utils::getEnvVar("OSTREL_TRACK_TE_FUNCTION_COUNTS", value, sizeof(value)) && startsWithYes(value))
        _cvMainQ.setTrackFunctionCounts(true);

    // The console is cleared whenever the variable could be read, whatever its answer; the answer
    // then decides whether statistics are shown.
    if (Utils::getEnvVar("OSTREL_SHOW_STATS_IN_HOUSEKEEPING", value, sizeof(value)))
    {
        if (system("clear") != 0)
        {
            fputs("system('clear') failed\n", stdout);
            fflush(stdout);
        }
        _housekeeping.setShowStatsInHousekeeping(startsWithYes(value));
    }

    _cvMainQ.setName("cvMainQ");
    const uint32_t bias = _configuration.normalTaskQueueBias;
    // A bias outside the range is ignored and the queue keeps its own. The value in effect is read
    // back on the next line, so the configuration shows what the queue really uses.
    if (bias >= kMinNormalTaskQueueBias && bias <= kMaxNormalTaskQueueBias)
        _cvMainQ.setNormalTaskBias(static_cast<int>(bias));
    _configuration.normalTaskQueueBias = static_cast<uint32_t>(_cvMainQ.getNormalTaskBias());
    _cvMainQ.setAcceptingTasks(true);
    _cvMainQ.start(kMainQueueStartMode);

    _cmdAndReporting.setName("cmdAndReporting");
    // A previous stop drained it and left it refusing work.
    _cmdAndReporting.setAcceptingTasks(true);
    _cmdAndReporting.start(kReportingQueueStartMode);
}

// Fills address for the configured family. The length is set last, so it stays 0 on failure and
// also when the family is neither 4 nor 6, which still returns true. The caller's storage must be
// large enough for a sockaddr_in6.
bool Corvane::resolveListenAddress(sockaddr* address, int& addressLength)
{
    addressLength = 0;
    const std::string& nic = _configuration.interfaceName;
    if (_configuration.ipFamily == 4)
    {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(address);
        memset(in, 0, sizeof(*in));
        in->sin_family = AF_INET;
        // The port goes in network byte order. A 0 stays 0 and lets the system pick one, which
        // startTcpListener reads back after binding.
        in->sin_port = htons(static_cast<uint16_t>(_configuration.listenPort));
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        // A named interface narrows the wildcard to its first address. If it has none the start
        // fails; falling back to the wildcard would open the port on all interfaces.
        if (!nic.empty())
        {
            std::string text;
            if (!getFirstIpForNicByName(nic.c_str(), AF_INET, text) ||
                inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1)
            {
                CV_LOGW(kTag, "getFirstIpForNicByName('%s') failed, errno=%d", nic.c_str(), errno);
                return false;
            }
        }
        addressLength = sizeof(sockaddr_in);
    }
    else if (_configuration.ipFamily == 6)
    {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(address);
        memset(in6, 0, sizeof(*in6));
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(_configuration.listenPort));
        in6->sin6_addr = in6addr_any;
        if (!nic.empty())
        {
            // A link-local IPv6 address is unique on its own link only, so binding one needs the
            // interface index beside the address.
            in6->sin6_scope_id = if_nametoindex(nic.c_str());
            std::string text;
            if (!getFirstIpForNicByName(nic.c_str(), AF_INET6, text) ||
                inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1)
            {
                CV_LOGW(kTag, "getFirstIpForNicByName('%s') failed, errno=%d", nic.c_str(), errno);
                return false;
            }
        }
        addressLength = sizeof(sockaddr_in6);
    }
    return true;
}

bool Corvane::startTcpListener(const sockaddr* address, int addressLength)
{
    // Asked for twice, so the listener and the DNS base may end up on different loops. The loops
    // must be started by then.
    event_base* listenerBase = getLeastLoadedEventBase();
    event_base* dnsBase = getLeastLoadedEventBase();

    _dnsBase = evdns_base_new(dnsBase, EVDNS_BASE_INITIALIZE_NAMESERVERS);

    const int backlog = static_cast<int>(_configuration.limits.maxInboundBacklog);
    AcceptPause& pause = _clientLinks.acceptPause();
    // The handler is in place before the listener exists, because the listener's loop may already
    // be running and can deliver a connection at once.
    pause.setAcceptHandler([this](int socket) { processIncomingConnection(socket); });
    _tcpListener =
        evconnlistener_new_bind(listenerBase, AcceptPause::cb_accept, &pause,
                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE,
                                backlog, address, addressLength);
    if (_tcpListener == nullptr)
    {
        // Saved first, since later calls may overwrite errno.
        const int error = errno;
        const char* text = strerror(error);
        CV_LOGF(kTag, "evconnlistener_new_bind() for port %d failed err=%d (%s)", _configuration.listenPort, error,
                text != nullptr ? text : "unknown error");
        return false;
    }
    // The bound port in place of a 0: the log line, the mDNS record and the
    // console name it, and a later start binds it again rather than another.
    _configuration.listenPort = boundPort(_tcpListener, _configuration.listenPort);
    // Without the pause the listener still accepts, so this is logged and the start goes on.
    if (!pause.attach(_tcpListener))
        CV_LOGE(kTag, "{%p} accepting cannot pause at the descriptor limit", static_cast<void*>(_tcpListener));
    return true;
}

void Corvane::prepareDiscoverySettings()
{
    ConfigurationObjects::DiscoveryConfiguration& discovery = _configuration.discovery;
    // With all four sources off the interface names stay as they are, but start still calls
    // _discovery.start afterwards.
    if (!discovery.ssdp.enabled && !discovery.sap.enabled && !discovery.cistech.enabled &&
        !discovery.trellisware.enabled)
    {
        CV_LOGI(kTag, "discovery has been disabled");
        return;
    }
    // The three names are filled whether or not their own source is enabled; a name set in the
    // configuration is kept.
    if (discovery.ssdp.interfaceName.empty())
        discovery.ssdp.interfaceName = _configuration.multicastInterfaceName;
    if (discovery.sap.interfaceName.empty())
        discovery.sap.interfaceName = _configuration.multicastInterfaceName;
    if (discovery.cistech.interfaceName.empty())
        discovery.cistech.interfaceName = _configuration.multicastInterfaceName;
}

void Corvane::prepareAdvertisingSettings()
{
    ConfigurationObjects::CorvaneAdvertisingSettings& advertising = _configuration.advertising;
    if (!advertising.enabled)
        return;
    if (advertising.hostName.empty())
        advertising.hostName = Utils::getHostName();
    // With listenPort configured as 0 and bound to 49152, the advertised port becomes 49152.
    if (advertising.port < 1)
        advertising.port = _configuration.listenPort;
}

// A file and a command exclude each other. Having neither is valid and means there is no source to
// check, so the interval is left alone.
bool Corvane::checkPeeringSource()
{
    const bool haveFile = !_configuration.peeringConfigurationFileName.empty();
    const bool haveCommand = !_configuration.peeringConfigurationFileCommand.empty();
    if (haveFile && haveCommand)
    {
        CV_LOGF(kTag, "cannot specify peeringConfigurationFileName AND peeringConfigurationFileCommand");
        return false;
    }
    if (!haveFile && !haveCommand)
        return true;

    // A reference, so the default lands in _configuration. A negative value takes the default, 0
    // is kept without a remark, and a small positive value is kept with a warning.
    int32_t& checkSecs = _configuration.peeringConfigurationFileCheckSecs;
    if (checkSecs < 0)
    {
        checkSecs = kDefaultPeeringCheckSecs;
        CV_LOGI(kTag, "setting peeringConfigurationFileCheckSecs to %d seconds", checkSecs);
    }
    else if (checkSecs > 0 && checkSecs < kExcessivePeeringCheckBelowSecs)
    {
        CV_LOGW(kTag, "peeringConfigurationFileCheckSecs of %d seconds may cause excessive I/O", checkSecs);
    }
    return true;
}

// Reflectors forward multicast, so defining them while forwarding is off is a contradiction that
// ends the start.
bool Corvane::checkStaticReflectors()
{
    if (!_configuration.staticReflectors.empty() && !_configuration.allowMulticastForwarding)
    {
        CV_LOGF(kTag, "static multicast reflectors have been defined but 'allowMulticastForwarding' is false");
        return false;
    }
    return true;
}

void Corvane::startConfigurationCheckListener()
{
    if (_configuration.configurationCheckSignalName.empty())
    {
        CV_LOGW(kTag, "no configurationCheckSignalName provided - signalled change will not be supported");
        return;
    }
    // The id was put in upper case when the configuration was copied: "check-${id}" with the id
    // "abc" becomes "check-ABC". Whoever raises the signal must use that spelling. Environment
    // references are expanded after this step.
    std::string name = Utils::replaceAll(_configuration.configurationCheckSignalName, "${id}", _configuration.id);
    name = Utils::expandEnvironmentReferences(name.c_str());
    CV_LOGI(kTag, "configuration check semaphore name is '%s'", name.c_str());
    // The lambda captures nothing and gets the server through the context pointer. The stored
    // result tells doStop whether there is a listener to stop; a failure here does not fail the
    // start.
    _configurationCheckListenerStarted = _configurationCheckListener.start(
        name.c_str(), [](void* self) { static_cast<Corvane*>(self)->_peers.onConfigurationCheckSignal(); }, this);
    if (!_configurationCheckListenerStarted)
        CV_LOGE(kTag, "failed to start the configuration signal listener with a name of '%s'", name.c_str());
}

bool Corvane::cb_mainTimer(void* context)
{
    Corvane* self = static_cast<Corvane*>(context);
    // A tick that comes after doStop has lowered the flag does no work. The timer itself is ended
    // by _mainTimer.stop and not by the return value.
    if (self->_running.load())
        self->timerCallback();
    return true;
}

// ---------------------------------------------------------------------------
// Event loops, watchdog, multicast permission

event_base* Corvane::getLeastLoadedEventBase()
{
    return _ioLoops.getLeastLoadedEventBase();
}

void Corvane::startWatchdog()
{
    const ConfigurationObjects::WatchdogSettings& watchdog = _configuration.watchdog;
    // A breakpoint holds up the main queue just as a hang would, and with abortOnHang set the
    // watchdog could end the process in the middle of a debugging session.
    if (Utils::isBeingDebugged())
    {
        CV_LOGW(kTag, "watchdog has been disabled due to this process being debugged");
    }
    else if (watchdog.enabled)
    {
        TaskExecutor::WatchdogSettings settings;
        settings.enabled = watchdog.enabled;
        settings.intervalMs = watchdog.intervalMs;
        settings.hangDetectionMs = watchdog.hangDetectionMs;
        settings.abortOnHang = watchdog.abortOnHang;
        settings.slowExecutionThresholdMs = watchdog.slowExecutionThresholdMs;
        _cvMainQ.startWatchdog(&settings);
    }
    else
    {
        CV_LOGW(kTag, "watchdog has been disabled in configuration");
    }
    // Set in all three cases, so slow tasks are measured even without a watchdog. The max keeps a
    // negative setting from turning into a huge unsigned number: -1 would become
    // 18446744073709551615, here it becomes 0.
    _cvMainQ.setSlowExecutionThresholdMs(
        static_cast<uint64_t>(std::max<int32_t>(0, watchdog.slowExecutionThresholdMs)));
}

void Corvane::stopWatchdog()
{
    _cvMainQ.stopWatchdog();
}

bool Corvane::isMulticastAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort) const
{
    return _reflectors.isMulticastAllowed(rxAddress, rxPort, txAddress, txPort);
}

// ---------------------------------------------------------------------------
// Stop

void Corvane::stop()
{
    // doStop lowers the flag, so a repeated stop does nothing.
    if (_running.load())
        doStop();
}

// Returns when the task is done, so steps of start and stop keep their order and the task may be
// captured by reference. On the main queue's own thread it runs directly, since waiting there
// would block the thread on itself; it also runs directly when the queue is not running and nobody
// would pick it up.
void Corvane::runOnMainQueue(const char* name, const std::function<void()>& task)
{
    if (TaskExecutor::_tlsCurrent == &_cvMainQ || !_cvMainQ.isRunning())
    {
        task();
        return;
    }
    _cvMainQ.submitAndWait(name, [&task]() { task(); });
}

// The order matters: sources of work first, then what uses the event loops, then the loops, then
// the queues, and last the objects that their tasks use. It also serves a start that failed
// half-way.
void Corvane::doStop()
{
    CV_LOGD(kTag, "stopping...");
    // Lowered before anything is stopped, so timer ticks still under way find it down.
    _running.store(false);

    // Everything that posts periodically goes first.
    _mainTimer.stop();
    _reports.beginStop();
    // The signal listener first: once joined, no signal can read a peering
    // document into a mesh that is stopping.
    if (_configurationCheckListenerStarted)
    {
        _configurationCheckListener.stop();
        _configurationCheckListenerStarted = false;
    }
    _peers.stopWatcher();
    _peers.stopCommands();
    // The discovery managers stop on "cvMainQ", so that no housekeeping tick
    // already queued meets one half stopped.
    runOnMainQueue("releaseDiscoveryManagers",
                   [this]()
                   {
                       _discovery.stop();
                       _advertising.stop();
                   });
    _health.stop();
    // The peers' links are stopped on the main queue, so no other task there runs beside it.
    runOnMainQueue("stopPeerOutboundLinks", [this]() { _peers.stop(); });

    if (_tcpListener != nullptr)
    {
        // The pause refers to the listener, so it lets go before the listener is freed. Freeing
        // also closes the listening socket, as LEV_OPT_CLOSE_ON_FREE asks.
        _clientLinks.acceptPause().detach();
        evconnlistener_free(_tcpListener);
        _tcpListener = nullptr;
    }
    _quic.stop();

    // Streams and links are dropped while the i/o loops still run. A link's
    // registration or hello queued meanwhile finds the flag down and makes
    // nothing, so neither step leaves a route or reflector to the next start.
    runOnMainQueue("cleanupStreams",
                   [this]()
                   {
                       _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
                       _streams.stop();
                       _reflectors.stop();
                   });
    runOnMainQueue("cleanupConnections",
                   [this]()
                   {
                       _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
                       _clientLinks.stop();
                   });

    _processMonitor.stop();
    // The watchdog ends before the longer teardown steps, which therefore cannot be reported as
    // hangs.
    stopWatchdog();

    if (_dnsBase != nullptr)
    {
        // The 1 makes lookups still open end with an error callback. The DNS base is bound to a
        // loop's event base, so it goes before the loops are freed.
        evdns_base_free(_dnsBase, 1);
        _dnsBase = nullptr;
    }

    _webSockets.stop();
    // QUIC goes in two steps: stopped before the links are dropped, released after they are gone.
    _quic.release();

    stopIoEventLoops();
    _tls.releaseTlsContexts();

    // Drained before it is stopped, so that commands and reports already accepted still run.
    drainReportingQueue();
    _cmdAndReporting.stop();
    _cvMainQ.stop();

    // Both queues have been stopped by now, so no queued task can still reach what is released
    // from here on.
    _peers.release();
    _tls.clearCaCertificatesAndCrlSerials();
    _packetPool.clear();
    _media.release();
    _reports.release();

    CV_LOGD(kTag, "stopped");
}

void Corvane::stopIoEventLoops()
{
    // The loop threads are joined first, so no callback can run while the objects bound to the
    // bases are freed.
    _ioLoops.exitAndJoin();

    // Everything bound to a base is freed while the bases still exist.
    _media.stop();
    _reports.stop();

    _ioLoops.freeBases();
}

// Must not be called from a task on this queue: that task would keep the worker busy and the wait
// would not end.
void Corvane::drainReportingQueue()
{
    // Without a running worker nothing would empty the queue, and the loop below could wait
    // forever.
    if (!_cmdAndReporting.isRunning())
        return;
    // Stays off after the stop; startExecutors switches it on again for the next start.
    _cmdAndReporting.setAcceptingTasks(false);
    // Queue first: with new posts refused, an empty queue followed by an idle
    // worker means nothing is left.
    while (_cmdAndReporting.queuedTaskCount() > 0 || _cmdAndReporting.isBusy())
        std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
}

// Rounds towards positive infinity: with 2 decimals 1.231 becomes 123.1, then 124, then 1.24,
// while -1.239 becomes -1.23.
double roundUpToDecimals(int decimals, double value)
{
    const double scale = std::pow(10.0, decimals);
    return std::ceil(value * scale) / scale;
}
