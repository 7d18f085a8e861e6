#pragma once

// The UDP side of a media client for tests: a loopback socket that speaks
// the media datagrams with the crypto a client derives from the server's
// offer (serverMediaStreamingInfo).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/RelayClient.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"
#include "shared/CryptoKeyDerivation.h"
#include "shared/CryptoTransformer.h"

namespace MediaClientTesting
{

using Bytes = std::vector<uint8_t>;

// The crypto a client derives from an offer: the key from the password, the
// IV table from the key.
inline bool deriveClientCrypto(const nlohmann::json& offer, MediaCrypto& crypto)
{
    const int type = offer.value("cryptoType", 0);
    const uint16_t ivBytes = offer.value("bytesInIvField", uint16_t(0));
    uint8_t* key = nullptr;
    if (!Crypto::keyFromHexPassword(offer.value("streamingPwd", std::string()).c_str(), &key))
        return false;
    std::unique_ptr<uint8_t[]> ownedKey(key);
    std::unique_ptr<uint8_t[]> table;
    if (MediaDatagram::usesIvTable(type))
    {
        uint8_t* stream = nullptr;
        if (!Crypto::generateKeyStream(key, 32, ivBytes, &stream, nullptr, nullptr))
            return false;
        table.reset(stream);
    }
    return crypto.setUpWithKey(type, key, table.get(), ivBytes);
}

class MediaClient
{
  public:
    // About 10,000 small datagrams: more than every probe a mesh test may
    // send while it waits for its flows.
    static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

    MediaClient()
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A test reads its clients one after another, and meanwhile every
        // probe sent to find a flow reaches this socket too: on a loaded
        // machine flows take seconds and the default buffer (about 256 small
        // datagrams) overflows before the client reads, losing the messages
        // that count. Root may go past net.core.rmem_max.
        const int receiveBuffer = kReceiveBufferBytes;
        if (::setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) != 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    ~MediaClient() { ::close(_fd); }
    MediaClient(const MediaClient&) = delete;
    MediaClient& operator=(const MediaClient&) = delete;

    // The session and port of the offer, with crypto derived from it or shared.
    void take(const nlohmann::json& offer, const std::shared_ptr<MediaCrypto>& crypto)
    {
        _sessionId = offer.value("sessionId", uint64_t(0));
        _port = offer.value("port", 0);
        _crypto = crypto;
    }

    // One datagram; sessionId 0 names the client's own session.
    void send(uint8_t op, uint32_t counter, const Bytes& body, uint64_t sessionId = 0,
              uint8_t version = MediaDatagram::kVersion)
    {
        uint8_t header[MediaDatagram::kInnerHeaderSize];
        MediaDatagram::writeInnerHeader(header, op, sessionId != 0 ? sessionId : _sessionId, counter);
        header[0] = version;
        const Crypto::Transformer::Source pieces[] = {{header, sizeof(header)},
                                                      {body.data(), static_cast<uint32_t>(body.size())}};
        Bytes sealed(body.size() + MediaDatagram::kSendOverhead);
        sealed.resize(_crypto->encrypt(pieces, body.empty() ? 1 : 2, sealed.data()));
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(static_cast<uint16_t>(_port));
        ::sendto(_fd, sealed.data(), sealed.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    }

    // The next datagram within waitMs, opened.
    bool receive(MediaDatagram::InnerHeader& header, Bytes& body, int waitMs = 20000)
    {
        pollfd readable = {_fd, POLLIN, 0};
        if (::poll(&readable, 1, waitMs) <= 0)
            return false;
        Bytes datagram(9000);
        const ssize_t n = ::recv(_fd, datagram.data(), datagram.size(), 0);
        if (n <= 0)
            return false;
        Bytes plain(static_cast<size_t>(n) + Crypto::kTransformerOutputOverhead);
        plain.resize(_crypto->decrypt(datagram.data(), static_cast<size_t>(n), plain.data()));
        if (!MediaDatagram::readInnerHeader(plain.data(), plain.size(), header))
            return false;
        body.assign(plain.begin() + MediaDatagram::kInnerHeaderSize, plain.end());
        return true;
    }
    // Nothing has arrived (loopback delivers within the sender's call).
    bool nothingWaiting()
    {
        uint8_t byte;
        return ::recv(_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }

    uint64_t sessionId() const { return _sessionId; }
    // For a caller that polls many clients at once.
    int fd() const { return _fd; }

  private:
    int _fd = -1;
    int _port = 0;
    uint64_t _sessionId = 0;
    std::shared_ptr<MediaCrypto> _crypto;
};

// How often joinOverUdp sends its keepalive, and how long it waits for each
// answer: 20 s in all, as long as any other wait of a test client. An answer
// that comes after its wait may still arrive later: a reader of the media
// that follows skips keepalive answers.
constexpr int kKeepaliveAttempts = 4;
constexpr int kKeepaliveAnswerWaitMs = 5000;

// A link's hello offering UDP media with the crypto of type 1, and every
// step after it until the server sends that link's share of its streams as
// datagrams to media: the offer taken, a keepalive answered, acceptance told
// both ways and read by the server (its round-trip answer comes after).
// counter is the client's datagram counter, advanced by the keepalive.
inline bool joinOverUdp(RelayClients::FrameClient& link, MediaClient& media, uint32_t& counter)
{
    const nlohmann::json hello = {{"capabilities", {"udpStreaming", "sharedKeyAes256FullIv"}}};
    if (!link.send(WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload(hello))))
        return false;
    RelayClients::Frame offerFrame;
    if (!link.receive(16, offerFrame))
        return false;
    const nlohmann::json offer =
        nlohmann::json::parse(offerFrame.payload.begin(), offerFrame.payload.end(), nullptr, false);
    std::shared_ptr<MediaCrypto> crypto = std::make_shared<MediaCrypto>();
    if (!offer.is_object() || !deriveClientCrypto(offer, *crypto))
        return false;
    media.take(offer, crypto);
    // A datagram may be lost, as a real client's may: it sends its keepalive
    // again until one is answered.
    MediaDatagram::InnerHeader header;
    Bytes body;
    bool answered = false;
    for (int attempt = 0; attempt < kKeepaliveAttempts && !answered; ++attempt)
    {
        media.send(MediaDatagram::kOpKeepalive, ++counter, Bytes{'k', 'a'});
        answered =
            media.receive(header, body, kKeepaliveAnswerWaitMs) && header.op == MediaDatagram::kOpKeepaliveResponse;
    }
    RelayClients::Frame accepted;
    if (!answered || !link.receive(17, accepted))
        return false;
    if (!link.send(WireBytes::wireFrame(17, 0, Bytes())))
        return false;
    return link.request(10, 11, 0x7e57, {{"clientTs", 1}, {"skuUdpRxOk", true}}).is_object();
}

} // namespace MediaClientTesting
