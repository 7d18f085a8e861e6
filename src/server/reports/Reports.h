#pragma once

#include "server/Subsystem.h"

struct event;

// The periodic reports: status report, link graph, route map and the
// stream-statistics export, written on "cmdAndReporting".
//
// Owned by "cvMainQ" once the server runs; its export timer lives on an i/o
// loop, so stop runs before the loops' bases are freed.
class Reports : public Subsystem
{
  public:
    using Subsystem::Subsystem;

    // Frees the export timer.
    void stop() override;

    // The stream-statistics export timer, bound to an i/o loop; freed by stop.
    void adoptExportTimer(event* timer);

  private:
    event* _exportTimer = nullptr;
};
