#include "server/discovery/NetworkDiscovery.h"

#include <string>

#include "config/CorvaneServer.h"
#include "server/IEventBaseSource.h"
#include "shared/GlobalVars.h"

namespace
{

// For a server built without start-up's process record (as in tests). It
// lives to the end of the process: a datagram task still queued when the
// server goes may release the last reference to a manager after the server
// itself is gone, and that manager's stop takes this record's lock.
GlobalVars& standInGlobals()
{
    static GlobalVars globals;
    return globals;
}

} // namespace

void NetworkDiscovery::start()
{
    const ConfigurationObjects::DiscoveryConfiguration& discovery = _configuration.discovery;
    if (!discovery.ssdp.enabled && !discovery.sap.enabled && !discovery.cistech.enabled &&
        !discovery.trellisware.enabled)
        return;
    GlobalVars& globals = globalVars != nullptr ? *globalVars : standInGlobals();
    RefPtr<DiscoveryManager> manager = makeRef<DiscoveryManager>(globals);
    manager->setTaskExecutor(&_executor);
    manager->setToolName(std::string("Corvane ") + _versionText);
    manager->setPacketAllocator(&_packets);
    manager->setListener(&_listener);
    manager->setEventBase(_eventBases.getLeastLoadedEventBase());
    if (manager->configure(&discovery) && manager->start())
        _manager = std::move(manager);
}

void NetworkDiscovery::stop()
{
    if (_manager)
        _manager->stop();
    _manager = nullptr;
}

void NetworkDiscovery::tick()
{
    if (_manager)
        _manager->tick();
}
