#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/Subsystem.h"
#include "server/links/IConnection.h"
#include "server/websocket/WebSocketFrames.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

struct lws;
struct lws_context;
struct lws_vhost;
class ServerTls;
class TaskExecutor;

// What the websocket transport needs of the server. Every method runs on
// "cvMainQ".
class IWebSocketHost
{
  public:
    virtual ~IWebSocketHost() = default;
    // A started link without transport of its own, entered in the link
    // table; null when admission refuses it.
    virtual RefPtr<IConnection> admitWebSocketLink() = 0;
    // An outbound link's websocket is up.
    virtual void onOutboundWebSocketEstablished(IConnection& link) = 0;
    // The far end, the transport or a refused frame ended the link; called
    // once per link.
    virtual void onWebSocketLinkDown(IConnection& link) = 0;
};

// The websocket transport: one libwebsockets context with the vhosts "tls"
// and "plain" that dial outbound websocket links, and the vhost "port" that
// listens on websocket.listenPort (with TLS or without). Every frame travels
// as one binary message whose bytes pass through the websocket byte
// transform. Outbound links speak websocket through the library; accepted
// connections are raw sockets to the library, and the transport answers
// their upgrade and decodes their frames itself: the library's server never
// refuses a client's unmasked frame.
//
// Threads: the library runs on the transport's own thread "lwsService" and
// only that thread calls it. The sessions and the link ids they carry belong
// to that thread. Other threads hand send, close and connect requests over
// through _requestLock's queue and wake the thread (lws_cancel_service); the
// thread reaches the server only through tasks on "cvMainQ" (admission waits
// for its task). start and stop run on the starting thread; stop must run
// while "cvMainQ" still runs.
class WebSockets : public Subsystem
{
  public:
    // The longest request head (request line, headers and the blank line) an
    // accepted connection may send: a longer one closes the connection. The
    // library's header space was as large.
    static constexpr size_t kMaxRequestHeadBytes = 4096;

    WebSockets(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls, TaskExecutor& mainQueue,
               IWebSocketHost& host);
    ~WebSockets() override;

    // Creates the context and starts "lwsService" when websocket.enabled;
    // failures leave websockets off with their line written.
    void start() override;
    // Stop flag, wake, join, then the context is destroyed (its last
    // callbacks post to "cvMainQ").
    void stop() override;
    bool isRunning() const { return _context != nullptr; }
    // Whether start left the websocket port listening.
    bool isListening() const { return _portVhost != nullptr; }
    // The address the listening vhost binds, as the TLS listener binds:
    // the first address of interfaceName in ipFamily; empty for every
    // address of the family (both families when ipFamily is neither 4 nor 6).
    std::string listenAddress() const;

    // Any thread. Queues a frame (header in network order) for the link's
    // session; a frame for a link without session is dropped.
    void send(uint64_t id, ReferencedBuffer* frame);
    // Any thread. Ends the link's websocket (or its pending connect).
    void close(uint64_t id);
    // Any thread. Lets a link that held frames back go on, and receives
    // for it again once it holds none.
    void resume(uint64_t id);
    // Any thread. Dials the link's remote host, port and websocket path over
    // the "tls" or "plain" vhost; false when that cannot be asked for.
    bool connect(IConnection* link, bool useTls);

    // The library's callback; finds its WebSockets through the context.
    static int callback(lws* wsi, int reason, void* user, void* in, size_t len);

    // The page a plain HTTP request would be answered with, written to a
    // temporary file ("cvws" and six characters) at start and removed at
    // stop; empty when there is none.
    const std::string& pageFile() const { return _pageFile; }
    // A protocol callback that answers an HTTP request with the page, found
    // through the context's WebSockets. Neither vhost installs it.
    static int pageCallback(lws* wsi, int reason, void* user, void* in, size_t len);

  private:
    struct Session
    {
        RefPtr<IConnection> link;
        std::deque<RefPtr<ReferencedBuffer>> queue;
        bool downReported = false;
        // Not 0 while "cvMainQ" decides on the link of an accepted
        // connection; what arrives meanwhile waits in received (as the far
        // end sent it).
        uint64_t admission = 0;
        std::vector<uint8_t> received;
        // Outbound: received of the far end's message in progress (all its
        // fragments).
        size_t messageBytes = 0;

