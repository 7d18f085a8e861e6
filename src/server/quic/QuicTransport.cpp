/*
 * Runs the server's QUIC endpoint and turns accepted sessions into ordinary client links. start()
 * loads the certificate, picks a bind address and an event loop, and brings up the listener, which
 * calls back into this object. An accepted session passes a limit check on the listener's loop;
 * admit() then runs on the main queue, creates the link, records it beside its session and
 * attaches the two. When a session finishes, its entry is found by session pointer and dropped.
 * stop() has to come before release(), which frees the TLS settings the listener was built from.
 */
#include "server/quic/QuicTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "config/CorvaneServer.h"
#include "config/TransportSettings.h"
#include "server/CorvanePosting.h"
#include "server/IEventBaseSource.h"
#include "server/ServerStatistics.h"
#include "server/links/Connection.h"
#include "server/links/Links.h"
#include "server/quic/QuicPeerClients.h"
#include "server/tls/ServerTls.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "shared/UtilsNet.h"

namespace
{
const char* const kTag = "Corvane";
} // namespace

QuicTransport::QuicTransport(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls,
                             IEventBaseSource& eventBases, Links& links, ServerStatistics& statistics,
                             TaskExecutor& mainQueue)
    : Subsystem(configuration), _tls(tls), _eventBases(eventBases), _links(links), _statistics(statistics),
      _mainQueue(mainQueue)
{
}

QuicTransport::~QuicTransport()
{
    // Both calls may repeat what the owner already did: stop() returns at once without a listener,
    // and release() then swaps out an empty list.
    stop();
    release();
}

bool QuicTransport::loadIdentity(QuicTlsSettings& tls, std::string& error)
{
    // The identity is read the way the TLS contexts read it (references,
    // encrypted keys), then handed to GnuTLS as plain PEM.
    return loadQuicIdentity(tls, _configuration.certificate.certificate, _configuration.certificate.key, error);
}

void QuicTransport::start()
{
    const ConfigurationObjects::CorvaneQuicSettings& quic = _configuration.quic;
    if (!quic.enabled || quic.listenPort <= 0 || _listener != nullptr)
        return;
    // The QUIC stack's TLS is GnuTLS, which the process's FIPS provider does
    // not cover.
    if (Crypto::isFipsEnabled())
    {
        CV_LOGW(kTag, "QUIC listener not started: QUIC is not available in FIPS mode");
        return;
    }
    // Kept in a local until a loop is found, so the early returns below leave _tlsSettings as it
    // was.
    std::unique_ptr<QuicTlsSettings> tls(new QuicTlsSettings());
    std::string error;
    if (!loadIdentity(*tls, error))
    {
        CV_LOGE(kTag, "QUIC certificate load failed: %s", error.c_str());
        return;
    }
    if (_configuration.tls.verifyPeers)
    {
        tls->setRequireFarEndCertificate(true);
        // The stored check refers to the ServerTls object itself, not to this transport, so that
        // object has to outlive the settings.
        ServerTls& serverTls = _tls;
        QuicCertificateCheck check = [&serverTls](const std::vector<std::vector<uint8_t>>& chain)
        { return serverTls.verifyDerCertificates(chain); };
        tls->setCertificateCheck(check);
    }

    sockaddr_storage address = {};
    socklen_t addressLength = 0;
    if (_configuration.ipFamily == 6)
    {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(quic.listenPort));
        in6->sin6_addr = in6addr_any;
        addressLength = sizeof(*in6);
    }
    else
    {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(quic.listenPort));
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        std::string text;
        // Without an interface name, or when the lookup finds no IPv4 address for it, sin_addr
        // keeps INADDR_ANY.
        if (!_configuration.interfaceName.empty() &&
            getFirstIpForNicByName(_configuration.interfaceName.c_str(), AF_INET, text))
            inet_pton(AF_INET, text.c_str(), &in->sin_addr);
        addressLength = sizeof(*in);
    }

    // Kept in a member because admit() later attaches each link to the same loop the listener runs
    // on.
    _base = _eventBases.getLeastLoadedEventBase();
    if (_base == nullptr)
    {
        CV_LOGE(kTag, "event_new() for QUIC listener failed");
        return;
    }
    _tlsSettings = std::move(tls);
    _listener.reset(new QuicListener(*_tlsSettings, *this));
    if (!_listener->start(_base, reinterpret_cast<sockaddr*>(&address), addressLength, _configuration.tcpTxOptions.ttl))
    {
        // The listener goes first, so its settings still exist while it is destroyed. With
        // _listener null again, port() reports 0 and a later start() can try once more.
        _listener.reset();
        _tlsSettings.reset();
        return;
    }
    CV_LOGI(kTag, "QUIC listener started on UDP port %d", _listener->port());
}

