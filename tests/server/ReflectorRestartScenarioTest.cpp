// An operator stops and starts a busy relay from its console while its
// clients register streams that ask for multicast reflection, send on them
// and leave, then quits it under the same load. Registrations queued while a
// stop runs must leave nothing behind (a reflector made then outlives the
// stop, its socket bound to a freed loop): every stop, start and the quit go
// by without a sanitizer report, and the daemon exits with status 0. The
// daemon runs in a network namespace of the test's own whose loopback carries
// multicast.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/NetworkNamespace.h"
#include "server/ConsoleDaemon.h"
#include "server/RelayClient.h"
#include "server/WireBytes.h"
#include "shared/FreePorts.h"
#include "shared/TestCertsHelpers.h"

namespace
{

using RelayClients::RelayClient;

constexpr int kClients = 12;
// Stream keys the clients share; each client takes up to kKeysPerClient of
// them at a time.
constexpr int kKeys = 6;
constexpr int kKeysPerClient = 3;
constexpr int kMessagesPerStream = 3;
// Registrations and unregistrations of one link before it goes.
constexpr int kBurstsPerLink = 4;
constexpr int kCycles = 8;
// Registrations answered between two of the operator's commands: enough
// that registrations are always on their way when the next one comes.
constexpr int kRegistrationsPerCycle = 40;
constexpr int kLoadWaitMs = 60000;
// A client that cannot connect (the server is stopped) tries again after this.
constexpr int kRetryPauseMs = 20;
// Bound of a client's links over the whole scenario.
constexpr int kMaxLinksPerClient = 2000;

// Group and ports of a key, each its own: what the daemon reflects.
nlohmann::json addressingOf(int key)
{
    return {{"multicastReflectRxAddress", "239.78.0." + std::to_string(key + 1)},
            {"multicastReflectRxPort", 7300 + key},
            {"multicastReflectTxAddress", "239.78.1." + std::to_string(key + 1)},
            {"multicastReflectTxPort", 7400 + key}};
}

// One client's life, in a bounded loop until told to end: a link that
// registers a few keys, sends on them and unregisters, a few times, then
// goes without a goodbye. Whatever the server answers or does not (it may be
// stopped at any moment) is taken as it comes.
class ChurningClient
{
  public:
    ChurningClient(int port, int index, std::atomic<int>& registered, const std::atomic<bool>& ending)
        : _port(port), _index(index), _registered(registered), _ending(ending)
    {
    }

    void run()
    {
        for (int link = 0; link < kMaxLinksPerClient && !_ending.load(); ++link)
        {
            if (!serveOneLink(link))
                std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
        }
    }

  private:
    // The clients' TLS contexts share the test identity's certificates,
    // which the TLS library completes on first use: one client sets up at a
    // time.
    static std::mutex& connectingLock()
    {
        static std::mutex lock;
        return lock;
    }

    // False when the link could not be made or went early.
    bool serveOneLink(int link)
    {
        std::unique_lock<std::mutex> connecting(connectingLock());
        RelayClient c(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get());
        connecting.unlock();
        if (!c.connected() || !c.send(WireBytes::wireFrame(
                                  19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))))
            return false;
        for (int burst = 0; burst < kBurstsPerLink && !_ending.load(); ++burst)
        {
            const int count = 1 + (_index + link + burst) % kKeysPerClient;
            const int first = (_index * kKeysPerClient + link + burst) % kKeys;
            // Sent at once, answered later: several registrations of the
            // link wait on the server together.
            for (int k = 0; k < count; ++k)
            {
                nlohmann::json body = {{"leafId", "leaf"},
                                       {"streamId", "reflected-" + std::to_string((first + k) % kKeys)},
                                       {"clientToken", k + 1}};
                body.update(addressingOf((first + k) % kKeys));
                if (!c.send(WireBytes::wireFrame(1, static_cast<uint32_t>(k + 1), DaemonProcess::jsonPayload(body))))
                    return false;
            }
            std::vector<uint16_t> tokens;
            for (int k = 0; k < count; ++k)
            {
                RelayClients::Frame reply;
                if (!c.receive(2, reply))
                    return false;
                const nlohmann::json answer =
                    nlohmann::json::parse(reply.payload.begin(), reply.payload.end(), nullptr, false);
                if (answer.is_object() && answer.value("result", std::string()) == "OK")
                {
                    tokens.push_back(answer.value("serverToken", uint16_t(0)));
                    ++_registered;
                }
            }
            for (uint16_t token : tokens)
            {
                for (int m = 0; m < kMessagesPerStream; ++m)
                {
                    if (!c.send(RelayClients::streamMessage(static_cast<uint32_t>(m), token, "reflected media")))
                        return false;
                }
            }
            // Every other link leaves its streams; the rest just go.
            if ((_index + link) % 2 == 0)
            {
                for (uint16_t token : tokens)
                {
                    if (!c.send(WireBytes::wireFrame(3, token, DaemonProcess::jsonPayload({{"serverToken", token}}))))
                        return false;
                }
            }
        }
        return true;
    }

