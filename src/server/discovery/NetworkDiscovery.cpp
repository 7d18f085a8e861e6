#include "server/discovery/NetworkDiscovery.h"

#include <string>

#include "config/CorvaneServer.h"
#include "server/IEventBaseSource.h"
#include "shared/GlobalVars.h"

void NetworkDiscovery::start()
{
    const ConfigurationObjects::DiscoveryConfiguration& discovery = _configuration.discovery;
    if (!discovery.ssdp.enabled && !discovery.sap.enabled && !discovery.cistech.enabled &&
        !discovery.trellisware.enabled)
        return;
    GlobalVars* globals = globalVars;
    if (globals == nullptr)
    {
        if (!_ownGlobals)
            _ownGlobals.reset(new GlobalVars());
        globals = _ownGlobals.get();
    }
    RefPtr<DiscoveryManager> manager = makeRef<DiscoveryManager>(*globals);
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
