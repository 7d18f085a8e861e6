// The console of the real daemon, driven through a pipe on its standard
// input as an operator would type: initial commands, stop and start, a
// client's link in the connections dump, and q; and, with a peer, a static
// reflector and clients on TLS and UDP media, what each dump shows of them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/NetworkNamespace.h"
#include "server/ConsoleDaemon.h"
#include "server/DaemonProcess.h"
#include "server/MediaClient.h"
#include "server/RelayClient.h"
#include "server/WireBytes.h"
#include "shared/FreePorts.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

using DaemonProcess::ConsoleDaemon;
using DaemonProcess::waitForListening;
using RelayClients::Frame;
using RelayClients::RelayClient;

namespace
{

// Prepares a configuration file, an output file and a free port for a daemon that each test starts
// itself. The files belong to the fixture, so they outlive the ConsoleDaemon object local to the
// test body.
class ConsoleOfTheDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Without the binary there is nothing to drive, so the test is skipped and not failed. A
        // skip in SetUp also keeps the test body from running.
        if (!DaemonProcess::built())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();
        ::signal(SIGPIPE, SIG_IGN);
        // The process id in the name keeps test processes running at the same time from sharing an
        // id.
        _id = "console-test-" + std::to_string(::getpid());
        nlohmann::json configuration = _files.configuration(_id);
        // update() replaces whole top-level keys, so the limits object given here is all that
        // remains of that key. Its two thresholds are set to the value that stands for no CPU
        // limit, so a busy test machine does not get connections denied.
        configuration.update({{"ioPools", 1},
                              {"configurationCheckSignalName", ""},
                              {"limits",
                               {{"denyNewConnectionCpuThreshold", DaemonProcess::kNoCpuLimit},
                                {"warnAtCpuThreshold", DaemonProcess::kNoCpuLimit}}}});
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));
        _output.reset(new TestCerts::TempFile(""));
        // The port is only known to be free at this moment and is not held, so the daemon has to
        // bind it itself later.
        _port = FreePorts::freeTcpPort();
        ASSERT_GT(_port, 0);
    }

    std::unique_ptr<RelayClient> client() { return RelayClients::helloClient(_port); }

    // Registers the client on a stream and answers the token the server assigned. A refusal, a
    // missing reply or a reply without a token all give 0, so callers treat 0 as failure.
    static uint16_t registered(RelayClient& c, const std::string& streamId, uint16_t clientToken)
    {
        const nlohmann::json reply =
            c.request(1, 2, clientToken, {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", clientToken}});
        // The type is checked first because value() throws on JSON that is not an object.
        if (!reply.is_object() || reply.value("result", std::string()) != "OK")
            return 0;
        return reply.value("serverToken", uint16_t(0));
    }

    // The dumps print the id in capitals, while the configuration has it in small letters.
    std::string upperId() const
    {
        std::string id = _id;
        for (char& c : id)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return id;
    }

    std::string _id;
    int _port = 0;
    RelayClients::RelayServerFiles _files;
    std::unique_ptr<TestCerts::TempFile> _configuration, _output;
};

TEST_F(ConsoleOfTheDaemon, InitialCommandsStopStartAClientInTheDumpsAndQuit)
{
    // The three initial commands are checked in the order given here: each wait below starts from
    // the position where the previous text was found, so output in another order would not match.
    ConsoleDaemon daemon(_configuration->path(), _port, _output->path(), {"-ic:?", "-ic:-", "-ic:cfg"});
    ASSERT_TRUE(daemon.started());

    // The initial commands, each after its prompt, once the notice is out.
    const size_t notice =
        daemon.waitForOutput(std::string(81, '-') + "\nInitial commands will be executed in 2 seconds\n");
    ASSERT_NE(std::string::npos, notice) << daemon.output();
    const size_t help = daemon.waitForOutput("corvane> ?\n?.....................help\n", notice);
    ASSERT_NE(std::string::npos, help) << daemon.output();
    // An initial command is echoed after its prompt, here the single dash, and its own output
    // follows directly.
    const size_t line = daemon.waitForOutput("corvane> -\n\n\n-0" + std::string(81, '-'), help);
    ASSERT_NE(std::string::npos, line) << daemon.output();
    // The port was handed to the daemon on its start, so this line also shows that it reached the
    // running configuration.
    const size_t cfg = daemon.waitForOutput(
        "id........................" + upperId() + "\nlistenPort................" + std::to_string(_port) + "\n", line);
    ASSERT_NE(std::string::npos, cfg) << daemon.output();
    ASSERT_TRUE(waitForListening(_port, true));

    // stop takes the listener down; start brings everything back.
    ASSERT_TRUE(daemon.type("stop"));
    // Waiting for the listener to go away before typing start matters: otherwise the next wait
    // could be satisfied by the old listener.
    ASSERT_TRUE(waitForListening(_port, false)) << daemon.output();
    ASSERT_TRUE(daemon.type("start"));
    ASSERT_TRUE(waitForListening(_port, true)) << daemon.output();

    // Connected only after the restart, so everything below runs against the server that start
    // brought up.
    std::unique_ptr<RelayClient> a = client();
    std::unique_ptr<RelayClient> b = client();
    ASSERT_TRUE(a->connected() && b->connected());
    const uint16_t token = registered(*a, "console-group", 7);
    ASSERT_NE(0, token) << daemon.output();
    // Two clients with different tokens of their own, 7 and 8, must get the same server token for
    // the same stream. The dumps are searched for this one number.
    ASSERT_EQ(token, registered(*b, "console-group", 8));
    const RelayClients::Bytes media = RelayClients::streamMessage(0x77, token, "after-restart");
    ASSERT_TRUE(a->send(media));
    Frame got;
    ASSERT_TRUE(b->receive(9, got)) << daemon.output();
    // The frame must arrive byte for byte as it was sent.
    EXPECT_EQ(media, got.wire);

    // Remembers where the console output ends, so that the searches below cannot match text
    // printed before these commands.
    const size_t beforeDumps = daemon.console().size();
    ASSERT_TRUE(daemon.type("o"));
    const size_t connections = daemon.waitForOutput("\n---Connections-----------------\n\n   id=", beforeDumps);
    ASSERT_NE(std::string::npos, connections) << daemon.output();
    const std::string tokenLine = "   client tokens:\n     " + std::to_string(token) + "\n";
    ASSERT_NE(std::string::npos, daemon.waitForOutput(tokenLine + "   peer tokens:\n", connections)) << daemon.output();
    // Looks for a second copy of the same text by starting one character after the first. The
    // check above has made sure that a first copy exists, so the position found is a real one.
    const size_t secondClient = daemon.waitForOutput(tokenLine, daemon.console().find(tokenLine, connections) + 1);
    EXPECT_NE(std::string::npos, secondClient) << "both clients are listed\n" << daemon.output();

    // The statistics print despite a locale the machine does not have.
    ASSERT_TRUE(daemon.type("s"));
    ASSERT_NE(std::string::npos, daemon.waitForOutput("\tactive connections............2\n", connections))
        << daemon.output();
    ASSERT_TRUE(daemon.type("r"));
    // Stream ids are shown in capitals too: console-group was registered and CONSOLE-GROUP is
    // listed.
    ASSERT_NE(std::string::npos, daemon.waitForOutput("CONSOLE-GROUP=" + std::to_string(token) + "\n", connections))
        << daemon.output();

    ASSERT_TRUE(daemon.type("q"));
    // Leaving by q must be an orderly end: exit code 0, the final stopped line in the log and no
    // sign of the process having been killed.
    EXPECT_EQ(0, daemon.waitForExit()) << daemon.output();
    const std::string output = daemon.output();
    EXPECT_NE(std::string::npos, output.find("D/main: stopped")) << output;
    EXPECT_EQ(std::string::npos, output.find("ERROR: killing process")) << output;
}

// ---------------------------------------------------------------------------
// The dumps of a daemon with a peer, a reflector and clients

// In a network namespace of the test's own: the reflector needs a multicast
// interface (one end of a veth pair); peer and clients use its loopback.
class ConsoleOfALinkedDaemon : public ConsoleOfTheDaemon
{
  protected:
    static constexpr const char* kReflectorId = "refl-console";
    // Used for the reflector's additional destination and looked for again in the routing dump.
    static constexpr int kReflectorExtraPort = 7213;
    // How often the statistics are asked for while the peer link comes up.
    static constexpr int kAskEveryMs = 300;

    // The console's text from "from" up to the next prompt, once that prompt
    // is out; empty when it never comes.
    static std::string blockUpToPrompt(ConsoleDaemon& daemon, size_t from)
    {
        const size_t prompt = daemon.waitForOutput("corvane> ", from);
        if (prompt == std::string::npos)
            return std::string();
        // The prompt itself is left out, so a block can be compared with the expected text as a
        // whole.
        return daemon.console().substr(from, prompt - from);
    }

    // Types a command and answers its block: the text between the prompt it
    // was typed at and the next one.
    static std::string ask(ConsoleDaemon& daemon, const std::string& command)
    {
        // Taken before typing, since the answer may arrive at once. This relies on the previous
        // prompt being out already: a late one would be taken for the end of this block. Each
        // successful call ends at a prompt, which prepares the next call.
        const size_t from = daemon.console().size();
        if (!daemon.type(command))
            return std::string();
        return blockUpToPrompt(daemon, from);
    }
};

TEST_F(ConsoleOfALinkedDaemon, DumpsShowThePeerTheReflectorTheClientsAndDeveloperTestFiveDropsMedia)
{
    std::string why;
    // An ASSERT inside the lambda leaves only the lambda, not the test. The return value just
    // tells whether the namespace could be set up, with the reason in why.
    const bool ran = NetworkNamespace::runWithVethPair(
        [&]()
        {
            // The peer: a plain daemon this one dials.
            const std::string peerId = upperId() + "-PEER";
            const int peerPort = FreePorts::freeTcpPort();
            nlohmann::json peerConfiguration = _files.configuration(peerId);
            peerConfiguration["configurationCheckSignalName"] = "";
            TestCerts::TempFile peerFile(peerConfiguration.dump());
            // Stops the peer on every way out of the lambda, a failed ASSERT included. It is
            // declared before the daemon under test, and locals are destroyed in reverse order, so
            // that daemon goes first and its peer after it.
            struct Peer
            {
                pid_t pid = -1;
                ~Peer() { EXPECT_TRUE(DaemonProcess::stop(pid)); }
            } peer;
            ASSERT_TRUE(DaemonProcess::start(peerFile.path(), peerPort, "", peer.pid));

            const int mediaPort = FreePorts::freeUdpPort();
            // The braces decide the JSON type: pairs that start with a string become an object,
            // and the additional pair of braces around it makes a list with one element. The cfg
            // dump accordingly reports one peer.
            TestCerts::TempFile peering(
                nlohmann::json(
                    {{"peers", {{{"id", peerId}, {"host", {{"address", "127.0.0.1"}, {"port", peerPort}}}}}}})
                    .dump());
            // Starts again from the common files and not from the document of SetUp, so the
            // settings shared by both, such as the limits, are repeated here.
            nlohmann::json configuration = _files.configuration(_id);
            configuration.update({{"ioPools", 1},
                                  {"configurationCheckSignalName", ""},
                                  {"limits",
                                   {{"denyNewConnectionCpuThreshold", DaemonProcess::kNoCpuLimit},
                                    {"warnAtCpuThreshold", DaemonProcess::kNoCpuLimit}}},
                                  {"peeringConfigurationFileName", peering.path()},
                                  {"peeringConfigurationFileCheckSecs", 1},
                                  {"maxOutboundPeerConnectionIntervalDeltaSecs", 1},
                                  {"allowMulticastForwarding", true},
                                  {"multicastInterfaceName", "v0"},
                                  {"staticReflectors",
                                   {{{"id", kReflectorId},
                                     {"rx", {{"address", "239.77.4.1"}, {"port", 7210}}},
                                     {"tx", {{"address", "239.77.4.2"}, {"port", 7212}}},
                                     {"additionalTx", {{{"address", "10.77.0.2"}, {"port", kReflectorExtraPort}}}}}}},
                                  {"udpStreaming",
                                   {{"enabled", true},
                                    {"cryptoType", 1},
                                    {"listenPort", mediaPort},
                                    {"ipv4", {{"enabled", true}, {"external", {{"address", "127.0.0.1"}}}}},
                                    {"ipv6", {{"enabled", false}}}}}});
            // Replaces the file made in SetUp, which no daemon has read yet, since each test
            // starts its own.
            _configuration.reset(new TestCerts::TempFile(configuration.dump()));

            ConsoleDaemon daemon(_configuration->path(), _port, _output->path(), {});
            ASSERT_TRUE(daemon.started());
            // The first prompt must be out before ask() is used, as ask() takes the next prompt to
            // be the end of its answer.
            ASSERT_NE(std::string::npos, daemon.waitForOutput("corvane> ")) << daemon.output();
            ASSERT_TRUE(waitForListening(_port, true)) << daemon.output();

            // The statistics list the peer's tracker once its link is up.
            const std::string linkedTracker = ", pcsLinkedOutbound, static, tcp, traffic\n";
            std::string stats;
            // The link comes up in its own time, so the command is repeated until the dump shows
            // it. Only the pauses count towards the limit; the time ask() takes comes on top.
            for (int waited = 0; waited < DaemonProcess::kConsoleWaitMs; waited += kAskEveryMs)
            {
                stats = ask(daemon, "s");
                // Both texts are needed: the peer may be listed before its tracker reaches the
                // linked state.
                if (stats.find("\t\t" + peerId + ", ") != std::string::npos &&
                    stats.find(linkedTracker) != std::string::npos)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(kAskEveryMs));
            }
            EXPECT_NE(std::string::npos, stats.find("\tmapSize..........1\n\t\t---peers\n\t\t" + peerId + ", "))
                << "the block under s:\n"
                << stats << "\n"
                << daemon.output();
            // Fatal, unlike the check before it, because the subscription tests below cannot
            // succeed without the link.
            ASSERT_NE(std::string::npos, stats.find(linkedTracker)) << stats << "\n" << daemon.output();

            // The configuration: the peer from the peering file, transports
            // that are not enabled as off, all of it before the next prompt.
            const std::string cfg = ask(daemon, "cfg");
            // The configuration above has no websocket or quic section, so both ports must be
            // shown as off and not as a number.
            EXPECT_NE(std::string::npos, cfg.find("wsListenPort................off\n")) << cfg;
            EXPECT_NE(std::string::npos, cfg.find("quicListenPort..............off\n")) << cfg;
            EXPECT_NE(std::string::npos, cfg.find("peers.....................1\n\n" + peerId +
                                                  " @ 127.0.0.1:" + std::to_string(peerPort) + "\n"))
                << "the block under cfg:\n"
                << cfg << "\n"
                << daemon.output();

            // A client on a stream: the peer is subscribed to it.
            std::unique_ptr<RelayClient> tls = client();
            // Created directly and not through client(), because this connection sends a frame of
            // its own that lists the UDP capabilities. The reply is kept and later parsed as the
            // media offer.
            RelayClient udpSide(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get());
            ASSERT_TRUE(tls->connected() && udpSide.connected());
            ASSERT_TRUE(udpSide.send(WireBytes::wireFrame(
                19, 0, DaemonProcess::jsonPayload({{"capabilities", {"udpStreaming", "sharedKeyAes256FullIv"}}}))));
            Frame offerFrame;
            ASSERT_TRUE(udpSide.receive(16, offerFrame)) << daemon.output();
            const uint16_t token = registered(*tls, "console-linked", 7);
            ASSERT_NE(0, token) << daemon.output();
            const std::string subscribed = "   subscribed to peer key set:\n     CONSOLE-LINKED\n";
            std::string connections;
            // The subscription has to travel to the peer after the client has registered, so the
            // dump is asked for until it appears.
            for (int waited = 0; waited < DaemonProcess::kConsoleWaitMs; waited += kAskEveryMs)
            {
                connections = ask(daemon, "o");
                if (connections.find(subscribed) != std::string::npos)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(kAskEveryMs));
            }
            EXPECT_NE(std::string::npos, connections.find(", peerId=" + peerId + ", ")) << connections;
            EXPECT_NE(std::string::npos, connections.find(subscribed)) << "the block under o:\n" << connections;

            // The routing: the reflector and, on its route, its extra destination.
            const std::string routing = ask(daemon, "r");
            // The reflector was configured in small letters and is listed in capitals.
            EXPECT_NE(std::string::npos, routing.find("\n---Reflectors-----------------\nREFL-CONSOLE: useCount=1, "))
                << "the block under r:\n"
                << routing;
            // Address and port are joined by a dot, giving 10.77.0.2.7213. The blank line and the
            // Clients heading right after it show that this destination is the last entry of its
            // part.
            EXPECT_NE(std::string::npos,
                      routing.find("10.77.0.2." + std::to_string(kReflectorExtraPort) + "\n\n   ---Clients\n"))
                << routing;
            EXPECT_NE(std::string::npos, routing.find(subscribed)) << routing;

            // Developer test 5 drops the client's datagrams until given again.
            const nlohmann::json offer = nlohmann::json::parse(offerFrame.payload.begin(), offerFrame.payload.end());
            std::shared_ptr<MediaCrypto> crypto = std::make_shared<MediaCrypto>();
            ASSERT_TRUE(MediaClientTesting::deriveClientCrypto(offer, *crypto));
            MediaClientTesting::MediaClient media;
            media.take(offer, crypto);
            // Raised before each datagram, so the three keepalives go out with 1, 2 and 3 and none
            // repeats a number. Their bodies k1, k2 and k3 tell which one an answer belongs to.
            uint32_t counter = 0;
            MediaDatagram::InnerHeader header;
            RelayClients::Bytes body;
            // Proves that keys, address and port work while nothing is being dropped. Without it,
            // the silence further down could have another cause.
            media.send(MediaDatagram::kOpKeepalive, ++counter, RelayClients::Bytes{'k', '1'});
            ASSERT_TRUE(media.receive(header, body)) << "answered before the test";

            ask(daemon, "`5");
            // The log line is awaited before anything is sent, since a datagram that overtakes the
            // switch would still be answered.
            ASSERT_NE(std::string::npos, daemon.waitForLog("I/Corvane: devTest(5): will ignore udp traffic"));
            media.send(MediaDatagram::kOpKeepalive, ++counter, RelayClients::Bytes{'k', '2'});
            // This line shows that the datagram did arrive and was dropped. Only then does the
            // absence of an answer mean anything; checked earlier, it might just be too soon.
            ASSERT_NE(std::string::npos, daemon.waitForLog("but ignoring traffic")) << daemon.output();
            EXPECT_TRUE(media.nothingWaiting()) << "an ignored keepalive was answered";

            // The same command switches back, so it has to be given exactly once more to restore
            // the traffic.
            ask(daemon, "`5");
            ASSERT_NE(std::string::npos, daemon.waitForLog("I/Corvane: devTest(5): will accept udp traffic"));
            media.send(MediaDatagram::kOpKeepalive, ++counter, RelayClients::Bytes{'k', '3'});
            ASSERT_TRUE(media.receive(header, body)) << daemon.output();
            EXPECT_EQ(MediaDatagram::kOpKeepaliveResponse, header.op);
            // An answer carrying k2 would mean that the ignored keepalive had been kept and
            // handled later.
            EXPECT_EQ((RelayClients::Bytes{'k', '3'}), body) << "the ignored keepalive was never answered";

            // A stopped server says so to a show command.
            ask(daemon, "stop");
            const std::string stopped = ask(daemon, "s");
            // Compared as a whole, so the block may hold nothing else, such as part of a dump or
            // an echo of the typed command.
            EXPECT_EQ("the server is stopped\n", stopped) << daemon.output();
            EXPECT_NE(std::string::npos, daemon.output().find("I/main: corvane stopped")) << daemon.output();
            // Stopping with a peer, a reflector and clients still in place must not leave work
            // being queued on an executor that no longer takes it.
            EXPECT_EQ(std::string::npos, daemon.output().find("TaskExecutor enqueue failure")) << daemon.output();

            ASSERT_TRUE(daemon.type("q"));
            EXPECT_EQ(0, daemon.waitForExit()) << daemon.output();
        },
        why);
    // Reached without any check having run, so the result is a skip that gives the reason and not
    // a pass.
    if (!ran)
        GTEST_SKIP() << "network namespaces are not available here: " << why;
}

} // namespace
