#pragma once

#include <atomic>

#include "server/Subsystem.h"

struct event;

// Stream media over UDP: the server's UDP socket, its crypto and the choice
// between UDP and the link for each client.
//
// Owned by "cvMainQ" once the server runs; the streaming switch is atomic
// because the links' entry points read it on the i/o threads. stop runs
// before the i/o loops' bases are freed, release after the executors stop.
class UdpMedia : public Subsystem
{
  public:
    using Subsystem::Subsystem;

    // Frees the socket's event.
    void stop() override;

    // The read event of the socket, bound to an i/o loop; freed by stop.
    void adoptSocketEvent(event* socketEvent);

    // Any thread.
    bool isStreamingEnabled() const { return _streamingEnabled.load(); }

  private:
    std::atomic<bool> _streamingEnabled{false};
    event* _socketEvent = nullptr;
};
