#pragma once

#include <string>
#include <vector>

#include "server/peers/PeerLinks.h"
#include "server/reflectors/Reflectors.h"
#include "server/streams/StreamRegistry.h"

// What the stream registry tells the subsystems around it, each hook handed
// to the one subsystem that acts on it. Runs on the registry's thread,
// "cvMainQ".
class StreamHooks : public IStreamRegistryHooks
{
  public:
    // Without peers (a server part tested alone) the peer hooks do nothing.
    explicit StreamHooks(Reflectors& reflectors, PeerLinks* peers = nullptr) : _reflectors(reflectors), _peers(peers) {}

    void attachReflector(uint16_t token, StreamRoute& route, const std::string& rxAddress, int32_t rxPort,
                         const std::string& txAddress, int32_t txPort, bool fromConfiguration,
                         const std::string& interfaceName, const std::vector<std::string>& extraDestinations,
                         int32_t directionRestriction) override
    {
        _reflectors.attach(token, route, rxAddress, rxPort, txAddress, txPort, fromConfiguration, interfaceName,
                           extraDestinations, directionRestriction);
    }
    bool dropReflectorUse(const std::string& key) override { return _reflectors.dropUse(key); }
    void removeDuplicatePeerRoutingEntries(const std::string& id, IConnection* kept) override
    {
        if (_peers != nullptr)
            _peers->removeDuplicatePeerRoutingEntries(id, kept);
    }
    void sendPeerUnsubscriptions(int scope, const std::string& key, uint16_t token, uint64_t removedId) override
    {
        if (_peers != nullptr)
            _peers->sendPeerUnsubscriptions(scope, key, token, removedId);
    }
    void announceStreamToPeers(const std::string& key, uint16_t token, IConnection* excluded) override
    {
        if (_peers != nullptr)
            _peers->sendStreamTokenSubscriptionToPeers(key, token, excluded, 1);
    }

  private:
    // Constant after construction; the subsystems may be constructed after
    // this object, and are only called once the server runs.
    Reflectors& _reflectors;
    PeerLinks* const _peers;
};
