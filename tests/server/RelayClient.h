#pragma once

// Clients of the real daemon for end-to-end tests: blocking, with bounded
// waits, speaking the relay's framed messages over TLS on TCP or any other
// transport a subclass of FrameClient brings.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "server/DaemonProcess.h"
#include "server/WireBytes.h"
#include "server/streams/RegistrationPolicy.h"
#include "server/websocket/WebSocketClient.h"
#include "server/websocket/WebSocketFrames.h"
#include "shared/Signatures.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

namespace RelayClients
{
using Bytes = std::vector<uint8_t>;

// Generous bounds: the daemon runs under sanitizers on a shared machine.
constexpr int kReplyWaitMs = 20000;
// How long a client waits to be sure nothing more arrives.
constexpr int kQuietMs = 300;

struct Frame
{
    uint16_t opcode = 0;
    uint32_t requestValue = 0;
    Bytes payload;
    Bytes wire;
};

inline Bytes streamMessage(uint32_t requestValue, uint16_t token, const std::string& media)
{
    Bytes payload = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
    payload.insert(payload.end(), media.begin(), media.end());
    return WireBytes::wireFrame(9, requestValue, payload);
}

class FrameClient
{
  public:
    virtual ~FrameClient() = default;

    bool connected() const { return _connected; }
    const uint8_t* keyingMaterial() const { return _keyingMaterial; }

    virtual bool send(const Bytes& bytes) = 0;

    // The next frame of the given opcode within waitMs; frames of other
    // opcodes on the way are skipped. False when none came or the link closed.
    bool receive(uint16_t opcode, Frame& frame, int waitMs = kReplyWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (true)
        {
            while (takeFrame(frame))
            {
                if (frame.opcode == opcode)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(_buffered, static_cast<int>(left.count())))
                return false;
        }
    }

    // The next frame of the given opcode among those already read or
    // waiting on the link, without blocking; frames of other opcodes on the
    // way are skipped. For a caller that polls many clients at once.
    bool receiveWaiting(uint16_t opcode, Frame& frame)
    {
        while (true)
        {
            while (takeFrame(frame))
            {
                if (frame.opcode == opcode)
                    return true;
            }
            if (!readSome(_buffered, 0))
                return false;
        }
    }

    // True when no stream message arrives within kQuietMs.
    bool quiet()
    {
        Frame frame;
        return !receive(9, frame, kQuietMs);
    }

    nlohmann::json request(uint16_t opcode, uint16_t replyOpcode, uint32_t requestValue, const nlohmann::json& body)
    {
        if (!send(WireBytes::wireFrame(opcode, requestValue, DaemonProcess::jsonPayload(body))))
            return nullptr;
        Frame reply;
        if (!receive(replyOpcode, reply))
            return nullptr;
        EXPECT_EQ(requestValue, reply.requestValue);
        return nlohmann::json::parse(reply.payload.begin(), reply.payload.end(), nullptr, false);
    }

  protected:
    // Appends what arrives within waitMs; false when nothing came or the
    // link closed.
    virtual bool readSome(Bytes& into, int waitMs) = 0;

    bool _connected = false;
    uint8_t _keyingMaterial[32] = {};

  private:
    bool takeFrame(Frame& frame)
    {
        if (_buffered.size() < 10)
            return false;
        const size_t length = (size_t(_buffered[8]) << 8) | _buffered[9];
        if (_buffered.size() < 10 + length)
            return false;
        frame.wire.assign(_buffered.begin(), _buffered.begin() + 10 + length);
        frame.opcode = static_cast<uint16_t>((_buffered[2] << 8) | _buffered[3]);
        frame.requestValue = (uint32_t(_buffered[4]) << 24) | (uint32_t(_buffered[5]) << 16) |
                             (uint32_t(_buffered[6]) << 8) | uint32_t(_buffered[7]);
        frame.payload.assign(_buffered.begin() + 10, _buffered.begin() + 10 + length);
        _buffered.erase(_buffered.begin(), _buffered.begin() + 10 + length);
        return true;
    }