        // Accepted connections (the library's raw role) only.
        bool accepted = false;
        // The request head until the upgrade is answered.
        bool upgraded = false;
        std::string head;
        // Masks required; far ends of this port may put frames in text
        // messages too; a stray continuation or a close without a code a
        // far end may send fails the connection.
        WebSocketFrames::Decoder rx{WebSocketFrames::Decoder::Options{true, true, true}};
        // A ping went out and its pong has not come.
        bool awaitingPong = false;
    };
    struct Request
    {
        enum Kind
        {
            sendFrame,
            closeLink,
            connectLink,
            resumeLink,
            // "cvMainQ" answered an admission (id): the link, or none.
            admitted,
        } kind;
        uint64_t id;
        RefPtr<ReferencedBuffer> frame;
        RefPtr<IConnection> link;
        bool useTls = false;
    };

    int handle(lws* wsi, int reason, void* user, void* in, size_t len);
    // False when the transport does not run.
    bool pushRequest(Request request);
    void drainRequests();
    // "lwsService": asks "cvMainQ" for the link of an accepted connection.
    bool requestAdmission(lws* wsi, Session& session);
    void takeAdmission(Request& request);
    // Hands the far end's bytes (transformed) to the session's link; false
    // when the link ends.
    bool feed(lws* wsi, Session& session, uint8_t* bytes, size_t length);
    // An accepted connection's bytes: its request head, then its frames;
    // false ends the connection.
    bool receiveAccepted(lws* wsi, Session& session, const uint8_t* bytes, size_t length);
    bool readRequestHead(lws* wsi, Session& session, const uint8_t* bytes, size_t length);
    // Writes the 101 answer to a valid upgrade request; false with the reason
    // in error otherwise.
    bool answerUpgrade(lws* wsi, const std::string& head, std::string& error);
    // Decodes an admitted link's frames into it; false when the link ends.
    bool decodeFrames(lws* wsi, Session& session, const uint8_t* bytes, size_t length);
    // The keep-alive of an accepted connection; false ends it.
    bool onKeepAliveTimer(lws* wsi, Session& session);
    void dial(const Request& request);
    // "lwsService": the TLS vhost whose client side presents the identity
    // of the link's own context (its peer entry's certificate, or the
    // server's), made the first time that identity dials.
    lws_vhost* clientVhostFor(IConnection& link);
    Session* sessionOf(lws* wsi, bool create);
    void applySocketOptions(lws* wsi);
    static constexpr size_t kKeyingMaterialBytes = 32;
    // Zero on a connection without TLS.
    void takeKeyingMaterial(lws* wsi, uint8_t (&material)[kKeyingMaterialBytes]);
    void reportDown(Session& session);
    void reportPendingDown(uint64_t id, const char* why);
    void eraseSession(lws* wsi);
    int writeQueued(lws* wsi, Session& session);
    int verifyClientCertificate(void* storeContext);
    void loadClientCaCertificates(void* sslContext);
    // Copies certificate, chain and key of from into the client context into.
    static bool presentIdentity(SSL_CTX* into, SSL_CTX* from);
    void loadServerChain(void* sslContext);
    void serviceLoop();
    void destroyContext();
    void writePageFile();
    void removePageFile();

    // Constant after construction.
    ServerTls& _tls;
    TaskExecutor& _mainQueue;
    IWebSocketHost& _host;

    // Written by start and stop only.
    lws_context* _context = nullptr;
    lws_vhost* _tlsVhost = nullptr;
    lws_vhost* _plainVhost = nullptr;
    lws_vhost* _portVhost = nullptr;
    std::string _certificate;
    std::string _caText;
    std::string _pageFile;
    std::thread _service;
    std::atomic<bool> _stopping{false};

    // _requestLock protects the following state.
    std::mutex _requestLock;
    std::deque<Request> _requests;
    bool _accepting = false;

    // "lwsService" only.
    std::unordered_map<lws*, Session> _sessions;
    std::unordered_map<uint64_t, lws*> _wsiById;
    std::unordered_map<uint64_t, RefPtr<IConnection>> _pendingOutbound;
    // Accepted connections waiting for their admission, by admission id.
    std::unordered_map<uint64_t, lws*> _admitting;
    uint64_t _lastAdmission = 0;
    std::vector<unsigned char> _writeScratch;
    // The client vhosts by the certificate (DER) they present; their names,
    // which the library keeps pointers to; the identity of the one being
    // made, for the library's callback that sets up its context.
    std::map<std::string, lws_vhost*> _clientVhosts;
    std::list<std::string> _clientVhostNames;
    SSL_CTX* _identityInCreation = nullptr;
};
