#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/Subsystem.h"
#include "server/links/IConnection.h"
#include "server/quic/QuicListener.h"
#include "server/quic/QuicSession.h"
#include "shared/ReferenceCountedObject.h"

class IEventBaseSource;
class Links;
class ServerStatistics;
class ServerTls;
class TaskExecutor;

// The QUIC transport: its listener and the links it accepted, each with the
// connection that carries it. A new connection becomes a client link on
// "cvMainQ", through the same admission as TCP links.
//
// Started and stopped on the starting thread; _quicLinksLock guards the link
// list, which the listener's loop and "cvMainQ" change.
class QuicTransport : public Subsystem, private IQuicListenerOwner
{
  public:
    QuicTransport(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls,
                  IEventBaseSource& eventBases, Links& links, ServerStatistics& statistics, TaskExecutor& mainQueue);
    ~QuicTransport() override;

    // Nothing when QUIC is not enabled; any failure leaves QUIC off with its
    // line written.
    void start() override;
    // Frees the listener's event, shuts every accepted connection down and
    // closes the socket.
    void stop() override;
    // Gives back every QUIC link's reference.
    void release() override;

    // The bound UDP port; 0 while QUIC is off.
    int port() const { return _listener != nullptr ? _listener->port() : 0; }
    size_t linkCount();

  private:
    struct QuicLinkEntry
    {
        QuicSession* session;
        RefPtr<IConnection> link;
    };

    bool onQuicSessionAccepted(const RefPtr<QuicSession>& session) override;
    void onQuicSessionFinished(QuicSession& session) override;
    bool loadIdentity(QuicTlsSettings& tls, std::string& error);
    // On "cvMainQ".
    void admit(const RefPtr<QuicSession>& session);

    // Constant after construction.
    ServerTls& _tls;
    IEventBaseSource& _eventBases;
    Links& _links;
    ServerStatistics& _statistics;
    TaskExecutor& _mainQueue;

    // Written by start and stop only.
    std::unique_ptr<QuicTlsSettings> _tlsSettings;
    std::unique_ptr<QuicListener> _listener;
    event_base* _base = nullptr;

    // _quicLinksLock protects the following state.
    std::mutex _quicLinksLock;
    std::vector<QuicLinkEntry> _quicLinks;
};
