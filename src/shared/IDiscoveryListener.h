#pragma once

// Whoever is told what discovery finds on the local network. Every call
// carries zero-terminated texts and runs on the discovery manager's executor;
// the manager relies on nothing the listener does with them.
class IDiscoveryListener
{
  public:
    virtual ~IDiscoveryListener() = default;

    // The id of the asset's group and the asset's JSON text.
    virtual void onAssetDiscovered(const char* id, const char* assetJson) = 0;
    virtual void onAssetRediscovered(const char* id, const char* assetJson) = 0;
    virtual void onAssetUndiscovered(const char* id, const char* assetJson) = 0;
    // The group id and the group's JSON text.
    virtual void onGroupDiscovered(const char* id, const char* groupJson) = 0;
    virtual void onGroupRediscovered(const char* id, const char* groupJson) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* groupJson) = 0;
    // The documents a device interrogation fetched.
    virtual void onForwardPelorinQueryToActiveDiscoveryManager(const char* document) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioConfiguration,
                                                                   const char* voiceGatewayConfiguration) = 0;
};