void QuicTransport::stop()
{
    if (_listener == nullptr)
        return;
    _listener->stop();
    _listener.reset();
}

void QuicTransport::release()
{
    std::vector<QuicLinkEntry> links;
    {
        std::lock_guard<std::mutex> guard(_quicLinksLock);
        links.swap(_quicLinks);
    }
    // The references go here, outside the lock: the last release may run a
    // link's destructor, which stops it.
    links.clear();
    _tlsSettings.reset();
}

// Counts admitted links; a session still waiting in the queue for admit() is not included.
size_t QuicTransport::linkCount()
{
    std::lock_guard<std::mutex> guard(_quicLinksLock);
    return _quicLinks.size();
}

// True means that admission was queued, not that a link exists: admit() can still turn the session
// down.
bool QuicTransport::onQuicSessionAccepted(const RefPtr<QuicSession>& session)
{
    // Checked here too, on the listener's loop: a burst of new connections
    // past the limits costs no task and no handshake.
    if (!_links.canAcceptIncomingConnection())
    {
        CV_LOGW(kTag, "QUIC client connection denied due to limits");
        // The counters belong to "cvMainQ".
        _mainQueue.submit(
            "processIncomingQuicConnection", [this]() { _statistics.countDenied(); }, 0, 0, kSlotConnections);
        return false;
    }
    // The lambda copies this reference, which keeps the session alive until the task has run.
    RefPtr<QuicSession> accepted = session;
    if (_mainQueue.submit(
            "processIncomingQuicConnection",
            [this, accepted]()
            {
                _mainQueue.incrementFunctionCount(kFunctionLinksStreamsPeers);
                admit(accepted);
            },
            0, 0, kSlotConnections))
        return true;
    CV_LOGF(kTag, "TaskExecutor enqueue failure for processIncomingQuicConnection()");
    return false;
}

void QuicTransport::admit(const RefPtr<QuicSession>& session)
{
    // The session may have ended while the task waited. If its finish callback has already run, an
    // entry added now would stay until release().
    if (session->isFinished())
        return;
    // The same admission, counts and table entry as a TCP client.
    RefPtr<IConnection> link = _links.acceptConnection(-1, 0, nullptr);
    Connection* connection = dynamic_cast<Connection*>(link.get());
    // A null link also casts to null, so this covers both no link at all and a link that is not a
    // Connection.
    if (connection == nullptr)
    {
        session->close();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_quicLinksLock);
        // Recorded before the attach, so a finish callback that comes during or after it finds the
        // entry.
        _quicLinks.push_back(QuicLinkEntry{session.get(), link});
    }
    connection->attachQuicConnection(session.get(), _base);
    CV_LOGD(kTag, "accepted QUIC connection id=%lu", static_cast<unsigned long>(link->getId()));
}

// The session's address serves only as a key. A session without an entry, such as one admit()
// turned down or one release() already swapped out, changes nothing.
void QuicTransport::onQuicSessionFinished(QuicSession& session)
{
    RefPtr<IConnection> removed;
    {
        std::lock_guard<std::mutex> guard(_quicLinksLock);
        for (auto it = _quicLinks.begin(); it != _quicLinks.end(); ++it)
        {
            if (it->session == &session)
            {
                // Taken out before the erase, so that erasing the entry cannot drop the last
                // reference under the lock.
                removed = std::move(it->link);
                _quicLinks.erase(it);
                break;
            }
        }
    }
    // The list's reference goes here, outside the lock: the last release
    // may run the link's destructor, which stops it.
}
