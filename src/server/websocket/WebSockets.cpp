#include "server/websocket/WebSockets.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "config/CorvaneServer.h"
#include "server/ServerThreadSignals.h"
#include "server/tls/ServerTls.h"
#include "server/websocket/WebSocketFrames.h"
#include "shared/Certificates.h"
#include "shared/ILogger.h"
#include "shared/LogBudget.h"
#include "shared/TaskExecutor.h"
#include "shared/TlsContexts.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

// True when another socket holds the TCP port, as the library would find when
// it binds (any address, both families where it can). Checked first, so that
// a port in use is one line, not the library's and the context's failures.
bool isTcpPortInUse(int port)
{
    for (const int family : {AF_INET6, AF_INET})
    {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_storage address = {};
        socklen_t length = 0;
        if (family == AF_INET6)
        {
            const int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
            sockaddr_in6* six = reinterpret_cast<sockaddr_in6*>(&address);
            six->sin6_family = AF_INET6;
            six->sin6_port = htons(static_cast<uint16_t>(port));
            six->sin6_addr = in6addr_any;
            length = sizeof(sockaddr_in6);
        }
        else
        {
            sockaddr_in* four = reinterpret_cast<sockaddr_in*>(&address);
            four->sin_family = AF_INET;
            four->sin_port = htons(static_cast<uint16_t>(port));
            four->sin_addr.s_addr = htonl(INADDR_ANY);
            length = sizeof(sockaddr_in);
        }
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        const int error = errno;
        ::close(fd);
        if (bound)
            return false;
        if (error == EADDRINUSE)
            return true;
    }
    return false;
}

constexpr const char* kTag = "Corvane";
constexpr const char* kProtocolName = "tvs-corvane-v1";
constexpr const char* kServiceThreadName = "lwsService";
// The library's per-thread service buffer.
constexpr unsigned int kServiceBufferBytes = 32768;
// Each connection's receive buffer. The frame parser takes the far end's
// bytes in pieces of any size, so a small buffer only means more reads for a
// large message; the library would otherwise give every connection one as
// large as the service buffer.
constexpr size_t kReceiveBufferBytes = 4096;
// Largest single send: as large as before the receive buffer was cut.
constexpr size_t kSendPacketBytes = kServiceBufferBytes;
// Longest library log line passed on.
constexpr size_t kLogLineMax = 8191;
// How long an accepted connection has for its TLS handshake and then for its
// request head: the library's own wait.
constexpr int kRequestHeadWaitSecs = 5;
// An upgraded accepted connection is pinged this long after its upgrade or
// its last pong, and closed when no pong comes within kPongWaitSecs: the
// library's keep-alive of the websockets it served itself (and of those it
// dials).
constexpr int kKeepAlivePingSecs = 300;
constexpr int kPongWaitSecs = 10;
constexpr const char* kAcceptRole = "raw-skt";
// The one version of the websocket protocol the port speaks.
constexpr const char* kWebSocketVersion = "13";
constexpr const char* kPageFilePrefix = "cvws";
constexpr char kPageText[] = "<html><head></head><body><h1>Corvane Websocket Access</h1><p>You've reached a Corvane "
                             "over HTTP.  Please use Secure Websockets instead.</p></body></html>";

int protocolCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    return WebSockets::callback(wsi, static_cast<int>(reason), user, in, len);
}

const lws_protocols kProtocols[] = {
    {kProtocolName, protocolCallback, 0, kReceiveBufferBytes, 0, nullptr, kSendPacketBytes},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const lws_protocol_vhost_options kProtocolOption = {nullptr, nullptr, kProtocolName, ""};

// The index under which a vhost's server SSL_CTX names its WebSockets: the
// client-certificate check runs without connection or context of the
// library's.
int ownerIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The library's errors are errors of one connection, never fatal to the
// server; what it says is mostly caused by far ends (a request too large for
// its header space, a broken handshake), so its lines share one budget and
// its text is shown as loggable.
void lwsLogBridge(int level, const char* line)
{
    const int ours = (level & LLL_ERR) != 0    ? LOG_LEVEL_ERROR
                     : (level & LLL_WARN) != 0 ? LOG_LEVEL_WARNING
                                               : LOG_LEVEL_DEBUG;
    if (globalLogger == nullptr || !globalLogger->isEnabled(ours))
        return;
    static LogBudget budget("LWS", "lines of the websocket library");
    if (!budget.admit(&budget))
        return;
    std::string text(line != nullptr ? line : "");
    if (text.size() > kLogLineMax)
        text.resize(kLogLineMax);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    text = Utils::loggable(text);
    if (ours == LOG_LEVEL_ERROR)
        CV_LOGE("LWS", "%s", text.c_str());
    else if (ours == LOG_LEVEL_WARNING)
        CV_LOGW("LWS", "%s", text.c_str());
    else
        CV_LOGD("LWS", "%s", text.c_str());
}

// Lines about accepted connections that never became links (a request head
// too long, a request that is no upgrade): any sender can cause them, so
// they share one budget.
LogBudget& requestBudget()
{
    static LogBudget budget(kTag, "lines about refused websocket requests", LOG_LEVEL_ERROR);
    return budget;
}

// Whether a Sec-WebSocket-Protocol value (a comma-separated list) names the
// relay's subprotocol.
bool offersProtocol(const std::string& list)
{
    size_t at = 0;
    while (at <= list.size())
    {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(at, end - at);
        Utils::trim(name, " \t");
        if (name == kProtocolName)
            return true;
        at = end + 1;
    }
    return false;
}

// Writes one unmasked message (a control frame) to an accepted connection;
// false when the write failed. The library keeps what the socket does not
// take now behind what it kept before: messages go out whole and in order.
bool writeUnmasked(lws* wsi, uint8_t opcode, const uint8_t* payload, size_t length)
{
    uint8_t header[WebSocketFrames::kMaxHeaderBytes];
    const size_t headerLength = WebSocketFrames::writeUnmaskedHeader(opcode, length, header);
    std::vector<unsigned char> message(header, header + headerLength);
    if (length != 0)
        message.insert(message.end(), payload, payload + length);
    return lws_write(wsi, message.data(), message.size(), LWS_WRITE_RAW) >= 0;
}

// Fails an accepted connection for what it received: a close frame with
// code goes out before the connection is closed.
void writeClose(lws* wsi, uint16_t code)
{
    const uint8_t body[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    writeUnmasked(wsi, WebSocketFrames::kOpClose, body, sizeof(body));
}

// Lines about accepted links failed for their frames (a frame RFC 6455
// forbids, an unmasked frame, a message over the limit): any sender can
// cause them, so they share one budget.
LogBudget& frameBudget()
{
    static LogBudget budget(kTag, "lines about websocket links failed for their frames", LOG_LEVEL_ERROR);
    return budget;
}

// An admitted link's decoded frames, and the far end's control frames
// answered on its connection.
class AcceptedSink : public WebSocketFrames::IPayloadSink
{
  public:
    AcceptedSink(IConnection& link, lws* wsi) : _link(link), _wsi(wsi) {}

    bool closed = false;
    bool ponged = false;

    bool onPayload(const uint8_t* bytes, size_t length) override { return _link.feedReceivedBytes(bytes, length); }
    bool onControl(uint8_t opcode, const uint8_t* payload, size_t length) override
    {
        if (opcode == WebSocketFrames::kOpPing)
        {
            // A far end that pings and does not read would otherwise have
            // its pongs kept without bound behind the ones its socket did not
            // take: while the socket takes nothing, pings go unanswered (a
            // pong need only answer the latest ping).
            if (lws_send_pipe_choked(_wsi))
                return true;
            return writeUnmasked(_wsi, WebSocketFrames::kOpPong, payload, length);
        }
        if (opcode == WebSocketFrames::kOpPong)
        {
            ponged = true;
            return true;
        }
        if (opcode != WebSocketFrames::kOpClose)
            return true;
        // The answer carries the far end's status code, as RFC 6455 asks;
        // the decoder let through only codes a far end may send.
        closed = true;
        writeUnmasked(_wsi, WebSocketFrames::kOpClose, payload, length < 2 ? 0 : 2);
        return false;
    }

  private:
    IConnection& _link;
    lws* const _wsi;
};

uint64_t opaqueId(lws* wsi)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(lws_get_opaque_user_data(wsi)));
}

