#pragma once

namespace ConfigurationObjects
{
class CorvaneServer;
}

// Multicast reflectors: the UDP sockets that carry a stream to and from a
// multicast group, the static ones of the configuration among them.
//
// Owned by "cvMainQ" once the server runs; start runs on the starting
// thread after the i/o loops exist.
class Reflectors
{
  public:
    explicit Reflectors(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    Reflectors(const Reflectors&) = delete;
    Reflectors& operator=(const Reflectors&) = delete;

    bool prepare() { return true; }
    void start() {}
    void stop() {}
    void release() {}

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
};
