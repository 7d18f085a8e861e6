#pragma once

#include "server/Subsystem.h"

// The websocket transport: its listener and client contexts and one session
// per websocket link.
//
// Started and stopped on the starting thread; its sessions are owned by
// "cvMainQ" once the server runs.
class WebSockets : public Subsystem
{
  public:
    using Subsystem::Subsystem;
};