std::vector<X509*> certificatesOf(const std::string& text)
{
    std::vector<X509*> out;
    if (std::vector<X509*>* bundle = Crypto::loadCertificateBundle(text.c_str()))
    {
        out = *bundle;
        delete bundle;
    }
    return out;
}

} // namespace

WebSockets::WebSockets(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls,
                       TaskExecutor& mainQueue, IWebSocketHost& host)
    : Subsystem(configuration), _tls(tls), _mainQueue(mainQueue), _host(host)
{
}

WebSockets::~WebSockets()
{
    stop();
}

void WebSockets::start()
{
    const ConfigurationObjects::CorvaneWebsocketSettings& settings = _configuration.websocket;
    if (!settings.enabled || _context != nullptr)
        return;
    CV_LOGD(kTag, "initializeWebsockets starting");
    writePageFile();
    lws_set_log_level(LLL_ERR | LLL_WARN, lwsLogBridge);

    _certificate = settings.certificate.certificate;
    Crypto::resolveCertificateReference(_certificate);
    // Wiped when start returns: the port's vhost loads the key into its own
    // TLS context.
    const Crypto::PrivateKeyText key(settings.certificate.key);
    _caText.clear();
    for (std::string entry : _configuration.tls.caCertificates)
    {
        Crypto::resolveCertificateReference(entry);
        _caText += entry;
        _caText += "\n";
    }
    Crypto::appendCachedCaCertificatesAsPem(_caText);

    // The library names neither the file nor the reason when it cannot use
    // the identity, and its context then fails as a whole: say which, once.
    if (settings.listenPort > 0 && settings.requireTls)
    {
        const std::string problem = Crypto::identityProblem(settings.certificate.certificate, settings.certificate.key);
        if (!problem.empty())
        {
            CV_LOGE(kTag, "websocket.certificate: %s - websockets are off", problem.c_str());
            removePageFile();
            return;
        }
    }

    if (settings.listenPort > 0 && isTcpPortInUse(settings.listenPort))
    {
        CV_LOGE(kTag, "TCP port %d is in use - websockets are off", settings.listenPort);
        removePageFile();
        return;
    }

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.pt_serv_buf_size = kServiceBufferBytes;
    info.count_threads = 1;
    info.user = this;
    // "lwsService" and the threads the library starts keep the server's
    // signals blocked, as every thread of the server does.
    ScopedServerSignalBlock block;
    _context = lws_create_context(&info);
    if (_context == nullptr)
    {
        CV_LOGF(kTag, "lws_create_context (TLS) failed");
        CV_LOGF(kTag, "initializeWebsockets aborted");
        removePageFile();
        return;
    }

    // A vhost that must not listen is given CONTEXT_PORT_NO_LISTEN: port 0
    // would listen on a port of the system's choosing.
    const int port = settings.listenPort > 0 ? settings.listenPort : CONTEXT_PORT_NO_LISTEN;
    const bool listenTls = settings.listenPort > 0 && settings.requireTls;
    const bool listenPlain = settings.listenPort > 0 && !settings.requireTls;

    // Where the TLS listener binds: an operator who confines the server to
    // one interface or family finds no websocket port open elsewhere.
    const std::string bindAddress = listenAddress();
    const uint64_t familyOption = _configuration.ipFamily == 4 ? LWS_SERVER_OPTION_DISABLE_IPV6 : 0;

    // "tls" and "plain" only dial: a vhost that hands its accepted
    // connections to the raw role gets no client TLS context.
    lws_context_creation_info vhost = info;
    vhost.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_VALIDATE_UTF8 | familyOption;
    vhost.vhost_name = "tls";
    vhost.port = CONTEXT_PORT_NO_LISTEN;
    vhost.pvo = &kProtocolOption;
    _tlsVhost = lws_create_vhost(_context, &vhost);

    lws_context_creation_info plain = info;
    plain.options = LWS_SERVER_OPTION_VALIDATE_UTF8 | familyOption;
    plain.vhost_name = "plain";
    plain.port = CONTEXT_PORT_NO_LISTEN;
    plain.pvo = &kProtocolOption;
    _plainVhost = _tlsVhost != nullptr ? lws_create_vhost(_context, &plain) : nullptr;

    // Accepted connections are raw sockets bound to the relay's protocol:
    // the transport reads their upgrade and frames itself.
    lws_context_creation_info accept = info;
    accept.options = LWS_SERVER_OPTION_ADOPT_APPLY_LISTEN_ACCEPT_CONFIG | familyOption;
    accept.listen_accept_role = kAcceptRole;
    accept.listen_accept_protocol = kProtocolName;
    accept.iface = bindAddress.empty() ? nullptr : bindAddress.c_str();
    accept.vhost_name = "port";
    accept.port = port;
    accept.pvo = &kProtocolOption;
    if (listenTls)
    {
        accept.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        if (settings.requireClientCertificate)
            accept.options |= LWS_SERVER_OPTION_REQUIRE_VALID_OPENSSL_CLIENT_CERT;
        accept.server_ssl_cert_mem = _certificate.data();
        accept.server_ssl_cert_mem_len = static_cast<unsigned int>(_certificate.size());
        accept.server_ssl_private_key_mem = key.pem().data();
        accept.server_ssl_private_key_mem_len = static_cast<unsigned int>(key.pem().size());
    }
    const bool listening = listenTls || listenPlain;
    _portVhost = _plainVhost != nullptr && listening ? lws_create_vhost(_context, &accept) : nullptr;

    if (_tlsVhost == nullptr || _plainVhost == nullptr || (listening && _portVhost == nullptr))
    {
        const bool tlsFailed = _tlsVhost == nullptr || (_plainVhost != nullptr && listenTls);
        CV_LOGF(kTag, tlsFailed ? "lws_create_context (TLS) failed" : "lws_create_context (non-TLS) failed");
        CV_LOGF(kTag, "initializeWebsockets aborted");
        destroyContext();
        removePageFile();
        return;
    }

    if (listenTls)
    {
        // Only now: an identity that was refused above, or a port that was
        // not taken, is never named as the one in use.
        X509* certificate = Crypto::loadCertificate(_certificate.c_str());
        CV_LOGI(kTag, "using websocket certificate:\n%s", Crypto::describeCertificate(certificate).c_str());
        Crypto::freeCertificate(certificate);
        CV_LOGI(kTag, "WebSockets listening with TLS on port %d", port);
    }
    else if (listenPlain)
        CV_LOGW(kTag, "WebSockets listening without TLS (unprotected) on port %d", port);
    else
        CV_LOGD(kTag, "WebSockets client-only (no listen port), outbound connections only");
    CV_LOGI(kTag, "WebSockets initialized with libevent mode (TLS and non-TLS contexts)");

    _stopping = false;
    {
        std::lock_guard<std::mutex> guard(_requestLock);
        _accepting = true;
    }
    _service = std::thread([this] { serviceLoop(); });
}

