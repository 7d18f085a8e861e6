// Entry points of the subsystems that start and stop with the server. Each
// body stays empty until its subsystem is built; none of them may claim in a
// log line that its subsystem runs.

#include <unistd.h>

#include "server/Corvane.h"

void Corvane::prepareUdpMediaSettings()
{
    // UDP media settings and the per-run streaming key.
}

void Corvane::reconcileConfiguredPeerTrackers()
{
    // One tracker per configured peer, dialled later by housekeeping.
}

void Corvane::openUdpMediaSocket()
{
    // UDP media socket on an i/o base; must keep _udpSocket at -1 when none.
}

void Corvane::initializeWebsockets()
{
    // Websocket listener and client contexts.
}

void Corvane::startQuicListener()
{
    // QUIC listener; its event goes into _quicListenerEvent.
}

void Corvane::startHealthCheckResponder()
{
    // External health-check responder on its own port.
}

void Corvane::configureAndStartDiscoveryManager()
{
    // Discovery manager on "cvMainQ" with an i/o base for its sockets.
}

void Corvane::createAndStartMdnsManager()
{
    // mDNS advertiser with an i/o base for its socket.
}

void Corvane::startPeeringWatcher(const std::string&, int)
{
    // Content watcher on the peering file or command, into _peeringWatcher.
}

void Corvane::startStaticReflectors()
{
    // One reflector per staticReflectors entry that isMulticastAllowed passes.
}

void Corvane::startStreamStatsExportTimer()
{
    // Timer event on an i/o base, into _streamStatsExportTimerEvent.
}

void Corvane::onConfigurationCheckSignal()
{
    // Re-reads the peering configuration at once while running.
}

void Corvane::releaseDiscoveryManagers()
{
    // Runs on "cvMainQ": stops and releases the discovery and mDNS managers.
}

void Corvane::stopHealthCheckResponder() {}

void Corvane::stopPeerOutboundLinks()
{
    // Runs on "cvMainQ": stops the outbound link of every peer tracker.
}

void Corvane::shutdownWebsockets() {}

void Corvane::stopQuicListener()
{
    // Releases quicLinks, frees the listener, its socket and context.
}

void Corvane::deletePeerConnectionTrackers()
{
    // After "cvMainQ" has stopped: deletes every peer tracker.
}
