#pragma once

namespace ConfigurationObjects
{
class CorvaneServer;
}

// The server's links to other servers: one tracker per configured peer, the
// outbound links they dial, the hello exchange and the peering file.
//
// Owned by "cvMainQ" once the server runs; prepare runs on the starting
// thread before any link exists and release after "cvMainQ" has stopped.
class PeerLinks
{
  public:
    explicit PeerLinks(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    PeerLinks(const PeerLinks&) = delete;
    PeerLinks& operator=(const PeerLinks&) = delete;

    bool prepare() { return true; }
    void start() {}
    // On "cvMainQ": stops every outbound link.
    void stop() {}
    // After "cvMainQ" has stopped: deletes every tracker.
    void release() {}

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
};
