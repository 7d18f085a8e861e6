#pragma once

#include <string>
#include <vector>

#include "server/reflectors/Reflectors.h"
#include "server/streams/StreamRegistry.h"

// What the stream registry tells the subsystems around it, each hook handed
// to the one subsystem that acts on it. Runs on the registry's thread,
// "cvMainQ".
class StreamHooks : public IStreamRegistryHooks
{
  public:
    explicit StreamHooks(Reflectors& reflectors) : _reflectors(reflectors) {}

    void attachReflector(uint16_t token, StreamRoute& route, const std::string& rxAddress, int32_t rxPort,
                         const std::string& txAddress, int32_t txPort, bool fromConfiguration,
                         const std::string& interfaceName, const std::vector<std::string>& extraDestinations,
                         int32_t directionRestriction) override
    {
        _reflectors.attach(token, route, rxAddress, rxPort, txAddress, txPort, fromConfiguration, interfaceName,
                           extraDestinations, directionRestriction);
    }
    bool dropReflectorUse(const std::string& key) override { return _reflectors.dropUse(key); }

  private:
    // Constant after construction; the subsystem may be constructed after
    // this object, and is only called once the server runs.
    Reflectors& _reflectors;
};
