#pragma once

namespace ConfigurationObjects
{
class CorvaneServer;
}

// The websocket transport: its listener and client contexts and one session
// per websocket link.
//
// Started and stopped on the starting thread; its sessions are owned by
// "cvMainQ" once the server runs.
class WebSockets
{
  public:
    explicit WebSockets(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    WebSockets(const WebSockets&) = delete;
    WebSockets& operator=(const WebSockets&) = delete;

    bool prepare() { return true; }
    void start() {}
    void stop() {}
    void release() {}

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
};
