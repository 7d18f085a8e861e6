#pragma once

#include "server/Subsystem.h"

// Multicast reflectors: the UDP sockets that carry a stream to and from a
// multicast group, the static ones of the configuration among them.
//
// Owned by "cvMainQ" once the server runs; start runs on the starting
// thread after the i/o loops exist.
class Reflectors : public Subsystem
{
  public:
    using Subsystem::Subsystem;
};