std::string WebSockets::listenAddress() const
{
    const std::string& nic = _configuration.interfaceName;
    const int family = _configuration.ipFamily == 4 ? AF_INET : _configuration.ipFamily == 6 ? AF_INET6 : AF_UNSPEC;
    std::string address;
    if (family != AF_UNSPEC && !nic.empty() && getFirstIpForNicByName(nic.c_str(), family, address))
        return address;
    return std::string();
}

void WebSockets::serviceLoop()
{
    pthread_setname_np(pthread_self(), kServiceThreadName);
    while (!_stopping)
        lws_service(_context, 0);
}

void WebSockets::stop()
{
    if (_context == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(_requestLock);
        _accepting = false;
    }
    _stopping = true;
    lws_cancel_service(_context);
    if (_service.joinable())
        _service.join();
    destroyContext();
    removePageFile();
    CV_LOGD(kTag, "WebSockets shut down");
}

void WebSockets::writePageFile()
{
    removePageFile();
    const std::string path = Utils::makeTempFile(nullptr, kPageFilePrefix, nullptr);
    if (path.empty())
    {
        CV_LOGE(kTag, "makeTempFile failed to create a temp file");
        return;
    }
    FILE* file = fopen(path.c_str(), "w");
    const size_t length = sizeof(kPageText) - 1;
    const bool written = file != nullptr && fwrite(kPageText, 1, length, file) == length;
    if ((file != nullptr && fclose(file) != 0) || !written)
    {
        CV_LOGE(kTag, "could not open the temp file [%s] for writing", path.c_str());
        unlink(path.c_str());
        return;
    }
    _pageFile = path;
}

void WebSockets::removePageFile()
{
    if (!_pageFile.empty())
        unlink(_pageFile.c_str());
    _pageFile.clear();
}

int WebSockets::pageCallback(lws* wsi, int reason, void* user, void* in, size_t len)
{
    if (reason != LWS_CALLBACK_HTTP)
        return lws_callback_http_dummy(wsi, static_cast<lws_callback_reasons>(reason), user, in, len);
    lws_context* context = lws_get_context(wsi);
    const WebSockets* self = context != nullptr ? static_cast<WebSockets*>(lws_context_user(context)) : nullptr;
    if (self == nullptr || self->_pageFile.empty())
    {
        CV_LOGW(kTag, "http request to websocket but no html file name to use");
        return -1;
    }
    const int sent = lws_serve_http_file(wsi, self->_pageFile.c_str(), "text/html", nullptr, 0);
    // Above 0 the page went out whole; the connection ends unless the
    // library can keep it for another request.
    if (sent < 0 || (sent > 0 && lws_http_transaction_completed(wsi) != 0))
        return -1;
    return 0;
}

void WebSockets::destroyContext()
{
    // The last callbacks (closes, destroys) run here, on this thread, which
    // stands in for "lwsService" from now on.
    if (_context != nullptr)
        lws_context_destroy(_context);
    _context = nullptr;
    _tlsVhost = nullptr;
    _plainVhost = nullptr;
    _portVhost = nullptr;
    _clientVhosts.clear();
    _clientVhostNames.clear();
    _sessions.clear();
    _wsiById.clear();
    _pendingOutbound.clear();
    _admitting.clear();
    std::lock_guard<std::mutex> guard(_requestLock);
    _requests.clear();
}

