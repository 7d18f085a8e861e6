#pragma once

#include <cstdint>
#include <string>

#include "server/Subsystem.h"
#include "server/links/IConnectionOwner.h"
#include "server/links/Links.h"
#include "server/streams/DomainTable.h"
#include "server/streams/GroupRestrictions.h"
#include "server/streams/StreamFanOut.h"
#include "server/streams/StreamRegistry.h"

class BufferPool;
class LinkTable;
class ReferencedBuffer;
class ReportSchedule;
class ServerStatistics;
class ServerTls;

// The streams of the server: who joins and leaves them under which policy,
// the registry of keys, tokens and routes, and the fan-out of their messages.
//
// Owned by "cvMainQ": registry, routes and the fan-out are touched only by
// tasks running there. The domain table guards itself (the link handlers
// read it on the i/o threads); the group restrictions are written by prepare
// and read-only afterwards.
class Streams : public Subsystem, public ILinkClosedListener
{
  public:
    Streams(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links, ServerStatistics& statistics,
            ReportSchedule& reports, ServerTls& tls, BufferPool& bufferPool, IStreamRegistryHooks& hooks);
    // On the starting thread, before any link exists: domain tables, a
    // random start of the token sequence, the group restriction policy.
    // False, with the fatal line written, when start must fail.
    bool prepare() override;
    // On "cvMainQ": drops every route and the references they hold.
    void stop() override;

    // On "cvMainQ", each for the link with this id; a link no longer in the
    // table is ignored.
    void registerStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request);
    void unregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken);
    void forward(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer, bool fromMeshLeaf,
                 DomainId farEndDomain)
    {
        _fanOut.forward(source, id, frame, fromPeer, fromMeshLeaf, farEndDomain);
    }
    // A closing link leaves every stream it joined.
    void onLinkClosing(IConnection& link) override;

    // Any thread.
    DomainTable& domains() { return _domains; }
    // On "cvMainQ".
    StreamRegistry& registry() { return _registry; }
    // Read-only after prepare.
    const GroupRestrictions& groupRestrictions() const { return _groupRestrictions; }

  private:
    // Null when the far end meets the extended restrictions of key, else the refusal text.
    const char* checkFarEndRestrictions(IConnection* link, const std::string& key);

    // Constant after construction.
    LinkTable& _links;
    ServerStatistics& _statistics;
    ServerTls& _tls;
    BufferPool& _bufferPool;

    // Written by prepare, read-only afterwards.
    GroupRestrictions _groupRestrictions;
    // Guards itself.
    DomainTable _domains;
    // Owned by "cvMainQ".
    StreamRegistry _registry;
    StreamFanOut _fanOut;
};
