// The relay's QUIC transport as clients see it: the real daemon on loopback
// with QUIC enabled, QUIC clients beside TLS clients on the same streams.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuicRelayClient.h"
#include "QuicTestClientHelpers.h"
#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "shared/FreePorts.h"

using namespace RelayClients;

namespace
{

// Starts a daemon of its own for each test, with one TCP port for TLS clients and one UDP port for
// QUIC clients, and stops it afterwards. Clients from tlsClient and quicClient have already
// attempted their hello, so a test goes straight on to registering.
class QuicRelayDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // TearDown still runs after a skip; _pid is then still -1, so it has nothing to stop.
        if (!DaemonProcess::built())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();
        ::signal(SIGPIPE, SIG_IGN);
        _quicPort = FreePorts::freeUdpPort();
        // The process id separates test processes running side by side, and the counter separates
        // the tests within one process.
        nlohmann::json configuration =
            _files.configuration("quic-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++_daemonsStarted));
        configuration["quic"] = {{"enabled", true}, {"listenPort", _quicPort}};
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));
        _port = FreePorts::freeTcpPort();
        ASSERT_TRUE(DaemonProcess::start(_configuration->path(), _port, "", _pid));
        // The start call is given only the TCP port, so the UDP port is waited for on its own
        // before any QUIC client dials it.
        ASSERT_TRUE(waitForUdpPortBound(_quicPort)) << "no QUIC listener on UDP port " << _quicPort;
    }

    void TearDown() override
    {
        if (_pid > 0)
        {
            EXPECT_TRUE(DaemonProcess::stop(_pid));
        }
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. An unconnected
    // client is returned too, without a hello, so the test's own check of connected() can stop it.
    static std::unique_ptr<QuicRelayClient> hello(std::unique_ptr<QuicRelayClient> c)
    {
        EXPECT_TRUE(c->connected());
        if (c->connected())
        {
            EXPECT_TRUE(c->send(
                WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))));
        }
        return c;
    }
    std::unique_ptr<RelayClient> tlsClient() { return helloClient(_port); }
    std::unique_ptr<QuicRelayClient> quicClient()
    {
        return hello(std::unique_ptr<QuicRelayClient>(new QuicRelayClient(_quicPort)));
    }

    // Static because gtest builds a new fixture object for each test; an ordinary member would
    // start from zero every time.
    static int _daemonsStarted;
    int _port = 0;
    int _quicPort = 0;
    pid_t _pid = -1;
    RelayServerFiles _files;
    // Destroyed with the fixture, which is after TearDown has stopped the daemon.
    std::unique_ptr<TestCerts::TempFile> _configuration;
};

int QuicRelayDaemon::_daemonsStarted = 0;

TEST_F(QuicRelayDaemon, TlsAndQuicClientsExchangeStreamMessagesByteForByte)
{
    std::unique_ptr<RelayClient> tls = tlsClient();
    std::unique_ptr<QuicRelayClient> quic = quicClient();
    ASSERT_TRUE(tls->connected() && quic->connected());
    // The QUIC registration's "sig" is checked over the QUIC keying material.
    const uint16_t token = registerOnStream(*quic, "mixed-group", 0x0A01, 1);
    ASSERT_NE(0, token);
    // The name differs from the first registration only in case, and the same token must come
    // back: both clients are on one stream.
    ASSERT_EQ(token, registerOnStream(*tls, "MIXED-GROUP", 0x0B01, 2));

    for (int i = 0; i < 5; ++i)
    {
        // The explicit length of 2 keeps the zero byte, at which a plain literal would end. For i
        // = 0 the text is "quic-0" followed by the bytes 0x00 and 0xFF.
        const Bytes fromQuic = streamMessage(0x100 + i, token, "quic-" + std::to_string(i) + std::string("\0\xFF", 2));
        ASSERT_TRUE(quic->send(fromQuic));
        Frame got;
        ASSERT_TRUE(tls->receive(9, got)) << i;
        EXPECT_EQ(fromQuic, got.wire);

        // Lengths run from 900 to 904 and the fill letter from 't' to 'x', so no two rounds carry
        // the same message.
        const Bytes fromTls = streamMessage(0x200 + i, token, std::string(900 + i, static_cast<char>('t' + i)));
        ASSERT_TRUE(tls->send(fromTls));
        ASSERT_TRUE(quic->receive(9, got)) << i;
        EXPECT_EQ(fromTls, got.wire);
    }
    // Each TLS message was already read in the loop, so anything still arriving here would be a
    // surplus delivery.
    EXPECT_TRUE(quic->quiet());
}
} // namespace

