#pragma once

struct event;

namespace ConfigurationObjects
{
class CorvaneServer;
}

// The periodic reports: status report, link graph, route map and the
// stream-statistics export, written on "cmdAndReporting".
//
// Owned by "cvMainQ" once the server runs; its export timer lives on an i/o
// loop, so stop runs before the loops' bases are freed.
class Reports
{
  public:
    explicit Reports(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    bool prepare() { return true; }
    void start() {}
    // Frees the export timer; runs while its i/o loop's base still exists.
    void stop();
    void release() {}

    // The stream-statistics export timer, bound to an i/o loop; freed by stop.
    void adoptExportTimer(event* timer);

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
    event* _exportTimer = nullptr;
};
