#pragma once

#include "server/Subsystem.h"

// The external health-check responder: a TCP port that accepts and closes
// connections so that a load balancer sees the server alive.
//
// Started and stopped on the starting thread; its own threads accept and
// read, and only count through the server's notification.
class HealthCheck : public Subsystem
{
  public:
    using Subsystem::Subsystem;
};
