/*
 * Turns ids, times, settings and texts into mesh decisions, with the clock and the random value
 * passed in so that results depend on the arguments. A first dial is timed by firstDialTime; after
 * failures, nextRedialStepMs gives the step from which redialDelayMs draws the wait. Peering text
 * goes two ways: readPeeringText validates it into settings, while peeringForHello and
 * withPeeringIfItFits prepare it for the wire. For slow round trips, chooseRtBehavior picks the
 * threshold and rtCommand fills in its command through shellQuote.
 */
#include "server/peers/PeerRules.h"

#include <algorithm>
#include <cstdio>

#include "server/wire/MessageType.h"
#include "shared/Utils.h"

namespace PeerRules
{

namespace
{

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr int32_t kMaxPort = 65535;

uint64_t fnvAppend(uint64_t hash, const std::string& text)
{
    // Bytes are taken unsigned: a signed char of 0x80 or above would sign-extend and flip the
    // upper hash bits as well.
    for (unsigned char byte : text)
    {
        hash ^= byte;
        hash *= kFnvPrime;
    }
    return hash;
}

std::string formatted(const char* format, const std::string& text, int number = 0)
{
    // Longer texts are cut to 511 characters plus the terminator; a format without %d ignores the
    // number.
    char line[512];
    std::snprintf(line, sizeof(line), format, text.c_str(), number);
    return line;
}

} // namespace

uint64_t dialHash(const std::string& ownId, const std::string& peerId)
{
    return fnvAppend(fnvAppend(kFnvOffsetBasis, ownId), peerId);
}

uint64_t firstDialTime(const std::string& ownId, const std::string& peerId, uint64_t nowMs)
{
    // Equal ids have no order to decide by, so the dial is immediate.
    if (ownId == peerId)
        return 0;
    if (ownIdSortsFirst(ownId, peerId))
        return nowMs + kOwnIdFirstDialDelayMs;
    // A remainder of 1500 at nowMs 10000 gives 11500; a remainder of 0 returns 0, not nowMs.
    const uint64_t spread = dialHash(ownId, peerId) % kHashedDialWindowMs;
    return spread == 0 ? 0 : nowMs + spread;
}

uint64_t nextRedialStepMs(uint64_t currentStepMs, uint32_t deltaSecs)
{
    // With a delta of 5 the steps run 500, 1000, 1500 and stop growing at 5000, reached at the
    // tenth failure from 0.
    const uint64_t delta = deltaSecs == 0 ? 1 : deltaSecs;
    return std::min(currentStepMs + delta * kRedialStepPerDeltaMs, delta * kRedialCapPerDeltaMs);
}

uint64_t redialDelayMs(uint64_t stepMs, uint64_t random)
{
    // Guards the modulo below against a zero divisor. A step of 500 with random 1234 gives 500 +
    // 234 = 734.
    if (stepMs == 0)
        return 0;
    return stepMs + random % stepMs;
}

std::string readPeeringText(const std::string& text, ConfigurationObjects::PeeringConfiguration& out)
{
    // Parsed into a local, so that a refusal leaves the caller's settings untouched.
    ConfigurationObjects::PeeringConfiguration document;
    document.peers.clear();
    if (!document.deserialize(text.c_str()))
        return "failed to deserialize peering configuration";
    for (const ConfigurationObjects::CorvanePeer& peer : document.peers)
    {
        if (peer.id.empty())
            return formatted("peer '%s' has no id", peer.id);
        if (peer.host.address.empty())
            return formatted("peer '%s' has no address", peer.id);
        if (peer.host.port < 1 || peer.host.port > kMaxPort)
            return formatted("peer '%s' has invalid port %d", peer.id, peer.host.port);
    }
    document.peers.erase(std::remove_if(document.peers.begin(), document.peers.end(),
                                        [](const ConfigurationObjects::CorvanePeer& peer) { return !peer.enabled; }),
                         document.peers.end());
    out = document;
    return std::string();
}

nlohmann::json peeringForHello(const std::string& peeringText)
{
    if (peeringText.empty())
        return nullptr;
    // With exceptions turned off, bad JSON comes back as a discarded value.
    nlohmann::json document = nlohmann::json::parse(peeringText, nullptr, false);
    if (document.is_discarded())
        return nullptr;
    if (document.is_object() && document.contains("peers") && document["peers"].is_array())
    {
        for (nlohmann::json& peer : document["peers"])
        {
            // Erasing by key throws on anything but an object, hence the test; an absent key is no
            // error.
            if (peer.is_object())
                peer.erase("certificate");
        }
    }
    return document;
}

nlohmann::json withPeeringIfItFits(nlohmann::json hello, const nlohmann::json& peering, size_t maxBodyBytes)
{
    if (peering.is_null())
        return hello;
    hello[ProtocolUtils::Keys::peering] = peering;
    // Measured on the serialized text, so a body of exactly maxBodyBytes still fits.
    if (hello.dump().size() > maxBodyBytes)
        hello.erase(ProtocolUtils::Keys::peering);
    return hello;
}

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        // A single quote cannot be escaped inside single quotes: the word is closed, an escaped
        // quote added and the word reopened, so it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

const ConfigurationObjects::CorvaneCvRtTimingBehavior*
chooseRtBehavior(const std::vector<ConfigurationObjects::CorvaneCvRtTimingBehavior>& behaviors, uint32_t rtMs)
{
    const ConfigurationObjects::CorvaneCvRtTimingBehavior* chosen = nullptr;
    for (const ConfigurationObjects::CorvaneCvRtTimingBehavior& behavior : behaviors)
    {
        // The strict comparison keeps the first of equal thresholds. With 100, 500 and 1000, an
        // rtMs of 700 picks 500.
        if (behavior.atOrAboveMs <= rtMs && (chosen == nullptr || behavior.atOrAboveMs > chosen->atOrAboveMs))
            chosen = &behavior;
    }
    return chosen;
}

std::string rtCommand(const std::string& configured, uint32_t rtMs, const std::string& peerId, bool expandEnvironment)
{
    std::string command = expandEnvironment ? Utils::expandEnvironmentReferences(configured.c_str()) : configured;
    // "${ms}" first: the quoted id may itself hold "${ms}", and stays as it is.
    command = Utils::replaceAll(command, "${ms}", std::to_string(rtMs));
    return Utils::replaceAll(command, "${peer}", shellQuote(peerId));
}

} // namespace PeerRules
