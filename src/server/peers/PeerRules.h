#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/PeeringConfiguration.h"
#include "config/ServerListSettings.h"

// The pure rules of the peer mesh: when a peer is dialled, how re-dials back
// off, which peering documents are accepted, what of the peering text a
// hello carries, and how a far-end id enters a command. No state, no
// threads: every function may run anywhere.
namespace PeerRules
{

// Of two servers configured with each other, the one whose id sorts first
// waits this long, so that the other's link normally arrives first.
constexpr uint64_t kOwnIdFirstDialDelayMs = 3000;
// The one whose id sorts after dials within this window, spread by a hash of
// both ids.
constexpr uint64_t kHashedDialWindowMs = 2000;
// A far end that closed our link after its session was up (it kept its own
// link to us) is dialled again after this long when our id sorts after.
constexpr uint64_t kClosedAfterSessionRedialMs = 2000;
// The re-dial step grows by delta x this many ms per failure ...
constexpr uint64_t kRedialStepPerDeltaMs = 100;
// ... up to delta x this many ms.
constexpr uint64_t kRedialCapPerDeltaMs = 1000;
// A peer that says hello on a new link while its established link is up
// gets a round trip on the established link; when it is still unanswered
// this long later, at a later hello, the established link is taken for dead
// and ended (a killed process sends no close, and a transport may notice
// the silence only much later), so that the peer's next link is taken.
constexpr uint64_t kSilentLinkProbeMs = 5000;
// Subscription groups per peerStreamSubscribe or peerStreamUnsubscribe.
constexpr size_t kMaxGroupsPerMessage = 64;

// Longest a threshold command may run before its process group is killed.
// Commands run one after the other on the reporting queue, so a hung one
// holds the reports back for at most this long.
constexpr int64_t kRtCommandTimeoutMs = 5000;

// Node ids compare as byte strings.
inline bool ownIdSortsFirst(const std::string& ownId, const std::string& peerId)
{
    return ownId < peerId;
}

// 64-bit FNV-1a over the own id's bytes followed by the peer id's bytes.
uint64_t dialHash(const std::string& ownId, const std::string& peerId);

// Steady ms at which a new outbound link is first dialled; 0 means at once.
uint64_t firstDialTime(const std::string& ownId, const std::string& peerId, uint64_t nowMs);

// The re-dial step after one more failure. A delta of 0 counts as 1, so that
// the step never stays 0 (the delay below draws from the step).
uint64_t nextRedialStepMs(uint64_t currentStepMs, uint32_t deltaSecs);

// The delay before the next dial: uniformly from the step to twice the step
// less 1 ms, random being any 64-bit random value.
uint64_t redialDelayMs(uint64_t stepMs, uint64_t random);

// Checks a peering text and reads it into out: empty refusal when accepted,
// else the error line's text. Disabled peers are checked like the others,
// then left out of out.
std::string readPeeringText(const std::string& text, ConfigurationObjects::PeeringConfiguration& out);

// The "peering" member a hello carries for the accepted peering text: the
// parsed document with each peer's whole "certificate" member removed (a
// peer's private key and certificate never leave the server). Null when the
// text is empty or is not JSON.
nlohmann::json peeringForHello(const std::string& peeringText);

// The hello body: "peering" is left out when the body with it would not fit
// one frame.
nlohmann::json withPeeringIfItFits(nlohmann::json hello, const nlohmann::json& peering, size_t maxBodyBytes);

// The text as one word of a POSIX shell command, whatever it holds.
std::string shellQuote(const std::string& text);

// The threshold a round trip of rtMs falls under: the one with the highest
// "atOrAboveMs" at or below rtMs, the first listed of equal ones; null when
// rtMs is below every threshold. Start-up sorts the list highest first, but
// the choice does not depend on it.
const ConfigurationObjects::CorvaneCvRtTimingBehavior*
chooseRtBehavior(const std::vector<ConfigurationObjects::CorvaneCvRtTimingBehavior>& behaviors, uint32_t rtMs);

// A threshold's command: "${ms}" becomes rtMs, then "${peer}" the far-end id
// as one shell-quoted word. With expandEnvironment the environment
// references of the configured text are expanded first, so that nothing the
// far end chose is ever expanded or read by the shell as more than one word.
// The text without expansion is the one to log: references may stand for
// secrets.
std::string rtCommand(const std::string& configured, uint32_t rtMs, const std::string& peerId, bool expandEnvironment);

} // namespace PeerRules
