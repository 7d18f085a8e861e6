#pragma once

#include "discovery/DiscoveryManager.h"
#include "server/Subsystem.h"
#include "shared/IPooledPacket.h"
#include "shared/ReferenceCountedObject.h"

class IDiscoveryListener;
class IEventBaseSource;
class TaskExecutor;

// Hears assets and groups announced on the network (SSDP, SAP, Cistech gv1)
// when at least one discovery method is enabled: start creates, configures
// and starts the manager, housekeeping ticks it, stop stops and drops it.
//
// start runs on the starting thread once "cvMainQ" and the i/o loops run;
// tick and stop run on "cvMainQ" (stop through a submit-and-wait), so a tick
// never meets a manager that is being dropped.
class NetworkDiscovery : public Subsystem
{
  public:
    NetworkDiscovery(const ConfigurationObjects::CorvaneServer& configuration, const char* versionText,
                     IDiscoveryListener& listener, IPooledPacket::IAllocator& packets, IEventBaseSource& eventBases,
                     TaskExecutor& executor)
        : Subsystem(configuration), _versionText(versionText), _listener(listener), _packets(packets),
          _eventBases(eventBases), _executor(executor)
    {
    }

    // Nothing when no method is enabled. A manager that is refused or does
    // not start has said why; the server goes on without it.
    void start() override;
    void stop() override;
    // Once a second, on "cvMainQ".
    void tick();

  private:
    // Constant after construction.
    const char* const _versionText;
    IDiscoveryListener& _listener;
    IPooledPacket::IAllocator& _packets;
    IEventBaseSource& _eventBases;
    TaskExecutor& _executor;

    RefPtr<DiscoveryManager> _manager;
};