bool WebSockets::pushRequest(Request request)
{
    // Under the lock, so that no wake-up meets the context being destroyed.
    std::lock_guard<std::mutex> guard(_requestLock);
    if (!_accepting)
        return false;
    const bool wake = _requests.empty();
    _requests.push_back(std::move(request));
    if (wake)
        lws_cancel_service(_context);
    return true;
}

void WebSockets::send(uint64_t id, ReferencedBuffer* frame)
{
    if (frame != nullptr)
        pushRequest(Request{Request::sendFrame, id, RefPtr<ReferencedBuffer>(frame), nullptr});
}

void WebSockets::close(uint64_t id)
{
    pushRequest(Request{Request::closeLink, id, nullptr, nullptr});
}

void WebSockets::resume(uint64_t id)
{
    pushRequest(Request{Request::resumeLink, id, nullptr, nullptr});
}

bool WebSockets::connect(IConnection* link, bool useTls)
{
    if (link != nullptr)
    {
        Request request{Request::connectLink, link->getId(), nullptr, RefPtr<IConnection>(link)};
        request.useTls = useTls;
        if (pushRequest(std::move(request)))
            return true;
    }
    CV_LOGE(kTag, "WebSocket %s context not initialized, cannot create client connection", useTls ? "TLS" : "non-TLS");
    return false;
}

