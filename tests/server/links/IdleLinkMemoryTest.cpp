#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "server/FakeConnectionOwner.h"
#include "server/LoopbackTls.h"
#include "server/WireBytes.h"
#include "server/links/Connection.h"

using Bytes = std::vector<uint8_t>;
using WireBytes::wireFrame;

namespace
{

using namespace LoopbackTls;

// OpenSSL's allocations, counted while live when they were made on a thread
// other than the test's own: the links' event loop does the server side of
// every handshake, read and write, the test thread only the client side.
struct alignas(16) AllocationHeader
{
    size_t size;
    bool counted;
};

std::atomic<int64_t> loopThreadLiveBytes{0};
const std::thread::id testThread = std::this_thread::get_id();

void* countedMalloc(size_t size, const char*, int)
{
    AllocationHeader* header = static_cast<AllocationHeader*>(std::malloc(sizeof(AllocationHeader) + size));
    if (header == nullptr)
        return nullptr;
    header->size = size;
    header->counted = std::this_thread::get_id() != testThread;
    if (header->counted)
        loopThreadLiveBytes += static_cast<int64_t>(size);
    return header + 1;
}

void countedFree(void* bytes, const char*, int)
{
    if (bytes == nullptr)
        return;
    AllocationHeader* header = static_cast<AllocationHeader*>(bytes) - 1;
    if (header->counted)
        loopThreadLiveBytes -= static_cast<int64_t>(header->size);
    std::free(header);
}

void* countedRealloc(void* bytes, size_t size, const char* file, int line)
{
    if (bytes == nullptr)
        return countedMalloc(size, file, line);
    if (size == 0)
    {
        countedFree(bytes, file, line);
        return nullptr;
    }
    void* grown = countedMalloc(size, file, line);
    if (grown != nullptr)
    {
        std::memcpy(grown, bytes, std::min(size, (static_cast<AllocationHeader*>(bytes) - 1)->size));
        countedFree(bytes, file, line);
    }
    return grown;
}

// Before anything in the process asks OpenSSL for memory: it takes new
// allocation functions only then.
const bool countingInstalled = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

constexpr int kSocketTimeoutSecs = 20;
constexpr int kIdleLinks = 8;
// A TLS record buffer is about 17 KiB, and a link that kept both its read
// and its write buffer would hold twice that; what an idle link holds
// otherwise (cipher state, session) is a few KiB.
constexpr int64_t kMostBytesPerIdleLink = 16 * 1024;

class IdleLinks : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        for (auto& link : _links)
            link->stop();
        _links.clear();
        for (SSL* session : _clients)
            SSL_free(session);
        for (int fd : _sockets)
            ::close(fd);
    }

    // An accepted client link whose far end has sent a frame and read one
    // frame back: both directions have carried a record, then nothing more.
    bool exchangeOnNewLink(uint64_t id)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        _sockets.push_back(fd);
        timeval timeout = {kSocketTimeoutSecs, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(_listener.port()));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        const int accepted = _listener.accept();
        if (accepted < 0)
            return false;
        RefPtr<Connection> link =
            RefPtr<Connection>::adopt(new Connection(_server.get(), id, accepted, &_owner, _loop.base()));
        _links.push_back(link);
        link->setFirstFrameTimeoutSecs(0);
        if (!link->start())
            return false;

        SSL* client = SSL_new(_client.get());
        _clients.push_back(client);
        SSL_set_fd(client, fd);
        const Bytes up = wireFrame(9, 1, {0x00, 0x01, 'u', 'p'});
        if (SSL_connect(client) != 1 || SSL_write(client, up.data(), static_cast<int>(up.size())) != int(up.size()))
            return false;
        if (!_owner.waitFor([&] { return _owner.receivedFromLocked(id) == 1; }, kWaitMs))
            return false;

        const Bytes down = wireFrame(9, 2, Bytes(600, 0x5a));
        ReferencedBuffer* frame = hostFrame(_owner.pool, down);
        link->enqueue(frame);
        frame->release();
        Bytes got(down.size());
        for (size_t have = 0; have < got.size();)
        {
            const int n = SSL_read(client, got.data() + have, static_cast<int>(got.size() - have));
            if (n <= 0)
                return false;
            have += static_cast<size_t>(n);
        }
        return got == down;
    }

    FakeConnectionOwner _owner;
    SslCtxPtr _server = serverContext();
    SslCtxPtr _client = clientContext();
    Listener _listener;
    EventLoop _loop;
    std::vector<RefPtr<Connection>> _links;
    std::vector<SSL*> _clients;
    std::vector<int> _sockets;
};

TEST_F(IdleLinks, HoldNoTlsRecordBuffersOnceTrafficStops)
{
    ASSERT_TRUE(countingInstalled) << "OpenSSL allocated memory before the test could count it";
    // The first link pays what a loop thread allocates once (its random
    // generator, its error queue); the others show what a link costs.
    ASSERT_TRUE(exchangeOnNewLink(1));
    const int64_t before = loopThreadLiveBytes;
    for (int i = 0; i < kIdleLinks; ++i)
        ASSERT_TRUE(exchangeOnNewLink(static_cast<uint64_t>(2 + i)));
    const int64_t perLink = (loopThreadLiveBytes - before) / kIdleLinks;
    EXPECT_LT(perLink, kMostBytesPerIdleLink);
}

} // namespace
