#pragma once

#include "discovery/MdnsManager.h"
#include "server/Subsystem.h"
#include "shared/IPooledPacket.h"
#include "shared/ReferenceCountedObject.h"

class IEventBaseSource;
class ServerTls;

// Makes the server findable on its link over multicast DNS when "advertising"
// is enabled: start creates, fills and starts the advertiser, housekeeping
// ticks it, stop stops and drops it.
//
// start runs on the starting thread before the main timer; tick and stop run
// on "cvMainQ" (stop through a submit-and-wait), so a tick never meets an
// advertiser that is being dropped.
class MdnsAdvertising : public Subsystem
{
  public:
    MdnsAdvertising(const ConfigurationObjects::CorvaneServer& configuration, const char* versionText,
                    IPooledPacket::IAllocator& packets, IEventBaseSource& eventBases, const ServerTls& tls)
        : Subsystem(configuration), _versionText(versionText), _packets(packets), _eventBases(eventBases), _tls(tls)
    {
    }

    // Nothing when advertising is disabled. An advertiser that does not start
    // has said why; the server goes on without it.
    void start() override;
    void stop() override;
    // Once a second, on "cvMainQ".
    void tick();

  private:
    // Constant after construction.
    const char* const _versionText;
    IPooledPacket::IAllocator& _packets;
    IEventBaseSource& _eventBases;
    const ServerTls& _tls;

    RefPtr<MdnsManager> _manager;
};
