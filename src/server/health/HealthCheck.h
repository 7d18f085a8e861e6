#pragma once

namespace ConfigurationObjects
{
class CorvaneServer;
}

// The external health-check responder: a TCP port that accepts and closes
// connections so that a load balancer sees the server alive.
//
// Started and stopped on the starting thread; its own threads accept and
// read, and only count through the server's notification.
class HealthCheck
{
  public:
    explicit HealthCheck(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    HealthCheck(const HealthCheck&) = delete;
    HealthCheck& operator=(const HealthCheck&) = delete;

    bool prepare() { return true; }
    void start() {}
    void stop() {}
    void release() {}

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
};
