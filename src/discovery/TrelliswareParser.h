#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/DiscoveredRecords.h"

// One voice channel of a TrellisWare radio system, paired with its voice
// gateway definition.
class TrelliswareChannel
{
  public:
    virtual ~TrelliswareChannel() = default;

    std::string id; // set when the channel is accepted
    std::string name;
    // The radio's key material: only an input of `id`. Never logged, never
    // copied into an asset; it goes with the record.
    std::string comsecKey;
    int32_t encoder = 12;   // the transmit encoder of "GSM-AMR 5.9"
    int32_t framingMs = 20; // its framing
    bool ingressEnabled = false;
    std::string ingressAddress;
    int32_t ingressPort = 0;
    bool egressEnabled = false;
    std::string egressAddress;
    int32_t egressPort = 0;
    bool valid = false;
};

// The channels of one parse call; lives only during the call.
class TrelliswareConfiguration
{
  public:
    virtual ~TrelliswareConfiguration() = default;

    std::vector<std::unique_ptr<TrelliswareChannel>> channels;
};

// Turns a TrellisWare radio's two configuration documents into talk-group
// assets, one per complete and consistent voice channel. No state: may run on
// any thread, as long as the caller does not share the output list.
class TrelliswareParser
{
  public:
    // `radioConfiguration` holds "voice_codec" (only "GSM-AMR 5.9") and
    // "voice_channels"; `voiceGatewayConfiguration` the ingress and egress of
    // each channel read, by position. True when both were understood, even if
    // no channel was valid (invalid channels are logged and skipped). False on
    // any reading failure ("internalParse some kind of exception", after the
    // specific line where there is one); the list is then emptied, earlier
    // contents included.
    static bool parse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* radioConfiguration,
                      const char* voiceGatewayConfiguration);
};