void WebSockets::drainRequests()
{
    std::deque<Request> work;
    {
        std::lock_guard<std::mutex> guard(_requestLock);
        work.swap(_requests);
    }
    for (Request& request : work)
    {
        if (request.kind == Request::connectLink)
        {
            dial(request);
            continue;
        }
        if (request.kind == Request::admitted)
        {
            takeAdmission(request);
            continue;
        }
        auto found = _wsiById.find(request.id);
        if (request.kind == Request::sendFrame)
        {
            Session* session = found != _wsiById.end() ? sessionOf(found->second, false) : nullptr;
            if (session == nullptr)
                continue;
            session->queue.push_back(std::move(request.frame));
            lws_callback_on_writable(found->second);
            continue;
        }
        if (request.kind == Request::resumeLink)
        {
            Session* session = found != _wsiById.end() ? sessionOf(found->second, false) : nullptr;
            if (session == nullptr || !session->link || session->downReported)
                continue;
            if (!session->link->resumeHeldFrames())
            {
                // The held bytes broke the framing: the link ends.
                reportDown(*session);
                lws_set_timeout(found->second, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
            }
            else if (!session->link->isHoldingFrames())
            {
                lws_rx_flow_control(found->second, 1);
            }
            continue;
        }
        if (found != _wsiById.end())
        {
            CV_LOGD(kTag, "Closing WebSocket connection %lu", static_cast<unsigned long>(request.id));
            lws_set_timeout(found->second, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
        }
        else if (_pendingOutbound.erase(request.id) != 0)
        {
            CV_LOGD(kTag, "Removing pending WebSocket connection %lu", static_cast<unsigned long>(request.id));
        }
    }
}

bool WebSockets::requestAdmission(lws* wsi, Session& session)
{
    uint8_t taken[kKeyingMaterialBytes] = {};
    takeKeyingMaterial(wsi, taken);
    std::array<uint8_t, kKeyingMaterialBytes> material;
    std::memcpy(material.data(), taken, sizeof(taken));
    const bool overTls = lws_get_ssl(wsi) != nullptr;
    const uint64_t admission = ++_lastAdmission;
    // This thread never waits for "cvMainQ": the link is made there and
    // comes back as a request (takeAdmission). The link is whole before
    // anyone but "cvMainQ" sees it.
    const bool asked =
        _mainQueue.submit("onWebSocketEstablished",
                          [this, admission, material, overTls]()
                          {
                              RefPtr<IConnection> link = _host.admitWebSocketLink();
                              if (link)
                              {
                                  link->setAcceptedWebSocket(true);
                                  link->setUseTlsForWebSocket(overTls);
                                  link->setTransportProtocol(tpWebSocket);
                                  link->setKeyingMaterial(material.data(), material.size());
                              }
                              // A transport that stopped takes no link: it goes at once.
                              if (!pushRequest(Request{Request::admitted, admission, nullptr, link}) && link)
                                  _host.onWebSocketLinkDown(*link);
                          });
    if (!asked)
        return false;
    session.admission = admission;
    _admitting[admission] = wsi;
    lws_rx_flow_control(wsi, 0);
    return true;
}

void WebSockets::takeAdmission(Request& request)
{
    auto waiting = _admitting.find(request.id);
    lws* wsi = waiting != _admitting.end() ? waiting->second : nullptr;
    Session* session = wsi != nullptr ? sessionOf(wsi, false) : nullptr;
    if (waiting != _admitting.end())
        _admitting.erase(waiting);
    if (session == nullptr)
    {
        // The connection went while its link was made.
        if (request.link)
        {
            Session orphan;
            orphan.link = request.link;
            reportDown(orphan);
        }
        return;
    }
    session->admission = 0;
    std::vector<uint8_t> early;
    early.swap(session->received);
    if (!request.link)
    {
        // Refused: the connection ends right after its handshake.
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
        return;
    }
    session->link = request.link;
    _wsiById[request.link->getId()] = wsi;
    if (!early.empty() && !decodeFrames(wsi, *session, early.data(), early.size()))
    {
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
        return;
    }
    if (!session->link->isHoldingFrames())
        lws_rx_flow_control(wsi, 1);
}

bool WebSockets::feed(lws* wsi, Session& session, uint8_t* bytes, size_t length)
{
    if (!session.link->feedReceivedBytes(bytes, length))
    {
        // The frame parser refused the far end's bytes: the link ends.
        reportDown(session);
        return false;
    }
    // As many of its requests wait as may: nothing more is taken from the
    // far end until they are answered (see resume).
    if (session.link->isHoldingFrames())
        lws_rx_flow_control(wsi, 0);
    return true;
}

void WebSockets::dial(const Request& request)
{
    IConnection& link = *request.link;
    const std::string host = link.getRemoteHost();
    const std::string sni = link.getSni();
    // A request line's path begins with a slash: the peering's "path"
    // (by default the subprotocol's name) is given without one, and a TLS
    // port knows an upgrade by "GET /".
    std::string path = link.getWebSocketPath();
    if (path.empty() || path[0] != '/')
        path.insert(0, "/");
    const std::string hostHeader = sni.empty() ? host : sni;

    lws_client_connect_info connect;
    std::memset(&connect, 0, sizeof(connect));
    connect.context = _context;
    connect.vhost = request.useTls ? clientVhostFor(link) : _plainVhost;
    connect.address = host.c_str();
    connect.port = link.getRemotePort();
    connect.path = path.c_str();
    connect.host = hostHeader.c_str();
    connect.origin = hostHeader.c_str();
    connect.protocol = kProtocolName;
    if (request.useTls)
    {
        // The server's own rules check no host names.
        connect.ssl_connection = LCCSCF_USE_SSL | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
        if (_configuration.tls.allowSelfSignedCertificates)
            connect.ssl_connection |= LCCSCF_ALLOW_SELFSIGNED;
        if (!_configuration.tls.verifyPeers)
            connect.ssl_connection |= LCCSCF_ALLOW_EXPIRED;
    }
    connect.opaque_user_data = reinterpret_cast<void*>(static_cast<uintptr_t>(request.id));
    _pendingOutbound[request.id] = request.link;
    lws* wsi = lws_client_connect_via_info(&connect);
    if (wsi == nullptr)
    {
        CV_LOGE(kTag, "lws_client_connect_via_info failed for %s:%d%s", host.c_str(), link.getRemotePort(),
                path.c_str());
        // A failure the library already reported has taken the entry.
        reportPendingDown(request.id, "connect refused");
        return;
    }
    CV_LOGD(kTag, "Created WebSocket client connection to %s:%d%s (host/sni='%s')", host.c_str(), link.getRemotePort(),
            path.c_str(), hostHeader.c_str());
}

lws_vhost* WebSockets::clientVhostFor(IConnection& link)
{
    SSL_CTX* identity = link.getSslContext();
    X509* certificate = identity != nullptr ? SSL_CTX_get0_certificate(identity) : nullptr;
    unsigned char* der = nullptr;
    const int length = certificate != nullptr ? i2d_X509(certificate, &der) : -1;
    if (length <= 0)
        return _tlsVhost;
    const std::string key(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    auto found = _clientVhosts.find(key);
    if (found != _clientVhosts.end())
        return found->second;

    _clientVhostNames.push_back("client-" + std::to_string(_clientVhostNames.size() + 1));
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_VALIDATE_UTF8 |
                   (_configuration.ipFamily == 4 ? LWS_SERVER_OPTION_DISABLE_IPV6 : 0);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.pt_serv_buf_size = kServiceBufferBytes;
    info.user = this;
    info.vhost_name = _clientVhostNames.back().c_str();
    info.pvo = &kProtocolOption;
    // The library sets up the vhost's client context within this call
    // (LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS), on this thread.
    _identityInCreation = identity;
    lws_vhost* made = lws_create_vhost(_context, &info);
    _identityInCreation = nullptr;
    if (made == nullptr)
    {
        CV_LOGE(kTag, "creating the client vhost for WebSocket connection %lu failed",
                static_cast<unsigned long>(link.getId()));
        _clientVhostNames.pop_back();
        return _tlsVhost;
    }
    _clientVhosts.emplace(key, made);
    return made;
}

bool WebSockets::presentIdentity(SSL_CTX* into, SSL_CTX* from)
{
    X509* certificate = SSL_CTX_get0_certificate(from);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(from);
    if (certificate == nullptr || key == nullptr)
        return false;
    // The extra certificates, or else the chain of the current certificate.
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get_extra_chain_certs(from, &chain);
    return SSL_CTX_use_certificate(into, certificate) == 1 && SSL_CTX_use_PrivateKey(into, key) == 1 &&
           (chain == nullptr || SSL_CTX_set1_chain(into, chain) == 1);
}

WebSockets::Session* WebSockets::sessionOf(lws* wsi, bool create)
{
    if (wsi == nullptr)
        return nullptr;
    auto found = _sessions.find(wsi);
    Session* session = found != _sessions.end() ? &found->second : nullptr;
    if (session == nullptr && !create && opaqueId(wsi) == 0)
        return nullptr;
    // An outbound link joins its session the first time its connection is
    // seen with its id: the library calls some connections' first callback
    // before it has attached the id.
    const uint64_t id = opaqueId(wsi);
    auto pending = id != 0 ? _pendingOutbound.find(id) : _pendingOutbound.end();
    if (session == nullptr && (create || pending != _pendingOutbound.end()))
        session = &_sessions[wsi];
    if (session != nullptr && !session->link && pending != _pendingOutbound.end())
    {
        CV_LOGD(kTag, "LWS_CALLBACK_WSI_CREATE: Found pending client connection %lu", static_cast<unsigned long>(id));
        session->link = pending->second;
        _pendingOutbound.erase(pending);
        _wsiById[id] = wsi;
    }
    return session;
}

void WebSockets::applySocketOptions(lws* wsi)
{
    const int fd = lws_get_socket_fd(wsi);
    if (fd < 0)
        return;
    const ConfigurationObjects::TcpNetworkTxOptions& options = _configuration.tcpTxOptions;
    if (options.ttl >= 1)
        Utils::setSocketTtl(fd, options.ttl);
    Utils::setSocketQos(fd, options.priority);
}

void WebSockets::takeKeyingMaterial(lws* wsi, uint8_t (&material)[kKeyingMaterialBytes])
{
    static const char kLabel[] = "EXTRACTOR-tervalon-cvtls";
    SSL* session = lws_get_ssl(wsi);
    if (session != nullptr && SSL_export_keying_material(session, material, kKeyingMaterialBytes, kLabel,
                                                         sizeof(kLabel) - 1, nullptr, 0, 0) != 1)
    {
        CV_LOGE(kTag, "SSL_export_keying_material() failed");
        std::memset(material, 0, kKeyingMaterialBytes);
    }
}

void WebSockets::reportDown(Session& session)
{
    if (!session.link || session.downReported)
        return;
    session.downReported = true;
    const uint64_t id = session.link->getId();
    auto mapped = _wsiById.find(id);
    if (mapped != _wsiById.end())
        _wsiById.erase(mapped);
    RefPtr<IConnection> link = session.link;
    _mainQueue.submit("onWebSocketLinkDown", [this, link]() { _host.onWebSocketLinkDown(*link); });
}

void WebSockets::reportPendingDown(uint64_t id, const char* why)
{
    auto pending = _pendingOutbound.find(id);
    if (pending == _pendingOutbound.end())
        return;
    CV_LOGW(kTag, "WebSocket client connection %lu failed before WSI_CREATE: %s", static_cast<unsigned long>(id), why);
    Session orphan;
    orphan.link = pending->second;
    _pendingOutbound.erase(pending);
    reportDown(orphan);
}

void WebSockets::eraseSession(lws* wsi)
{
    auto found = _sessions.find(wsi);
    if (found == _sessions.end())
        return;
    if (found->second.admission != 0)
        _admitting.erase(found->second.admission);
    reportDown(found->second);
    if (found->second.link)
        found->second.link->addTransportPendingBytes(-static_cast<int64_t>(
            [&]
            {
                size_t bytes = 0;
                for (const RefPtr<ReferencedBuffer>& frame : found->second.queue)
                    bytes += frame->payload().size();
                return bytes;
            }()));
    _sessions.erase(found);
}

int WebSockets::writeQueued(lws* wsi, Session& session)
{
    // One message per writable callback, and none while the rest of an
    // earlier one still waits in the library: it refuses that write.
    if (!session.queue.empty() && session.link && !lws_send_pipe_choked(wsi))
    {
        RefPtr<ReferencedBuffer> frame = std::move(session.queue.front());
        session.queue.pop_front();
        const size_t length = frame->payload().size();
        // The frame itself is shared with other links and is never changed.
        // The library writes the header of an outbound link's message into
        // the room before the bytes; an accepted connection's header is the
        // transport's own, right before them.
        uint8_t header[WebSocketFrames::kMaxHeaderBytes];
        const size_t headerLength =
            session.accepted ? WebSocketFrames::writeUnmaskedHeader(WebSocketFrames::kOpBinary, length, header) : 0;
        static_assert(LWS_PRE >= WebSocketFrames::kMaxHeaderBytes, "the header fits the room before the bytes");
        const size_t start = LWS_PRE - headerLength;
        _writeScratch.resize(LWS_PRE + length);
        std::memcpy(_writeScratch.data() + start, header, headerLength);
        std::memcpy(_writeScratch.data() + LWS_PRE, frame->payload().data(), length);
        WebSocketFrames::transform(_writeScratch.data() + LWS_PRE, length);
        const int written = session.accepted
                                ? lws_write(wsi, _writeScratch.data() + start, headerLength + length, LWS_WRITE_RAW)
                                : lws_write(wsi, _writeScratch.data() + LWS_PRE, length, LWS_WRITE_BINARY);
        session.link->addTransportPendingBytes(-static_cast<int64_t>(length));
        if (written < 0)
        {
            CV_LOGE(kTag, "{%p} lws_write failed; closing the link", static_cast<void*>(session.link.get()));
            reportDown(session);
            return -1;
        }
    }
    if (!session.queue.empty())
        lws_callback_on_writable(wsi);
    return 0;
}

bool WebSockets::receiveAccepted(lws* wsi, Session& session, const uint8_t* bytes, size_t length)
{
    if (!session.upgraded)
        return readRequestHead(wsi, session, bytes, length);
    if (session.admission != 0)
    {
        // Reading is off until the link is made: only the rest of the read
        // that finished the request head comes here.
        session.received.insert(session.received.end(), bytes, bytes + length);
        return true;
    }
    if (!session.link || session.downReported)
        return false;
    return decodeFrames(wsi, session, bytes, length);
}

bool WebSockets::readRequestHead(lws* wsi, Session& session, const uint8_t* bytes, size_t length)
{
    const size_t before = session.head.size();
    session.head.append(reinterpret_cast<const char*>(bytes), length);
    const size_t end = session.head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    const size_t headLength = end == std::string::npos ? session.head.size() : end + 4;
    if (headLength > kMaxRequestHeadBytes)
    {
        if (requestBudget().admit(&requestBudget()))
            CV_LOGE(kTag, "{%p} websocket request head of more than %zu bytes; closing the connection",
                    static_cast<void*>(wsi), kMaxRequestHeadBytes);
        return false;
    }
    if (end == std::string::npos)
        return true;
    std::string error;
    if (!answerUpgrade(wsi, session.head.substr(0, headLength), error))
    {
        if (requestBudget().admit(&requestBudget()))
            CV_LOGE(kTag, "{%p} not a valid WebSocket upgrade request: %s", static_cast<void*>(wsi), error.c_str());
        return false;
    }
    // What came after the head is the far end's first frames.
    std::vector<uint8_t> early(session.head.begin() + static_cast<std::ptrdiff_t>(headLength), session.head.end());
    std::string().swap(session.head);
    session.upgraded = true;
    lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
    lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(kKeepAlivePingSecs) * LWS_US_PER_SEC);
    if (!requestAdmission(wsi, session))
        return false;
    session.received = std::move(early);
    return true;
}

bool WebSockets::answerUpgrade(lws* wsi, const std::string& head, std::string& error)
{
    Utils::HttpRequest request = Utils::parseHttpRequest(head);
    // Header values that name tokens compare without regard to case.
    auto upgrade = request.headers.find("upgrade");
    if (upgrade != request.headers.end())
        upgrade->second = Utils::lowerCase(upgrade->second);
    if (request.method != "GET")
    {
        error = "Not a GET request";
        return false;
    }
    if (!Utils::checkWebSocketUpgradeRequest(request, error))
        return false;
    // A far end that asks for another version of the protocol is told the
    // one this port speaks; one that names none is taken to speak it.
    auto version = request.headers.find("sec-websocket-version");
    if (version != request.headers.end())
    {
        std::string asked = version->second;
        Utils::trim(asked, " \t");
        if (asked != kWebSocketVersion)
        {
            std::string answer =
                "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: " + std::string(kWebSocketVersion) +
                "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            lws_write(wsi, reinterpret_cast<unsigned char*>(&answer[0]), answer.size(), LWS_WRITE_RAW);
            error = "Unsupported Sec-WebSocket-Version " + Utils::loggable(asked);
            return false;
        }
    }
    if (request.headers.find("host") == request.headers.end())
    {
        error = "Missing Host header";
        return false;
    }
    // A far end that names subprotocols must name the relay's; one that
    // names none gets it too, without the header in the answer.
    auto protocols = request.headers.find("sec-websocket-protocol");
    const bool named = protocols != request.headers.end();
    if (named && !offersProtocol(protocols->second))
    {
        error = "Subprotocol " + std::string(kProtocolName) + " not offered";
        return false;
    }
    auto key = request.headers.find("sec-websocket-key");
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                         "Upgrade\r\nSec-WebSocket-Accept: " +
                         Utils::webSocketAcceptValue(key->second) + "\r\n";
    if (named)
        answer += "Sec-WebSocket-Protocol: " + std::string(kProtocolName) + "\r\n";
    answer += "\r\n";
    if (lws_write(wsi, reinterpret_cast<unsigned char*>(&answer[0]), answer.size(), LWS_WRITE_RAW) < 0)
    {
        error = "the answer could not be written";
        return false;
    }
    CV_LOGD(kTag, "{%p} : upgrading websocket connection", static_cast<void*>(wsi));
    return true;
}

bool WebSockets::decodeFrames(lws* wsi, Session& session, const uint8_t* bytes, size_t length)
{
    AcceptedSink sink(*session.link, wsi);
    const WebSocketFrames::Decoder::Result result = session.rx.feed(bytes, length, sink);
    if (sink.ponged && session.awaitingPong)
    {
        session.awaitingPong = false;
        lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(kKeepAlivePingSecs) * LWS_US_PER_SEC);
    }
    void* const link = static_cast<void*>(session.link.get());
    if (const uint16_t code = WebSocketFrames::Decoder::closeCodeFor(result))
        writeClose(wsi, code);
    switch (result)
    {
    case WebSocketFrames::Decoder::Result::ok:
        // As many of its requests wait as may: nothing more is taken from
        // the far end until they are answered (see resume).
        if (session.link->isHoldingFrames())
            lws_rx_flow_control(wsi, 0);
        return true;
    case WebSocketFrames::Decoder::Result::tooLong:
        if (frameBudget().admit(&frameBudget()))
            CV_LOGE(kTag, "{%p} websocket message of more than %zu bytes; closing the link", link,
                    WebSocketFrames::kMaxMessageBytes);
        break;
    case WebSocketFrames::Decoder::Result::unmasked:
        if (frameBudget().admit(&frameBudget()))
            CV_LOGE(kTag, "{%p} unmasked websocket frame from the far end; closing the link", link);
        break;
    case WebSocketFrames::Decoder::Result::protocolError:
        if (frameBudget().admit(&frameBudget()))
            CV_LOGE(kTag, "{%p} %s; closing the link", link, session.rx.lastError().c_str());
        break;
    case WebSocketFrames::Decoder::Result::stopped:
        if (sink.closed)
            CV_LOGD(kTag, "{%p} the far end closed its websocket", link);
        else
            CV_LOGE(kTag, "{%p} lws_write failed; closing the link", link);
        break;
    case WebSocketFrames::Decoder::Result::refused:
        // The frame parser refused the far end's bytes.
        break;
    }
    reportDown(session);
    return false;
}

bool WebSockets::onKeepAliveTimer(lws* wsi, Session& session)
{
    if (!session.upgraded || session.downReported)
        return true;
    if (session.awaitingPong)
    {
        CV_LOGW(kTag, "{%p} no pong within %d s; closing the link",
                session.link ? static_cast<void*>(session.link.get()) : static_cast<void*>(wsi), kPongWaitSecs);
        reportDown(session);
        return false;
    }
    if (!writeUnmasked(wsi, WebSocketFrames::kOpPing, nullptr, 0))
    {
        reportDown(session);
        return false;
    }
    session.awaitingPong = true;
    lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(kPongWaitSecs) * LWS_US_PER_SEC);
    return true;
}

