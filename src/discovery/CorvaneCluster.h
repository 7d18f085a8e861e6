#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TransportSettings.h"

// The Corvane servers through which an endpoint reaches a group: single
// entries ("corvanes") or a cluster with its own entries ("corvaneCluster").
// Plain values, one thread at a time. "protocol" and "connectionStrategy" are
// codes carried as plain numbers.
namespace ConfigurationObjects
{

// One server entry. A reader stores verifyPeer true for a missing key
// although a built entry has it false (GroupReader.cpp).
class Corvane : public ConfigurationObjectBase
{
  public:
    Corvane() { clear(); }
    // Every member to its built value; "_attached" and the flag stay.
    void clear();

    NetworkAddress host;
    std::string certificate;
    std::string certificateKey;
    bool verifyPeer;
    bool allowSelfSignedCertificate;
    std::vector<std::string> caCertificates;
    int32_t transactionTimeoutMs;
    bool disableMessageSigning;
    int32_t connectionTimeoutSecs;
    TcpNetworkTxOptions tcpTxOptions;
    std::string sni; // TLS server name to present
    int32_t protocol;
    std::string path;
    std::string additionalProtocols;
};

// Unlike a single entry, a cluster starts with a 5 s connection time-out and
// a 10000 ms transaction time-out; its read defaults are these same values.
class CorvaneCluster : public ConfigurationObjectBase
{
  public:
    CorvaneCluster() { clear(); }
    void clear();

    uint32_t connectionStrategy;
    std::vector<Corvane> corvanes;
    int32_t rolloverSecs;
    int32_t connectionTimeoutSecs;
    int32_t transactionTimeoutMs;
};

// All fourteen keys of an entry, every time.
void to_json(nlohmann::json& out, const Corvane& entry);
// All five keys; "corvanes" an array of entries (empty list: empty array).
void to_json(nlohmann::json& out, const CorvaneCluster& cluster);
// A Group's "corvanes": one entry object per element, in list order.
nlohmann::json corvaneListJson(const std::vector<Corvane>& entries);

} // namespace ConfigurationObjects
