#include <sys/socket.h>

#include <string>
#include <vector>

#include <event2/bufferevent.h>
#include <event2/event.h>

#include "config/TransportSettings.h"
#include "server/links/Connection.h"
#include "server/links/IConnectionOwner.h"
#include "shared/AsyncAddressResolver.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

// The host-name lookup of outbound dials, shared by TLS and QUIC links.

namespace
{
constexpr const char* kTag = "Connection";
} // namespace

bool Connection::resolveThenDial(const std::string& host)
{
    cancelResolve();
    if (_eventBase == nullptr)
        return false;
    DialState& state = dial();
    // Persistent: libevent re-arms it before the poll runs, so the poll never
    // re-adds an event that stop may be freeing.
    state.resolveEvent = event_new(_eventBase, -1, EV_PERSIST, cb_OnResolvePoll, this);
    if (state.resolveEvent == nullptr)
        return false;
    state.resolver = AsyncAddressResolver::create(host, {AF_INET});
    if (state.resolver == nullptr)
    {
        // No lookup thread: the caller dials the name as it stands.
        cancelResolve();
        return false;
    }
    state.resolveHost = host;
    state.resolvePolls = 0;
    addRef(); // the pending lookup's
    const timeval interval = {0, AsyncAddressResolver::kPollIntervalMs * 1000};
    if (event_add(state.resolveEvent, &interval) != 0)
    {
        cancelResolve();
        return false;
    }
    return true;
}

void Connection::cb_OnResolvePoll(int, short, void* ctx)
{
    Connection* self = static_cast<Connection*>(ctx);
    DialState& dial = *self->_dial;
    AsyncAddressResolver* resolver = dial.resolver;
    const int state = resolver->getState();
    if (state == AsyncAddressResolver::kPending && ++dial.resolvePolls < AsyncAddressResolver::kMaxPolls)
        return;
    // On the loop's own thread: removes the event without waiting.
    event_del(dial.resolveEvent);
    std::vector<sockaddr_storage> addresses;
    if (state == AsyncAddressResolver::kDone)
        addresses = resolver->getResults();
    resolver->release();
    dial.resolver = nullptr;
    // A link reported lost meanwhile (its connect time-out) is not dialled.
    if (!self->_closed)
        self->dialResolved(dial.resolveHost, addresses);
    // May be the last reference: nothing of the link is touched after it.
    self->release();
}

void Connection::dialResolved(const std::string& host, const std::vector<sockaddr_storage>& addresses)
{
    if (_transportProtocol == tpQuic)
    {
        if (addresses.empty())
        {
            CV_LOGE(kTag, "{%p} QUIC resolve failed for '%s'", this, host.c_str());
            close();
            return;
        }
        dialQuic(addresses.front());
        return;
    }
    // A name the lookup did not resolve is left to the DNS base.
    std::string target = host;
    if (!addresses.empty())
    {
        const std::string text = Utils::sockAddrToText(reinterpret_cast<const sockaddr*>(&addresses.front()));
        target = text.substr(0, text.find(':'));
    }
    // The link's loss is reported once, as for a connect that fails later.
    if (!connectTls(target))
        close();
}

void Connection::cancelResolve()
{
    if (!_dial)
        return;
    DialState& state = *_dial;
    if (state.resolveEvent != nullptr)
    {
        // Waits for a poll running on the loop's thread; a persistent event
        // is not re-armed by it, so none runs once this returns.
        event_free(state.resolveEvent);
        state.resolveEvent = nullptr;
    }
    if (state.resolver == nullptr)
        return;
    // The lookup thread keeps its own reference until it ends.
    state.resolver->release();
    state.resolver = nullptr;
    // The caller holds a reference of its own: never the last one.
    release();
}

bool Connection::connectTls(const std::string& host)
{
    const int port = getRemotePort();
    if (bufferevent_socket_connect_hostname(_bufferevent, _server->getDnsBase(_eventBase), AF_UNSPEC, host.c_str(),
                                            port) == 0)
        return true;
    CV_LOGE(kTag, "start() could not connect to '%s:%d'", host.c_str(), port);
    return false;
}
