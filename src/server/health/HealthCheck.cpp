/*
 * Ties the responder's life to the server's start and stop: a configured port creates one, and
 * stop destroys it.
 */
#include "server/health/HealthCheck.h"

#include "config/CorvaneServer.h"
#include "server/health/ExternalHealthCheckResponder.h"
#include "shared/ILogger.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

HealthCheck::HealthCheck(const ConfigurationObjects::CorvaneServer& configuration,
                         IExternalHealthCheckNotifications& notifications)
    : Subsystem(configuration), _notifications(notifications)
{
}

// Defined here, where ExternalHealthCheckResponder is complete, as unique_ptr needs that to delete
// it.
HealthCheck::~HealthCheck() = default;

void HealthCheck::start()
{
    const auto& settings = _configuration.externalHealthCheckResponder;
    // Port 0 turns the feature off; a second start keeps the existing responder.
    if (settings.listenPort == 0 || _responder != nullptr)
        return;
    _responder =
        std::make_unique<ExternalHealthCheckResponder>(settings.listenPort, settings.immediateClose, &_notifications);
    if (!_responder->start())
    {
        CV_LOGE(kTag, "failed to start the external health check responder on port %d", settings.listenPort);
        _responder.reset();
    }
}

void HealthCheck::stop()
{
    if (_responder == nullptr)
        return;
    _responder->stop();
    // Back to null, so a later start can create a new one.
    _responder.reset();
}
