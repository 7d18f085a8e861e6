#pragma once

// Whoever counts the health checks an external responder accepts. Called on
// the responder's acceptor thread, so the implementation must be thread-safe.
class IExternalHealthCheckNotifications
{
  public:
    virtual ~IExternalHealthCheckNotifications() = default;

    // Once per accepted health-check connection.
    virtual void onHealthCheckAccepted() = 0;
};
