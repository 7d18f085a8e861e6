#pragma once

#include <cstdint>

#include "FakeConnectionOwner.h"
#include "config/CorvaneServer.h"
#include "server/IoEventLoops.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/links/Links.h"
#include "server/reports/ReportSchedule.h"
#include "server/streams/Streams.h"
#include "server/tls/ServerTls.h"
#include "shared/BufferPool.h"
#include "shared/ProcessMonitor.h"
#include "shared/TaskExecutor.h"

// The streams and links subsystems with everything a server gives them, and
// nothing running: the caller's thread plays "cvMainQ". The configuration is
// read through a reference, so a test may change it before prepare.
struct StreamsHarness
{
    ConfigurationObjects::CorvaneServer configuration;
    BufferPool bufferPool;
    LinkTable links;
    ServerStatistics statistics;
    ReportSchedule reports;
    ServerTls tls;
    IoEventLoops eventBases;
    Sys::ProcessMonitor processMonitor;
    TaskExecutor mainQueue;
    IStreamRegistryHooks hooks;
    // The owner the links report to.
    FakeConnectionOwner owner;
    Streams streams{configuration, links, statistics, reports, tls, bufferPool, hooks};
    Links clientLinks{configuration, links,          statistics, reports, tls,    eventBases,
                      bufferPool,    processMonitor, mainQueue,  owner,   streams};

    void add(IConnection* link) { links.insert(RefPtr<IConnection>(link)); }
    void forward(ForwardingSource source, uint64_t id, ReferencedBuffer* frame)
    {
        streams.forward(source, id, frame, false, false, 0);
    }
};
