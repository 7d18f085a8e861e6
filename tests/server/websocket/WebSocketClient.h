#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "server/websocket/WebSocketFrames.h"

// The far end of websocket tests: a blocking client on loopback, over TLS or
// plain TCP, that speaks websocket by hand.
namespace WebSocketClient
{

using Bytes = std::vector<uint8_t>;

// How long a read (or a write) waits before it gives up.
constexpr int kReadWaitSecs = 20;

// The upgrade request of a far end that wants the relay's subprotocol.
constexpr const char kUpgradeRequest[] = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
                                         "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                         "Sec-WebSocket-Protocol: tvs-corvane-v1\r\nSec-WebSocket-Version: 13\r\n\r\n";

// An HTTP answer head up to its blank line, read one byte at a time through
// readByte (char&) -> bool; empty when the far end stopped first.
template <class ReadByte> std::string readHttpHead(ReadByte readByte)
{
    std::string head;
    while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0))
    {
        char one;
        if (!readByte(one))
            return std::string();
        head.push_back(one);
    }
    return head;
}

// Whether an answer head accepts the upgrade.
inline bool switchesProtocols(const std::string& head)
{
    return head.compare(0, 12, "HTTP/1.1 101") == 0;
}

// A websocket upgrade for the relay's subprotocol over an established TLS
// session; true on a 101 answer.
inline bool upgradeOverTls(SSL* ssl)
{
    const std::string request = kUpgradeRequest;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        return false;
    return switchesProtocols(readHttpHead([ssl](char& one) { return SSL_read(ssl, &one, 1) == 1; }));
}

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A far end's masked binary message carrying frame: built as the server
// builds its own, since a far end masks and transforms the same way.
inline Bytes clientMessage(const Bytes& frame, uint32_t key = 0x0badf00d)
{
    Bytes out;
    WebSocketFrames::appendMaskedBinaryMessage(frame.data(), frame.size(), key, out);
    return out;
}

// One websocket frame of a far end carrying frame bytes (transformed as the
// relay expects), with its own FIN bit and opcode; masked under key, or sent
// unmasked as RFC 6455 forbids a client to.
inline Bytes clientFrame(bool fin, uint8_t opcode, const Bytes& frame, bool masked, uint32_t key = 0x0badf00d)
{
    Bytes out;
    out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0x00) | opcode));
    const uint8_t maskBit = masked ? 0x80 : 0x00;
    if (frame.size() < 126)
        out.push_back(static_cast<uint8_t>(maskBit | frame.size()));
    else if (frame.size() <= 0xffff)
    {
        out.push_back(static_cast<uint8_t>(maskBit | 126));
        out.push_back(static_cast<uint8_t>(frame.size() >> 8));
        out.push_back(static_cast<uint8_t>(frame.size()));
    }
    else
    {
        out.push_back(static_cast<uint8_t>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(frame.size()) >> shift));
    }
    const uint8_t keyBytes[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                                 static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    if (masked)
        out.insert(out.end(), keyBytes, keyBytes + 4);
    const size_t start = out.size();
    out.insert(out.end(), frame.begin(), frame.end());
    WebSocketFrames::transform(out.data() + start, frame.size());
    if (masked)
        for (size_t i = 0; i < frame.size(); ++i)
            out[start + i] ^= keyBytes[i & 3];
    return out;
}

class Client
{
  public:
    // context null: plain TCP. receiveBufferBytes above 0 fixes the
    // socket's receive buffer before it connects: a far end that reads
    // nothing is backed up after a few kilobytes.
    Client(int port, SSL_CTX* context, int receiveBufferBytes = 0)
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBufferBytes > 0)
            setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
        timeval timeout = {kReadWaitSecs, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // A write the far end stopped taking ends too.
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        _connected = connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (context != nullptr)
        {
            _session = SSL_new(context);
            SSL_set_fd(_session, _fd);
        }
    }
    ~Client()
    {
        if (_session != nullptr)
            SSL_free(_session);
        ::close(_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool handshake() { return _connected && (_session == nullptr || SSL_connect(_session) == 1); }
    SSL* session() const { return _session; }
    bool write(const Bytes& bytes)
    {
        if (_session != nullptr)
            return SSL_write(_session, bytes.data(), static_cast<int>(bytes.size())) > 0;
        return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool write(const std::string& text) { return write(bytesOf(text)); }
    // Exactly count bytes; fewer when the far end closed or nothing came in time.
    Bytes read(size_t count)
    {
        Bytes out(count);
        size_t got = 0;
        while (got < count)
        {
            const ssize_t n = _session != nullptr ? SSL_read(_session, out.data() + got, static_cast<int>(count - got))
                                                  : ::recv(_fd, out.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        return out;
    }
    // A websocket upgrade for the relay's subprotocol; true on a 101 answer.
    bool upgrade()
    {
        if (!write(std::string(kUpgradeRequest)))
            return false;
        return switchesProtocols(readHttpHead(
            [this](char& one)
            {
                const Bytes got = read(1);
                one = got.empty() ? '\0' : static_cast<char>(got[0]);
                return !got.empty();
            }));
    }
    // One binary websocket message: the frame it carries (untransformed);
    // empty on anything else.
    Bytes readMessage(bool& masked)
    {
        Bytes head = read(2);
        if (head.size() != 2 || head[0] != 0x82)
            return {};
        masked = (head[1] & 0x80) != 0;
        uint64_t length = head[1] & 0x7f;
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra != 0)
        {
            const Bytes more = read(extra);
            if (more.size() != extra)
                return {};
            length = 0;
            for (uint8_t b : more)
                length = (length << 8) | b;
        }
        const Bytes key = masked ? read(4) : Bytes(4, 0);
        Bytes payload = read(static_cast<size_t>(length));
        if (key.size() != 4 || payload.size() != length)
            return {};
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= key[i & 3];
        WebSocketFrames::transform(payload.data(), payload.size());
        return payload;
    }
    Bytes readMessage()
    {
        bool masked = false;
        return readMessage(masked);
    }

  private:
    int _fd;
    bool _connected = false;
    SSL* _session = nullptr;
};

} // namespace WebSocketClient