    Bytes _buffered;
};

// How a TLS client carries its frames.
enum class Carriage
{
    tls,           // straight over TLS
    upgradedTls,   // in websocket messages after an upgrade on the TLS port
    webSocketPort, // in websocket messages on the websocket port
};

// One TLS client of the relay.
class RelayClient : public FrameClient, private WebSocketFrames::IPayloadSink
{
  public:
    RelayClient(int port, const TestCerts::Identity& identity, X509* trustAnchor, Carriage carriage = Carriage::tls)
        : _carriage(carriage)
    {
        _context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate(_context, identity.certificate.get());
        SSL_CTX_use_PrivateKey(_context, identity.key.get());
        SSL_CTX_add_extra_chain_cert(_context, X509_dup(TestCerts::pki().intermediate.certificate.get()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(_context), trustAnchor);
        SSL_CTX_set_verify(_context, SSL_VERIFY_PEER, nullptr);
        _fd = DaemonProcess::connectLoopback(port);
        if (_fd < 0)
            return;
        _ssl = SSL_new(_context);
        SSL_set_fd(_ssl, _fd);
        SSL_set_tlsext_host_name(_ssl, "localhost");
        _connected = SSL_connect(_ssl) == 1;
        if (_connected)
        {
            _connected =
                SSL_export_keying_material(_ssl, _keyingMaterial, sizeof(_keyingMaterial), "EXTRACTOR-tervalon-cvtls",
                                           strlen("EXTRACTOR-tervalon-cvtls"), nullptr, 0, 0) == 1;
        }
        if (_connected && _carriage != Carriage::tls)
            _connected = WebSocketClient::upgradeOverTls(_ssl);
    }
    ~RelayClient() override
    {
        if (_ssl != nullptr)
            SSL_free(_ssl);
        if (_fd >= 0)
            ::close(_fd);
        SSL_CTX_free(_context);
    }

    // For a caller that polls many clients at once.
    int fd() const { return _fd; }

    // Ends both directions at once: a write waiting on the link fails.
    void shutdown()
    {
        if (_fd >= 0)
            ::shutdown(_fd, SHUT_RDWR);
    }

    bool send(const Bytes& frame) override
    {
        Bytes bytes = frame;
        if (_carriage != Carriage::tls)
        {
            bytes.clear();
            WebSocketFrames::appendMaskedBinaryMessage(frame.data(), frame.size(), 0x5eed1234, bytes);
        }
        return SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

  protected:
    bool readSome(Bytes& into, int waitMs) override
    {
        if (SSL_pending(_ssl) == 0)
        {
            pollfd readable = {_fd, POLLIN, 0};
            if (::poll(&readable, 1, waitMs) <= 0)
                return false;
        }
        uint8_t chunk[4096];
        const int got = SSL_read(_ssl, chunk, sizeof(chunk));
        if (got <= 0)
            return false;
        if (_carriage == Carriage::tls)
        {
            into.insert(into.end(), chunk, chunk + got);
            return true;
        }
        _payloadTarget = &into;
        const bool ok = _messages.feed(chunk, static_cast<size_t>(got), *this) == WebSocketFrames::Decoder::Result::ok;
        _payloadTarget = nullptr;
        return ok;
    }

  private:
    bool onPayload(const uint8_t* bytes, size_t length) override
    {
        if (_payloadTarget != nullptr)
            _payloadTarget->insert(_payloadTarget->end(), bytes, bytes + length);
        return true;
    }

    const Carriage _carriage;
    WebSocketFrames::Decoder _messages;
    Bytes* _payloadTarget = nullptr;
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
};

// Registers the client on streamId and checks the reply, its "sig" included
// (over both tokens and the link's keying material, made with the server
// certificate's key). The server token, or 0.
inline uint16_t registerOnStream(FrameClient& c, const std::string& streamId, uint16_t clientToken,
                                 uint32_t requestValue)
{
    const nlohmann::json reply =
        c.request(1, 2, requestValue, {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", clientToken}});
    EXPECT_TRUE(reply.is_object()) << "no registration reply";
    if (!reply.is_object())
        return 0;
    EXPECT_EQ("OK", reply.value("result", std::string("?")));
    EXPECT_EQ(clientToken, reply.value("clientToken", 0));
    const uint16_t serverToken = reply.value("serverToken", uint16_t(0));
    EXPECT_NE(0, serverToken);

    const std::string sigHex = reply.value("sig", std::string());
    Bytes signature(sigHex.size() / 2);
    EXPECT_EQ(signature.size(), Utils::hexToBytes(sigHex.c_str(), signature.data()));
    const std::vector<uint8_t> data = registrationSignedData(clientToken, serverToken, c.keyingMaterial(), 32);
    std::string error;
    EXPECT_TRUE(Crypto::verifyUsingPublicKey(data.data(), data.size(),
                                             X509_get0_pubkey(TestCerts::pki().leaf.certificate.get()),
                                             signature.data(), signature.size(), error))
        << "sig " << sigHex << " " << error;
    return serverToken;
}

// The test PKI's server identity (leaf and intermediate) and root as files,
// and the configuration every relay test daemon starts from: loopback IPv4,
// far ends verified against the root, no UDP media, admission never
// refusing for CPU load (tests run beside busy builds).
class RelayServerFiles
{
  public:
    RelayServerFiles()
        : _certificate(TestCerts::pki().leaf.certificatePem + TestCerts::pki().intermediate.certificatePem),
          _key(TestCerts::pki().leaf.keyPem), _ca(TestCerts::pki().root.certificatePem)
    {
    }

    nlohmann::json configuration(const std::string& id) const
    {
        return {
            {"id", id},
            {"ipFamily", 4},
            {"interfaceName", "lo"},
            {"certificate", {{"certificate", "@file://" + _certificate.path()}, {"key", "@file://" + _key.path()}}},
            {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + _ca.path()}}}},
            {"udpStreaming", {{"enabled", false}}},
            {"limits", {{"denyNewConnectionCpuThreshold", DaemonProcess::kNoCpuLimit}}},
        };
    }

  private:
    TestCerts::TempFile _certificate;
    TestCerts::TempFile _key;
    TestCerts::TempFile _ca;
};

// A client with the test PKI's leaf identity, trusting its root, that has
// said hello with no capabilities.
inline std::unique_ptr<RelayClient> helloClient(int port, Carriage carriage = Carriage::tls)
{
    std::unique_ptr<RelayClient> c(
        new RelayClient(port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get(), carriage));
    EXPECT_TRUE(c->connected());
    if (c->connected())
    {
        EXPECT_TRUE(c->send(
            WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))));
    }
    return c;
}

} // namespace RelayClients
