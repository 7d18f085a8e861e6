/*
 * Turns peering text into a parsed document once per change. load compares the text with the last
 * accepted one, parses it through PeerRules, compares again, then stores it and takes the next
 * generation. forget clears the stored text, so the same text is accepted again.
 */
#include "server/peers/PeeringText.h"

#include "server/peers/PeerRules.h"
#include "shared/ILogger.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

bool PeeringText::load(const std::string& text, ConfigurationObjects::PeeringConfiguration& out, uint64_t& generation)
{
    if (text.empty())
        return false;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (text == _lastAccepted)
        {
            CV_LOGD(kTag, "loaded peering configuration but no change");
            return false;
        }
    }
    // Parsed outside the lock: a large document must not hold up the hellos.
    ConfigurationObjects::PeeringConfiguration document;
    const std::string refusal = PeerRules::readPeeringText(text, document);
    // Refused text is not stored, so loading it again parses and logs it again; out and generation
    // stay untouched.
    if (!refusal.empty())
    {
        CV_LOGE(kTag, "%s", refusal.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Another thread may have accepted the same text during the parse.
        if (text == _lastAccepted)
        {
            CV_LOGD(kTag, "loaded peering configuration but no change");
            return false;
        }
        _lastAccepted = text;
        generation = ++_generation;
    }
    out = document;
    CV_LOGD(kTag, "loaded new peering configuration");
    return true;
}

void PeeringText::forget()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _lastAccepted.clear();
}

std::string PeeringText::lastAccepted() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _lastAccepted;
}
