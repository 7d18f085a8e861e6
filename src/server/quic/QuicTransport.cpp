#include "server/quic/QuicTransport.h"

#include <utility>

void QuicTransport::release()
{
    std::vector<RefPtr<IConnection>> links;
    {
        std::lock_guard<std::mutex> guard(_quicLinksLock);
        links.swap(_quicLinks);
    }
    // The references go here, outside the lock: the last release may run a
    // link's destructor, which stops it.
}

void QuicTransport::addQuicConnection(IConnection* link)
{
    std::lock_guard<std::mutex> guard(_quicLinksLock);
    _quicLinks.push_back(RefPtr<IConnection>(link));
}

void QuicTransport::removeQuicConnection(IConnection* link)
{
    RefPtr<IConnection> removed;
    {
        std::lock_guard<std::mutex> guard(_quicLinksLock);
        for (auto it = _quicLinks.begin(); it != _quicLinks.end(); ++it)
        {
            if (it->get() == link)
            {
                removed = std::move(*it);
                _quicLinks.erase(it);
                break;
            }
        }
    }
    // The list's reference goes here, outside the lock: the last release
    // may run the link's destructor, which stops it.
}
