#pragma once

#include <mutex>
#include <vector>

#include "server/links/IConnection.h"
#include "shared/ReferenceCountedObject.h"

namespace ConfigurationObjects
{
class CorvaneServer;
}

// The QUIC transport: its listener and the links it accepted, which it keeps
// apart from the link table until they are admitted.
//
// Started and stopped on the starting thread; _quicLinksLock guards the link
// list, which the i/o threads change.
class QuicTransport
{
  public:
    explicit QuicTransport(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    QuicTransport(const QuicTransport&) = delete;
    QuicTransport& operator=(const QuicTransport&) = delete;

    bool prepare() { return true; }
    void start() {}
    void stop() {}
    // Gives back every QUIC link's reference.
    void release();

    // Any thread.
    void addQuicConnection(IConnection* link);
    void removeQuicConnection(IConnection* link);

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;

    // _quicLinksLock protects the following state.
    std::mutex _quicLinksLock;
    std::vector<RefPtr<IConnection>> _quicLinks;
};
