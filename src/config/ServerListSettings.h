#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"
#include "config/TlsSettings.h"

namespace ConfigurationObjects
{

// "directionRestriction" of a reflector. Another value works both ways
// without the further destinations.
enum ReflectorDirection : uint32_t
{
    reflectBoth = 0,
    reflectReceiveOnly = 1, // sends nothing
    reflectSendOnly = 2     // receives nothing
};

// One element of "staticReflectors": a permanent multicast reflector of one stream.
class CorvaneReflector : public ConfigurationObjectBase
{
  public:
    CorvaneReflector() { clear(); }
    void clear();

    std::string id; // stream id; the relay core upper-cases it
    NetworkAddress rx;
    NetworkAddress tx;
    std::string multicastInterfaceName; // empty: the server's "multicastInterfaceName"
    std::vector<NetworkAddress> additionalTx;
    uint32_t directionRestriction; // ReflectorDirection
};

// "behavior" of a round-trip entry: how a measured round trip is reported.
enum RtBehavior : uint32_t
{
    rtBehaviorNone = 0, // a debug line only
    rtBehaviorReportInfo = 1,
    rtBehaviorReportWarning = 2,
    rtBehaviorReportError = 3,
    rtBehaviorDropPeer = 99 // fatal-level report, then the peer link is dropped
};

// One element of "peerRtBehaviors".
class CorvaneCvRtTimingBehavior : public ConfigurationObjectBase
{
  public:
    CorvaneCvRtTimingBehavior() { clear(); }
    void clear();

    uint32_t behavior;    // RtBehavior
    uint32_t atOrAboveMs; // applies to a round trip at or above this
    std::string runCmd;   // "${ms}" and "${peer}" replaced when run
};

// One element of "extendedGroupRestrictions".
class CorvaneExtendedGroupRestriction : public ConfigurationObjectBase
{
  public:
    CorvaneExtendedGroupRestriction() { clear(); }
    void clear();

    std::string id; // stream id, matched without regard to case
    std::vector<StringRestrictionList> restrictions;
};

// One element of "additionalIdentities": served for its name in TLS SNI.
class NamedIdentity : public ConfigurationObjectBase
{
  public:
    NamedIdentity() { clear(); }
    void clear();

    std::string name; // matched without regard to case
    SecurityCertificate certificate;
};

// Element readers. Only the reflector's can throw: a non-object, a missing
// "id", "rx" or "tx", or a non-string "id" costs the whole list.
void from_json(const nlohmann::json& json, CorvaneReflector& reflector);
void from_json(const nlohmann::json& json, CorvaneCvRtTimingBehavior& behavior);
void from_json(const nlohmann::json& json, CorvaneExtendedGroupRestriction& restriction);
void from_json(const nlohmann::json& json, NamedIdentity& identity);

// List readers: all or nothing; throw the type error when the value is not an array.
void from_json(const nlohmann::json& json, std::vector<CorvaneReflector>& list);
void from_json(const nlohmann::json& json, std::vector<CorvaneCvRtTimingBehavior>& list);
void from_json(const nlohmann::json& json, std::vector<CorvaneExtendedGroupRestriction>& list);
void from_json(const nlohmann::json& json, std::vector<NamedIdentity>& list);

// Exactly "behavior", "atOrAboveMs" and "runCmd"; the attached document is not written.
void to_json(nlohmann::json& out, const CorvaneCvRtTimingBehavior& behavior);

// Orders written behaviours highest threshold first. Throws the JSON library's
// error when either lacks "atOrAboveMs" or holds it as a non-number.
bool compareRtBehaviorsDescending(const nlohmann::json& a, const nlohmann::json& b);

} // namespace ConfigurationObjects
