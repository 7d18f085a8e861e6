#pragma once

#include <atomic>

struct event;

namespace ConfigurationObjects
{
class CorvaneServer;
}

// Stream media over UDP: the server's UDP socket, its crypto and the choice
// between UDP and the link for each client.
//
// Owned by "cvMainQ" once the server runs; the streaming switch is atomic
// because the links' entry points read it on the i/o threads. stop runs
// before the i/o loops' bases are freed, release after the executors stop.
class UdpMedia
{
  public:
    explicit UdpMedia(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    UdpMedia(const UdpMedia&) = delete;
    UdpMedia& operator=(const UdpMedia&) = delete;

    bool prepare() { return true; }
    void start() {}
    // Frees the socket's event; runs while its i/o loop's base still exists.
    void stop();
    void release() {}

    // The read event of the socket, bound to an i/o loop; freed by stop.
    void adoptSocketEvent(event* socketEvent);

    // Any thread.
    bool isStreamingEnabled() const { return _streamingEnabled.load(); }

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
    std::atomic<bool> _streamingEnabled{false};
    event* _socketEvent = nullptr;
};