    const int _port;
    const int _index;
    std::atomic<int>& _registered;
    const std::atomic<bool>& _ending;
};

// Every client on a thread of its own, from construction until end; a
// failing test ends them too.
class ClientThreads
{
  public:
    ClientThreads(int port, std::atomic<int>& registered)
    {
        for (int i = 0; i < kClients; ++i)
            _clients.emplace_back(new ChurningClient(port, i, registered, _ending));
        for (int i = 0; i < kClients; ++i)
            _threads.emplace_back([this, i]() { _clients[i]->run(); });
    }
    ~ClientThreads() { end(); }
    ClientThreads(const ClientThreads&) = delete;
    ClientThreads& operator=(const ClientThreads&) = delete;

    void end()
    {
        _ending.store(true);
        for (std::thread& t : _threads)
        {
            if (t.joinable())
                t.join();
        }
    }

  private:
    std::atomic<bool> _ending{false};
    std::vector<std::unique_ptr<ChurningClient>> _clients;
    std::vector<std::thread> _threads;
};

class ReflectorRestartScenario : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!DaemonProcess::builtForScenarios())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();
        if (::system("unshare -n true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "cannot make a network namespace here";
        ::signal(SIGPIPE, SIG_IGN);
    }

    // What a failure shows of the daemon: its sanitizer report, else the
    // end of its output.
    static std::string daemonFailure(const TestCerts::TempFile& output)
    {
        const std::string report = DaemonProcess::sanitizerReport(output.path());
        return report.empty() ? DaemonProcess::outputTail(output.path()) : report;
    }

    // Waits until kRegistrationsPerCycle more registrations were answered.
    bool registrationsGoOn(const std::atomic<int>& registered)
    {
        const int wanted = registered.load() + kRegistrationsPerCycle;
        for (int waited = 0; waited < kLoadWaitMs; waited += DaemonProcess::kPollMs)
        {
            if (registered.load() >= wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(DaemonProcess::kPollMs));
        }
        return false;
    }
};

TEST_F(ReflectorRestartScenario, ConsoleStopsAndStartsUnderReflectedRegistrationsAndQuitsCleanly)
{
    std::string why;
    const bool ran = NetworkNamespace::run(
        "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo",
        [&]()
        {
            RelayClients::RelayServerFiles files;
            nlohmann::json configuration = files.configuration("reflector-restart-" + std::to_string(::getpid()));
            configuration.update(nlohmann::json{{"allowMulticastForwarding", true}, {"multicastInterfaceName", "lo"}});
            TestCerts::TempFile configurationFile(configuration.dump());
            TestCerts::TempFile output("");
            const int port = FreePorts::freeTcpPort();
            std::atomic<int> registered{0};
            // Declared before the daemon: a failing test kills the daemon
            // first, and its clients then end at once.
            std::unique_ptr<ClientThreads> clients;
            // Information level: the console's "stopped" and "started" lines.
            DaemonProcess::ConsoleDaemon daemon(configurationFile.path(), port, output.path(), {"-ll:3"});
            ASSERT_TRUE(daemon.started());
            ASSERT_TRUE(DaemonProcess::waitForListening(port, true)) << daemonFailure(output);
            clients.reset(new ClientThreads(port, registered));

            for (int cycle = 0; cycle < kCycles; ++cycle)
            {
                SCOPED_TRACE("cycle " + std::to_string(cycle));
                ASSERT_TRUE(registrationsGoOn(registered)) << daemonFailure(output);
                size_t from = daemon.output().size();
                ASSERT_TRUE(daemon.type("stop"));
                ASSERT_NE(std::string::npos, daemon.waitForLog("corvane stopped", from)) << daemonFailure(output);
                from = daemon.output().size();
                ASSERT_TRUE(daemon.type("start"));
                ASSERT_NE(std::string::npos, daemon.waitForLog("corvane started", from)) << daemonFailure(output);
            }
            // Quit under the same load: the stop it runs is SIGTERM's.
            ASSERT_TRUE(registrationsGoOn(registered)) << daemonFailure(output);
            ASSERT_TRUE(daemon.type("q"));
            EXPECT_EQ(0, daemon.waitForExit()) << daemonFailure(output);
            EXPECT_EQ("", DaemonProcess::sanitizerReport(output.path()));
        },
        why);
    if (!ran)
        GTEST_SKIP() << "network namespaces are not available here: " << why;
}

} // namespace
