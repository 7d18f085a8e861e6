#pragma once

#include <cstddef>
#include <cstdint>

#include "server/Subsystem.h"
#include "server/links/AcceptPause.h"
#include "server/links/IConnection.h"
#include "server/links/LinksSettingUp.h"
#include "shared/LogBudget.h"
#include "shared/ReferenceCountedObject.h"

class BufferPool;
class Connection;
class IEventBaseSource;
class LinkTable;
class ReportSchedule;
class ServerStatistics;
class ServerTls;
class TaskExecutor;

namespace Sys
{
class ProcessMonitor;
}

// Told when a link leaves the link table, before it is stopped.
class ILinkClosedListener
{
  public:
    virtual ~ILinkClosedListener() = default;
    // On "cvMainQ"; the link is still whole.
    virtual void onLinkClosing(IConnection& link) = 0;
};

// The client links of the server: who is admitted, the links they become,
// the requests answered on the link itself, and their removal when they
// close or the server stops.
//
// The link table it fills is owned by "cvMainQ", and so is everything done
// here except canAcceptIncomingConnection, which any thread may call.
class Links : public Subsystem
{
  public:
    // owner becomes the owner of every admitted link.
    Links(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links, ServerStatistics& statistics,
          ReportSchedule& reports, ServerTls& tls, IEventBaseSource& eventBases, BufferPool& bufferPool,
          const Sys::ProcessMonitor& processMonitor, TaskExecutor& mainQueue, IConnectionOwner& owner,
          ILinkClosedListener& closedListener);

    // Lets links be admitted again after a stop.
    bool prepare() override;
    // On "cvMainQ": stops and drops every link of the table; until the next
    // prepare, every link offered is refused.
    void stop() override;

    // Any thread. linksNotCounted: links already in the table that the
    // decision is about (a link deciding whether it may stay).
    bool canAcceptIncomingConnection(uint64_t linksNotCounted = 0);
    // On "cvMainQ". A socket of -1 makes a link without transport of its own
    // (a websocket link); an admitted socket belongs to the link, a refused
    // one is closed. Null when refused. When the table is full, the oldest
    // TLS link that has not yet delivered its first frame is closed to make
    // room: links still in their handshake never keep a client out.
    RefPtr<IConnection> acceptConnection(int socket, size_t challengeLength, const uint8_t* challenge);
    // On "cvMainQ": takes a closed link out of the table and stops it.
    void dropClosedLink(uint64_t id);
    // On "cvMainQ": answers a round trip on the link it came from, with the
    // client's time and the server's receive and send times.
    void answerRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs);

    // The listener's accept and error handling.
    AcceptPause& acceptPause() { return _acceptPause; }

  private:
    AcceptPause _acceptPause;
    // Constant after construction.
    LinkTable& _links;
    ServerStatistics& _statistics;
    ReportSchedule& _reports;
    ServerTls& _tls;
    IEventBaseSource& _eventBases;
    BufferPool& _bufferPool;
    const Sys::ProcessMonitor& _processMonitor;
    TaskExecutor& _mainQueue;
    IConnectionOwner& _owner;
    ILinkClosedListener& _closedListener;
    // Written by stop on "cvMainQ" and by prepare before "cvMainQ" runs
    // again; read on "cvMainQ". An accept queued before the listener closed
    // may reach "cvMainQ" after stop: its link would stay in the table, on a
    // loop that no longer runs, through the next start.
    bool _stopped = false;
    // Owned by "cvMainQ".
    LinksSettingUp _settingUp;
    LogBudget _displacements{"Corvane", "lines about links closed to make room"};
};
