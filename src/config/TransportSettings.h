#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TlsSettings.h"

namespace ConfigurationObjects
{

// "limits": limits and admission thresholds.
class CorvaneServerLimits : public ConfigurationObjectBase
{
  public:
    CorvaneServerLimits() { clear(); }
    void clear();

    uint32_t maxClients;
    uint32_t maxPeers;
    uint32_t maxMulticastReflectors;
    uint32_t maxRegisteredStreams;
    uint32_t maxStreamPaths;
    uint32_t maxRxPacketsPerSec;
    uint32_t maxTxPacketsPerSec;
    uint32_t maxRxBytesPerSec;
    uint32_t maxTxBytesPerSec;
    uint32_t maxQOpsPerSec;
    uint32_t maxInboundBacklog;
    uint32_t lowPriorityQueueThreshold;
    uint32_t normalPriorityQueueThreshold;
    uint32_t denyNewConnectionCpuThreshold;
    uint32_t warnAtCpuThreshold;
};

// "tuning": pool limits; 0 lets the relay core choose.
class TuningSettings : public ConfigurationObjectBase
{
  public:
    TuningSettings() { clear(); }
    void clear();
    // Sets the ten limits to 0; leaves the full-output flag alone.
    void prepareFullOutput() override;

    uint32_t maxPooledRtpMb;
    uint32_t maxPooledRtpObjects;
    uint32_t maxActiveRtpObjects;
    uint32_t maxPooledBlobMb;
    uint32_t maxPooledBlobObjects;
    uint32_t maxActiveBlobObjects;
    uint32_t maxPooledBufferMb;
    uint32_t maxPooledBufferObjects;
    uint32_t maxActiveBufferObjects;
    uint32_t maxActiveRtpProcessors;
};

// "fipsCrypto".
class FipsCryptoSettings : public ConfigurationObjectBase
{
  public:
    FipsCryptoSettings() { clear(); }
    void clear();
    // Booleans false, texts empty; leaves the full-output flag alone.
    void prepareFullOutput() override;

    bool enabled;
    std::string path; // directory of the FIPS provider module
    bool debug;
    std::string curves;  // empty: the crypto set-up's own list
    std::string ciphers; // empty: the crypto set-up's own list
};

// "multicastTxOptions" (ttl 1 by default).
class NetworkTxOptions : public ConfigurationObjectBase
{
  public:
    NetworkTxOptions() { clear(); }
    void clear();
    void prepareFullOutput() override;

    int32_t priority;
    int32_t ttl; // below 1: the system's value
};

// "tcpTxOptions": the same members, ttl -1 by default.
class TcpNetworkTxOptions : public NetworkTxOptions
{
  public:
    TcpNetworkTxOptions() { clear(); }
    void clear();
    void prepareFullOutput() override;
};

// "ipv4" / "ipv6" inside "udpStreaming".
class CorvaneUdpStreamingIpvX : public ConfigurationObjectBase
{
  public:
    CorvaneUdpStreamingIpvX() { clear(); }
    void clear();

    bool enabled;
    NetworkAddress external; // port 0: clients use "listenPort"
};

// "cryptoType" of "udpStreaming".
enum UdpStreamingCryptoType : int32_t
{
    sharedKeyAes256FullIv = 1,
    sharedKeyAes256IdxIv = 2,
    sharedKeyChaCha20FullIv = 3,
    sharedKeyChaCha20IdxIv = 4
};

// "udpStreaming": the encrypted UDP media path.
class CorvaneUdpStreaming : public ConfigurationObjectBase
{
  public:
    CorvaneUdpStreaming() { clear(); }
    void clear();

    bool enabled;
    int32_t cryptoType; // UdpStreamingCryptoType
    int32_t listenPort;
    CorvaneUdpStreamingIpvX ipv4;
    CorvaneUdpStreamingIpvX ipv6;
    int32_t keepaliveIntervalSecs;
    int32_t priority;
    int32_t ttl;
};

// "websocket".
class CorvaneWebsocketSettings : public ConfigurationObjectBase
{
  public:
    CorvaneWebsocketSettings() { clear(); }
    void clear();

    bool enabled;
    int32_t listenPort; // 0: outbound websocket connections only
    SecurityCertificate certificate;
    bool requireClientCertificate;
    bool requireTls; // false: plain websockets
};

// "quic".
class CorvaneQuicSettings : public ConfigurationObjectBase
{
  public:
    CorvaneQuicSettings() { clear(); }
    void clear();

    bool enabled;
    int32_t listenPort;
};

// "igmpSnooping": not available on this platform; enabled stops start-up.
class IgmpSnooping : public ConfigurationObjectBase
{
  public:
    IgmpSnooping() { clear(); }
    void clear();

    bool enabled;
    int32_t queryIntervalMs;
    int32_t subscriptionTimeoutMs;
};

// "externalHealthCheckResponder".
class ExternalHealthCheckResponder : public ConfigurationObjectBase
{
  public:
    ExternalHealthCheckResponder() { clear(); }
    void clear();

    int32_t listenPort; // 0: no responder
    bool immediateClose;
};

// "advertising" of the server: multicast-DNS advertising.
class CorvaneAdvertisingSettings : public ConfigurationObjectBase
{
  public:
    CorvaneAdvertisingSettings() { clear(); }
    void clear();

    bool enabled;
    std::string hostName; // empty: the machine's host name
    std::string serviceName;
    std::string interfaceName;
    int32_t port; // below 1: the server's "listenPort"
    int32_t ttl;
};

// Readers of a value: each returns the object to its defaults, then reads
// every key. The parent calls them only when it holds the key.
void from_json(const nlohmann::json& json, CorvaneServerLimits& limits);
void from_json(const nlohmann::json& json, TuningSettings& tuning);
void from_json(const nlohmann::json& json, FipsCryptoSettings& fips);
void from_json(const nlohmann::json& json, NetworkTxOptions& options);
void from_json(const nlohmann::json& json, TcpNetworkTxOptions& options);
void from_json(const nlohmann::json& json, CorvaneUdpStreamingIpvX& family);
void from_json(const nlohmann::json& json, CorvaneUdpStreaming& streaming);
void from_json(const nlohmann::json& json, CorvaneWebsocketSettings& websocket);
void from_json(const nlohmann::json& json, CorvaneQuicSettings& quic);
void from_json(const nlohmann::json& json, IgmpSnooping& snooping);
void from_json(const nlohmann::json& json, ExternalHealthCheckResponder& responder);
void from_json(const nlohmann::json& json, CorvaneAdvertisingSettings& advertising);

} // namespace ConfigurationObjects
