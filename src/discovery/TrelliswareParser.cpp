/*
 * Turns two JSON texts, a radio configuration and a voice gateway configuration, into talk-group
 * assets. The work has two stages over one local configuration object: readDocuments fills its
 * channel list, pairs the entries with gateway elements by position and validates them, then
 * appendAssets emits one asset for each channel marked valid. A failure that concerns a whole
 * document leaves as an exception, which parse catches to empty the output and return false. A
 * failure that concerns a single channel leaves just that channel out.
 */
#include "discovery/TrelliswareParser.h"

#include <utility>

#include "config/ConfigurationObjectBase.h"
#include "discovery/JsonDepthLimit.h"
#include "shared/Digester.h"
#include "shared/ILogger.h"

namespace
{

const char* const kTag = "TrelliswareParser";
const char* const kSupportedCodec = "GSM-AMR 5.9";
const char* const kSource = "com.tervalon.ostrel.pelorin.trellisware";
constexpr uint32_t kDiscoveredGroupType = 1;

// Ends the reading; the specific line, if any, is already written.
struct ReadFailure
{
};

// Gives a count for JSON of whatever kind. A scalar counts as 1, so "voice_channels": 5 passes the
// zero test in readDocuments and fails later, because no channel can be read from something that
// is not an array.
size_t elementCount(const nlohmann::json& value)
{
    if (value.is_array() || value.is_object())
        return value.size();
    return value.is_null() ? 0 : 1;
}

// The result points into parent and is good only while parent stays alive and unchanged. Null
// covers both a missing key and a parent that is not an object, so callers need a single test.
const nlohmann::json* findKey(const nlohmann::json& parent, const char* key)
{
    if (!parent.is_object())
        return nullptr;
    auto it = parent.find(key);
    return it == parent.end() ? nullptr : &*it;
}

// Leaves out untouched unless the value is a JSON string. An empty string counts as read, which is
// why validate tests for emptiness again.
bool readString(const nlohmann::json& parent, const char* key, std::string& out)
{
    const nlohmann::json* value = findKey(parent, key);
    if (value == nullptr || !value->is_string())
        return false;
    out = value->get_ref<const std::string&>();
    return true;
}

// Fields are stored as they are read, so a failure part-way leaves the
// earlier ones set.
bool readEndpoint(const nlohmann::json& endpoint, bool& enabled, std::string& address, int32_t& port)
{
    const nlohmann::json* enable = findKey(endpoint, "enable");
    if (enable == nullptr || !enable->is_boolean())
        return false;
    enabled = enable->get<bool>();
    if (!readString(endpoint, "address", address))
        return false;
    const nlohmann::json* portValue = findKey(endpoint, "port");
    // A boolean passes as well as a number and takes the same conversion. The range is not checked
    // here; validate turns down results of 0 or less.
    if (portValue == nullptr || (!portValue->is_number() && !portValue->is_boolean()))
        return false;
    port = ConfigurationObjects::signedLowBitsOfNumber(*portValue);
    return true;
}

// Results of readEndpoint need no reporting: a side that was not read to its end keeps at least
// one default (disabled, empty address or port 0), and validate rejects each of those.
void pairWithGateway(const nlohmann::json& element, TrelliswareChannel& channel)
{
    const nlohmann::json* ingress = findKey(element, "ingress");
    const nlohmann::json* egress = findKey(element, "egress");
    if (ingress == nullptr || !ingress->is_object() || egress == nullptr || !egress->is_object())
        return;
    if (!readEndpoint(*ingress, channel.ingressEnabled, channel.ingressAddress, channel.ingressPort))
        return;
    readEndpoint(*egress, channel.egressEnabled, channel.egressAddress, channel.egressPort);
}

// The first failed test returns, so a channel writes at most one line and keeps valid false and
// its id empty. Presence is tested before equality, so two missing addresses are not taken for a
// match.
void validate(TrelliswareChannel& channel)
{
    if (channel.name.empty())
    {
        CV_LOGE(kTag, "internalParse no channel name");
        return;
    }
    if (!channel.ingressEnabled || !channel.egressEnabled || channel.ingressAddress.empty() ||
        channel.egressAddress.empty() || channel.ingressPort <= 0 || channel.egressPort <= 0)
    {
        CV_LOGE(kTag, "internalParse top-level checks for ingress and egress failed");
        return;
    }
    if (channel.ingressAddress != channel.egressAddress)
    {
        CV_LOGE(kTag, "internalParse ingress and egress addresses do not match");
        return;
    }
    if (channel.ingressPort != channel.egressPort)
    {
        CV_LOGE(kTag, "internalParse ingress and egress ports do not match");
        return;
    }
    channel.valid = true;
    // The same name, key and addresses give the same id in each parse, while a new key gives a new
    // id. Ports are left out: a channel that moves from port 5000 to 5002 keeps its id.
    const std::string defining =
        channel.name + "|" + channel.comsecKey + "|" + channel.ingressAddress + "|" + channel.egressAddress;
    channel.id = Crypto::md5Hex(defining.data(), defining.size());
}

// Throws on a failure that concerns a whole document; channels added by then stay in
// configuration, which the caller discards.
void readDocuments(TrelliswareConfiguration& configuration, const char* radioConfiguration,
                   const char* voiceGatewayConfiguration)
{
    nlohmann::json radio;
    if (!ConfigurationObjects::parseLimitedJson(radioConfiguration, radio))
        throw ReadFailure();
    if (radio.is_array())
    {
        if (radio.empty())
            throw ReadFailure();
        // From an array just the first element is used. Moving it out and then over the array
        // avoids a deep copy of the document.
        nlohmann::json first = std::move(radio[0]);
        radio = std::move(first);
    }

    std::string codec;
    if (!readString(radio, "voice_codec", codec))
        throw ReadFailure();
    // The match is exact, case included. The encoder and framing defaults of a channel belong to
    // this one codec, so accepting another would need other values there.
    if (codec != kSupportedCodec)
    {
        CV_LOGE(kTag, "internalParse Unsupported voice codec");
        throw ReadFailure();
    }
    // Points into radio, which must not be reassigned or moved from until the channel loop is
    // done.
    const nlohmann::json* channels = findKey(radio, "voice_channels");
    if (channels == nullptr)
        throw ReadFailure();
    const size_t channelCount = elementCount(*channels);

    nlohmann::json gateway;
    if (!ConfigurationObjects::parseLimitedJson(voiceGatewayConfiguration, gateway))
        throw ReadFailure();
    const size_t gatewayCount = elementCount(gateway);

    if (channelCount == 0 || gatewayCount == 0)
    {
        CV_LOGE(kTag, "internalParse No channels or voice gateway elements found");
        throw ReadFailure();
    }

    // Unreadable channels are dropped without a gap: the records that remain
    // pair with the gateway elements by their new positions.
    if (channels->is_array())
    {
        for (size_t i = 0; i < channelCount; ++i)
        {
            std::unique_ptr<TrelliswareChannel> channel(new TrelliswareChannel());
            const nlohmann::json& element = (*channels)[i];
            if (readString(element, "name", channel->name) && readString(element, "comsec_key", channel->comsecKey))
                configuration.channels.push_back(std::move(channel));
        }
    }
    if (configuration.channels.empty())
    {
        CV_LOGE(kTag, "internalParse No channels found");
        throw ReadFailure();
    }

    // If the second of three radio channels was unreadable, the third is now record 1 and takes
    // gateway[1]. Surplus gateway elements are ignored. A record without one, or a gateway
    // document that is no array, leaves the endpoint defaults in place and validate rejects them.
    if (gateway.is_array())
        for (size_t i = 0; i < gatewayCount && i < channelCount && i < configuration.channels.size(); ++i)
            pairWithGateway(gateway[i], *configuration.channels[i]);

    for (const auto& channel : configuration.channels)
        validate(*channel);
}

void appendAssets(const TrelliswareConfiguration& configuration,
                  std::vector<ConfigurationObjects::TalkgroupAsset>& assets)
{
    ConfigurationObjects::TalkgroupAsset asset;
    for (const auto& channel : configuration.channels)
    {
        if (!channel->valid)
            continue;
        // One asset object serves all channels, so it is cleared to keep one channel's values out
        // of the next.
        asset.clear();
        asset.nodeId = channel->id;
        ConfigurationObjects::Group& group = asset.group;
        group.type = kDiscoveredGroupType;
        group.id = channel->id;
        group.name = channel->name;
        group.source = kSource;
        // The directions cross over: the group receives on the gateway's egress and transmits to
        // its ingress. For a valid channel both hold the same address and port.
        group.rx.address = channel->egressAddress;
        group.rx.port = channel->egressPort;
        group.tx.address = channel->ingressAddress;
        group.tx.port = channel->ingressPort;
        group.txAudio.encoder = channel->encoder;
        group.txAudio.framingMs = channel->framingMs;
        assets.push_back(asset);
    }
}

} // namespace

bool TrelliswareParser::parse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* radioConfiguration,
                              const char* voiceGatewayConfiguration)
{
    // Destroyed on every path, with the key material it holds.
    TrelliswareConfiguration configuration;
    // Catches ReadFailure and also whatever the JSON library or an allocation throws, so no
    // exception from the reading reaches the caller.
    try
    {
        readDocuments(configuration, radioConfiguration, voiceGatewayConfiguration);
    }
    catch (...)
    {
        CV_LOGE(kTag, "internalParse some kind of exception");
        assets.clear();
        return false;
    }
    try
    {
        appendAssets(configuration, assets);
    }
    catch (...)
    {
        // Entries appended before the failure go too, so the caller does not get a partial list.
        assets.clear();
        return false;
    }
    return true;
}
