#pragma once

#include <mutex>
#include <vector>

#include "server/Subsystem.h"
#include "server/links/IConnection.h"
#include "shared/ReferenceCountedObject.h"

// The QUIC transport: its listener and the links it accepted, which it keeps
// apart from the link table until they are admitted.
//
// Started and stopped on the starting thread; _quicLinksLock guards the link
// list, which the i/o threads change.
class QuicTransport : public Subsystem
{
  public:
    using Subsystem::Subsystem;

    // Gives back every QUIC link's reference.
    void release() override;

    // Any thread.
    void addQuicConnection(IConnection* link);
    void removeQuicConnection(IConnection* link);

  private:
    // _quicLinksLock protects the following state.
    std::mutex _quicLinksLock;
    std::vector<RefPtr<IConnection>> _quicLinks;
};