namespace
{
TEST_F(QuicRelayDaemon, EightQuicClientsAtOnceEachHearTheOthers)
{
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<QuicRelayClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(quicClient());
    uint16_t token = 0;
    // All eight register before the first message goes out, so no receiver can miss one by joining
    // late. The first token becomes the reference for the other seven.
    for (int i = 0; i < kClients; ++i)
    {
        ASSERT_TRUE(clients[i]->connected()) << i;
        const uint16_t got = registerOnStream(*clients[i], "eight", static_cast<uint16_t>(0x100 + i), 10 + i);
        ASSERT_NE(0, got) << i;
        if (token == 0)
            token = got;
        EXPECT_EQ(token, got) << i;
    }
    for (int sender = 0; sender < kClients; ++sender)
    {
        const Bytes message = streamMessage(0x1000 + sender, token, "from-" + std::to_string(sender));
        ASSERT_TRUE(clients[sender]->send(message));
        for (int receiver = 0; receiver < kClients; ++receiver)
        {
            // Each message is read by the seven others, 56 deliveries in all. If sender 0 were
            // sent its own message, it would show as a mismatch when client 0 next reads,
            // expecting the one from sender 1.
            if (receiver == sender)
                continue;
            Frame got;
            ASSERT_TRUE(clients[receiver]->receive(9, got)) << sender << " to " << receiver;
            EXPECT_EQ(message, got.wire) << sender << " to " << receiver;
        }
    }
}

TEST_F(QuicRelayDaemon, MebibyteOfStreamMessagesArrivesIntactAndInOrder)
{
    std::unique_ptr<QuicRelayClient> sender = quicClient();
    std::unique_ptr<QuicRelayClient> quicReceiver = quicClient();
    std::unique_ptr<RelayClient> tlsReceiver = tlsClient();
    ASSERT_TRUE(sender->connected() && quicReceiver->connected() && tlsReceiver->connected());
    const uint16_t token = registerOnStream(*sender, "bulk", 1, 1);
    ASSERT_EQ(token, registerOnStream(*quicReceiver, "bulk", 2, 2));
    ASSERT_EQ(token, registerOnStream(*tlsReceiver, "bulk", 3, 3));

    // Larger than a QUIC packet and than the receive windows together, so
    // frames straddle packets and credit must come back.
    constexpr size_t kMessageBytes = 1400;
    // The division gives 748, and one more makes 749 messages, or 1,048,600 bytes of media: just
    // over a mebibyte.
    constexpr size_t kMessages = (1024 * 1024) / kMessageBytes + 1;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < kMessages; ++i)
    {
        // Each message starts its byte ramp 31 further on than the one before (0, 31, 62), so a
        // swapped, lost or shifted piece shows up in the comparison.
        std::string media(kMessageBytes, '\0');
        for (size_t j = 0; j < media.size(); ++j)
            media[j] = static_cast<char>((i * 31 + j) & 0xFF);
        sent.push_back(streamMessage(static_cast<uint32_t>(i), token, media));
        ASSERT_TRUE(sender->send(sent.back()));
    }
    // Reading starts only after everything was sent, and the TLS receiver is drained after the
    // QUIC one, so its messages have to wait intact meanwhile. The casts give the list a single
    // element type.
    for (FrameClient* receiver :
         {static_cast<FrameClient*>(quicReceiver.get()), static_cast<FrameClient*>(tlsReceiver.get())})
    {
        for (size_t i = 0; i < kMessages; ++i)
        {
            Frame got;
            ASSERT_TRUE(receiver->receive(9, got)) << i;
            ASSERT_EQ(sent[i], got.wire) << i;
        }
    }
}

// A QUIC client that leaves must not disturb the stream for the TLS client that stays, nor for a
// QUIC client that comes later.
TEST_F(QuicRelayDaemon, ASecondClientIsServedAfterTheFirstLeaves)
{
    std::unique_ptr<RelayClient> tls = tlsClient();
    const uint16_t token = registerOnStream(*tls, "turns", 1, 1);
    ASSERT_NE(0, token);
    {
        std::unique_ptr<QuicRelayClient> first = quicClient();
        // The TLS client stays registered throughout, so the stream keeps a member and both QUIC
        // clients in turn must get its token.
        ASSERT_EQ(token, registerOnStream(*first, "turns", 2, 2));
        first->close();
    }
    std::unique_ptr<QuicRelayClient> second = quicClient();
    ASSERT_TRUE(second->connected());
    ASSERT_EQ(token, registerOnStream(*second, "turns", 3, 3));
    const Bytes message = streamMessage(0x10, token, "to-the-second");
    ASSERT_TRUE(tls->send(message));
    Frame got;
    ASSERT_TRUE(second->receive(9, got));
    EXPECT_EQ(message, got.wire);
    // The way back is checked too: the later client must be able to send, not just receive.
    const Bytes back = streamMessage(0x11, token, "from-the-second");
    ASSERT_TRUE(second->send(back));
    ASSERT_TRUE(tls->receive(9, got));
    EXPECT_EQ(back, got.wire);
}
} // namespace
