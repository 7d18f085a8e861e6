#pragma once

#include <memory>

#include "server/Subsystem.h"

class ExternalHealthCheckResponder;
class IExternalHealthCheckNotifications;

// The external health-check responder: a TCP port that accepts and closes
// connections so that a load balancer sees the server alive.
//
// Started and stopped on the starting thread; its own threads accept and
// read, and only count through the notification target.
class HealthCheck : public Subsystem
{
  public:
    HealthCheck(const ConfigurationObjects::CorvaneServer& configuration,
                IExternalHealthCheckNotifications& notifications);
    ~HealthCheck() override;

    // Creates and starts the responder when a port is configured; a responder
    // that does not start is logged and dropped, and the server goes on.
    void start() override;
    void stop() override;

    // The running responder; null when no port is configured, after a failed
    // start and after stop.
    const ExternalHealthCheckResponder* responder() const { return _responder.get(); }

  private:
    // Constant after construction.
    IExternalHealthCheckNotifications& _notifications;

    // Set by start, cleared by stop, both on the starting thread.
    std::unique_ptr<ExternalHealthCheckResponder> _responder;
};