int WebSockets::callback(lws* wsi, int reason, void* user, void* in, size_t len)
{
    if (reason == LWS_CALLBACK_OPENSSL_PERFORM_CLIENT_CERT_VERIFICATION)
    {
        // No connection and no context here: the SSL's context names us.
        SSL* ssl = static_cast<SSL*>(in);
        SSL_CTX* context = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
        WebSockets* self =
            context != nullptr ? static_cast<WebSockets*>(SSL_CTX_get_ex_data(context, ownerIndex())) : nullptr;
        if (self == nullptr)
        {
            CV_LOGE(kTag, "no store context provided");
            return 1;
        }
        return self->verifyClientCertificate(user);
    }
    lws_context* context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
    WebSockets* self = context != nullptr ? static_cast<WebSockets*>(lws_context_user(context)) : nullptr;
    if (self == nullptr)
        return 0;
    return self->handle(wsi, reason, user, in, len);
}

int WebSockets::handle(lws* wsi, int reason, void* user, void* in, size_t len)
{
    switch (reason)
    {
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        drainRequests();
        return 0;
    case LWS_CALLBACK_WSI_CREATE:
        applySocketOptions(wsi);
        sessionOf(wsi, true);
        return 0;
    case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
        // Also called for outbound connections.
        applySocketOptions(wsi);
        sessionOf(wsi, false);
        return 0;
    case LWS_CALLBACK_RAW_ADOPT:
    {
        // An accepted connection; over TLS its handshake is still to come.
        Session* session = sessionOf(wsi, true);
        session->accepted = true;
        applySocketOptions(wsi);
        // The library waits as long again once a TLS handshake is done.
        lws_set_timeout(wsi, PENDING_TIMEOUT_ESTABLISH_WITH_SERVER, kRequestHeadWaitSecs);
        return 0;
    }
    case LWS_CALLBACK_RAW_RX:
    {
        Session* session = sessionOf(wsi, false);
        if (session == nullptr || !session->accepted)
            return -1;
        if (in == nullptr || len == 0)
            return 0;
        return receiveAccepted(wsi, *session, static_cast<const uint8_t*>(in), len) ? 0 : -1;
    }
    case LWS_CALLBACK_TIMER:
    {
        Session* session = sessionOf(wsi, false);
        if (session == nullptr || !session->accepted)
            return 0;
        return onKeepAliveTimer(wsi, *session) ? 0 : -1;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
    {
        Session* session = sessionOf(wsi, false);
        if (session == nullptr || !session->link)
            return -1;
        applySocketOptions(wsi);
        IConnection& link = *session->link;
        CV_LOGD(kTag, "LWS_CALLBACK_CLIENT_ESTABLISHED for connection %lu", static_cast<unsigned long>(link.getId()));
        uint8_t material[kKeyingMaterialBytes] = {};
        takeKeyingMaterial(wsi, material);
        // Before the link is reported up: nobody reads the material earlier.
        link.setKeyingMaterial(material, sizeof(material));
        link.setLinkUp(true);
        RefPtr<IConnection> held = session->link;
        _mainQueue.submit("onOutboundWebSocketEstablished",
                          [this, held]() { _host.onOutboundWebSocketEstablished(*held); });
        return 0;
    }
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    {
        const char* why = in != nullptr ? static_cast<const char*>(in) : "unknown error";
        CV_LOGD(kTag, "LWS_CALLBACK_CLIENT_CONNECTION_ERROR: %s", why);
        Session* session = sessionOf(wsi, false);
        if (session != nullptr && session->link)
        {
            CV_LOGW(kTag, "WebSocket client connection %lu failed: %s",
                    static_cast<unsigned long>(session->link->getId()), why);
            reportDown(*session);
        }
        else if (wsi != nullptr)
        {
            reportPendingDown(opaqueId(wsi), why);
        }
        return -1;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE:
    {
        Session* session = sessionOf(wsi, false);
        if (session == nullptr)
            return -1;
        // The library hands a message over in pieces as they come; the
        // limit is judged on what has come and what the frame's header
        // says is still to come, before the rest is read.
        session->messageBytes += len;
        if (session->messageBytes + lws_remaining_packet_payload(wsi) > WebSocketFrames::kMaxMessageBytes)
        {
            CV_LOGE(kTag, "{%p} websocket message of more than %zu bytes; closing the link",
                    session->link ? static_cast<void*>(session->link.get()) : static_cast<void*>(wsi),
                    WebSocketFrames::kMaxMessageBytes);
            if (session->link)
                reportDown(*session);
            return -1;
        }
        if (lws_is_final_fragment(wsi))
            session->messageBytes = 0;
        if (!session->link || session->downReported)
            return -1;
        if (in == nullptr || len == 0)
            return 0;
        WebSocketFrames::transform(static_cast<uint8_t*>(in), len);
        return feed(wsi, *session, static_cast<uint8_t*>(in), len) ? 0 : -1;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE:
    case LWS_CALLBACK_RAW_WRITEABLE:
    {
        Session* session = sessionOf(wsi, false);
        if (session == nullptr)
            return -1;
        return writeQueued(wsi, *session);
    }
    case LWS_CALLBACK_RAW_CLOSE:
    case LWS_CALLBACK_CLIENT_CLOSED:
    {
        if (reason == LWS_CALLBACK_CLIENT_CLOSED)
            CV_LOGD(kTag, "LWS_CALLBACK_CLIENT_CLOSED");
        Session* session = sessionOf(wsi, false);
        if (session != nullptr)
            reportDown(*session);
        return 0;
    }
    case LWS_CALLBACK_WSI_DESTROY:
        // The library may destroy a failed outbound connection it never
        // announced: its pending link is reported here.
        reportPendingDown(opaqueId(wsi), "destroyed");
        eraseSession(wsi);
        return 0;
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
        loadClientCaCertificates(user);
        if (_identityInCreation != nullptr && user != nullptr &&
            !presentIdentity(static_cast<SSL_CTX*>(user), _identityInCreation))
        {
            CV_LOGE(kTag, "the client certificate could not be set for a WebSocket client vhost");
            return 1;
        }
        return 0;
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS:
        loadServerChain(user);
        return 0;
    default:
        return 0;
    }
}

int WebSockets::verifyClientCertificate(void* storeContext)
{
    if (!_configuration.websocket.requireClientCertificate)
        return 0;
    X509_STORE_CTX* store = static_cast<X509_STORE_CTX*>(storeContext);
    if (store == nullptr)
    {
        CV_LOGE(kTag, "no store context provided");
        return 1;
    }
    // The library lets a chain OpenSSL refused through when this answers 0,
    // so the leaf's own check judges the whole chain; certificates above it
    // pass.
    if (X509_STORE_CTX_get_error_depth(store) != 0)
        return 0;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    if (leaf == nullptr)
    {
        CV_LOGE(kTag, "no client certificate provided");
        return 1;
    }
    if (!_tls.verifyCertificate(leaf, store))
    {
        CV_LOGE(kTag, "client certificate verification failed");
        return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    CV_LOGD(kTag, "client certificate verified");
    return 0;
}

void WebSockets::loadClientCaCertificates(void* sslContext)
{
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    if (context == nullptr)
        return;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    size_t loaded = 0;
    for (X509* certificate : certificatesOf(_caText))
    {
        if (X509_STORE_add_cert(store, certificate) == 1)
            ++loaded;
        X509_free(certificate);
    }
    CV_LOGD(kTag, "Loaded %zu CA certificates into client SSL context", loaded);
}

void WebSockets::loadServerChain(void* sslContext)
{
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    if (context == nullptr)
        return;
    SSL_CTX_set_ex_data(context, ownerIndex(), this);
    std::vector<X509*> chain = certificatesOf(_certificate);
    bool adding = true;
    for (size_t i = 0; i < chain.size(); ++i)
    {
        // The first is the vhost's own certificate; SSL_CTX_add_extra_chain_cert
        // takes over the ones it adds. Adding stops at the first refusal.
        if (i != 0 && adding && SSL_CTX_add_extra_chain_cert(context, chain[i]) == 1)
            continue;
        if (i != 0)
            adding = false;
        X509_free(chain[i]);
    }
}
