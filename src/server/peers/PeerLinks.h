#pragma once

#include "server/Subsystem.h"

// The server's links to other servers: one tracker per configured peer, the
// outbound links they dial, the hello exchange and the peering file.
//
// Owned by "cvMainQ" once the server runs; prepare runs on the starting
// thread before any link exists and release after "cvMainQ" has stopped.
class PeerLinks : public Subsystem
{
  public:
    using Subsystem::Subsystem;
};
