#pragma once

#include <cstdint>

#include "server/Corvane.h"

// Runs the server's stream tasks directly on the test's thread, on a server
// that was never started (nothing else touches its relay state then).
class CorvaneStreamsTestAccess
{
  public:
    static ConfigurationObjects::CorvaneServer& configuration(Corvane& server) { return server._configuration; }
    static bool prepareGroupRestrictions(Corvane& server) { return server.prepareGroupRestrictions(); }
    static void addLink(Corvane& server, IConnection* link)
    {
        server._linkTable[link->getId()] = RefPtr<IConnection>(link);
    }
    static void registerStream(Corvane& server, uint64_t id, uint32_t requestValue,
                               const RegisterStreamRequest& request)
    {
        server.registerStream(id, requestValue, request);
    }
    static void unregisterStream(Corvane& server, uint64_t id, uint32_t requestValue, uint16_t token)
    {
        server.unregisterStream(id, requestValue, token);
    }
    static void fanOut(Corvane& server, ForwardingSource source, uint64_t id, ReferencedBuffer* frame)
    {
        server.fanOutStreamMessage(source, id, frame, false, false, 0);
    }
    // The closing task: streams first, then the link table.
    static void connectionClosed(Corvane& server, uint64_t id)
    {
        server.handleConnectionClosed(id);
        server.dropClosedLink(id);
    }
    static void cleanupStreams(Corvane& server) { server.cleanupStreams(); }
    static StreamRegistry& registry(Corvane& server) { return server._streamRegistry; }
};
