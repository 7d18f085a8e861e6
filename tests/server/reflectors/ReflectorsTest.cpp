// Reflectors through their own face and the registry that drives them: which
// addressing a link may bring, how many exist, who keeps them and their
// tokens, and the frame a datagram becomes.

#include <gtest/gtest.h>

#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/NetworkNamespace.h"
#include "config/CorvaneServer.h"
#include "server/FakeConnectionOwner.h"
#include "server/IoEventLoops.h"
#include "server/RecordingLink.h"
#include "server/ServerStatistics.h"
#include "server/StreamHooks.h"
#include "server/links/LinkTable.h"
#include "server/reflectors/Reflectors.h"
#include "server/reports/ReportSchedule.h"
#include "server/streams/Streams.h"
#include "server/tls/ServerTls.h"
#include "shared/BufferPool.h"
#include "shared/IPacketReceiver.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/UdpSocketConnection.h"

namespace
{

// Lines of the level whose text contains fragment.
int countWith(RecordingLogger& log, char level, const std::string& fragment)
{
    // The first character of a recorded line is its level, and the rest is searched for the
    // fragment. An empty line reads as a null character there, so it counts for no level letter.
    int n = 0;
    for (const std::string& line : log.lines())
        n += line[0] == level && line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

// What the server does with a reflector's datagrams: hands them to the
// reflectors. Called on the reflector's i/o loop.
class ForwardingReceiver : public IPacketReceiver
{
  public:
    // Stores the reference and nothing more. The fixture creates this receiver before the
    // reflectors it refers to, so the constructor must not call into them.
    explicit ForwardingReceiver(Reflectors& reflectors) : _reflectors(reflectors) {}
    // Connection events are accepted without any effect; the tests observe only datagrams and the
    // frames made of them.
    bool onPacketReceiverConnected(uint64_t) override { return true; }
    bool onPacketReceiverConnectFailed(uint64_t) override { return true; }
    bool onPacketReceiverDisconnected(uint64_t) override { return true; }
    // The cookie goes on unchanged as the first argument of onDatagram, the place where the
    // framing test below passes the stream's token.
    bool onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer) override
    {
        return _reflectors.onDatagram(cookie, buffer);
    }
    // The buffer comes from the reflectors, not straight from the pool, so a datagram read from a
    // socket takes the same allocation path, with its log budget, that the dry pool test calls
    // directly.
    ReferencedBuffer* allocatePacketBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        return _reflectors.allocateDatagramBuffer(data, length);
    }

  private:
    Reflectors& _reflectors;
};

// The streams and the reflectors wired as the server wires them, on one i/o
// loop; the test's thread plays "cvMainQ".
class ReflectorsTest : public ::testing::Test
{
  protected:
    ReflectorsTest()
    {
        // Runs after all members are built, and several tests change the configuration later
        // still. That works because the streams and reflectors look at these settings when they
        // are used, not when they are constructed.
        _configuration.allowMulticastForwarding = true;
        // Group joins stay on this machine.
        _configuration.multicastInterfaceName = "lo";
        _configuration.ipFamily = 4;
    }
    void SetUp() override
    {
        ASSERT_TRUE(_streams.prepare());
        // As the server does before its loops: other threads wake them.
        evthread_use_pthreads();
        // Must follow evthread_use_pthreads: libevent gives locks only to bases created after that
        // call, and the test's thread and the loop's thread both work with this one.
        _eventBases.start(1);
    }
    // The order matters. Streams and reflectors stop while the loop still runs, so no new frames
    // are injected when the kept ones are released; the loop's thread is joined before the bases
    // it runs on are freed.
    void TearDown() override
    {
        _streams.stop();
        _reflectors.stop();
        // Each injected frame carries one reference that the fixture owns from the moment the
        // callback stores it. A test that forwards such a frame must therefore not release it as
        // well.
        for (ReferencedBuffer* frame : injected())
            frame->release();
        _eventBases.exitAndJoin();
        _eventBases.freeBases();
    }

    // The link ends up with two holders, the link table the streams were given and the RefPtr
    // returned to the test, so a test can still read what was sent to it after forwarding.
    RefPtr<RecordingLink> client(uint64_t id)
    {
        RefPtr<RecordingLink> link = RefPtr<RecordingLink>::adopt(new RecordingLink(id, &_owner));
        _links.insert(RefPtr<IConnection>(link.get()));
        return link;
    }
    // Registers a link as a participant and returns the stream's token; a second link joining the
    // same key gets the same token. The false marks an ordinary registration, while the test of
    // extra destinations passes true there with no link at all.
    uint16_t join(const std::string& key, IConnection* link, const std::string& rx, int32_t rxPort,
                  const std::string& tx, int32_t txPort)
    {
        return _streams.registry().addStreamParticipant(key, false, link, rx, rxPort, tx, txPort, 0, "", {}, 0);
    }
    // Streams S0, S1, ... each with a group of its own.
    void fill(IConnection* link, int streams)
    {
        for (int i = 0; i < streams; ++i)
        {
            const std::string group = "239.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
            join("S" + std::to_string(i), link, group, 6000, group, 6000);
        }
    }
    // Undoes a join on both sides: the registry drops the link from the stream, and the link drops
    // the token from its own record. The first call is what may release the stream's reflector.
    void leave(IConnection* link, uint16_t token)
    {
        _streams.registry().removeConnectionStreamToken(link, token);
        link->removeClientToken(token);
    }
    // Goes from key to token to route. The pointer is borrowed from the registry, so the tests
    // look it up again after each change instead of keeping it.
    StreamRoute* route(const std::string& key)
    {
        return _streams.registry().findRoute(_streams.registry().findToken(key));
    }
    // Ids are given in lower case on purpose: the tests look the resulting streams up in upper
    // case, for example static-a as STATIC-A.
    static ConfigurationObjects::CorvaneReflector staticEntry(const char* id, const char* rx, int rxPort,
                                                              const char* tx, int txPort)
    {
        ConfigurationObjects::CorvaneReflector entry;
        entry.id = id;
        entry.rx.address = rx;
        entry.rx.port = rxPort;
        entry.tx.address = tx;
        entry.tx.port = txPort;
        return entry;
    }

    ConfigurationObjects::CorvaneServer _configuration;
    BufferPool _bufferPool;
    LinkTable _links;
    ServerStatistics _statistics;
    ReportSchedule _reports;
    ServerTls _tls;
    IoEventLoops _eventBases;
    // Binds a reference to _reflectors, which is declared further down and not yet constructed.
    // This is allowed as long as the reference is only stored, and the same holds for _hooks.
    ForwardingReceiver _receiver{_reflectors};
    FakeConnectionOwner _owner;
    StreamHooks _hooks{_reflectors};
    // Must be declared before _reflectors, whose initializer calls registry() and
    // groupRestrictions() on it.
    Streams _streams{_configuration, _links, _statistics, _reports, _tls, _bufferPool, _hooks};
    Reflectors _reflectors{_configuration,
                           _eventBases,
                           _receiver,
                           _bufferPool,
                           _streams.registry(),
                           _streams.groupRestrictions(),
                           [this](ReferencedBuffer* frame)
                           {
                               // Runs on the reflector's loop during live traffic and on the
                               // test's thread when a test calls onDatagram itself, so the list
                               // needs the lock. The frame is kept, not copied, and released in
                               // TearDown.
                               std::lock_guard<std::mutex> guard(_injectedLock);
                               _injected.push_back(frame);
                           }};

    // Frames the reflectors injected, from their i/o loop.
    std::vector<ReferencedBuffer*> injected()
    {
        // Returns a copy of the list, so a caller can walk it without the lock while the loop
        // keeps adding. The pointers in it take no further reference.
        std::lock_guard<std::mutex> guard(_injectedLock);
        return _injected;
    }

  private:
    // The lock and the list are declared after _reflectors, so they are constructed later and
    // destroyed earlier. The callback may run only between the end of construction and the stop in
    // TearDown.
    std::mutex _injectedLock;
    std::vector<ReferencedBuffer*> _injected;
};

struct AddressingCase
{
    const char* name;
    const char* rx;
    int rxPort;
    const char* tx;
    // The ports are int so that a row can hold a value beyond 16 bits. 70536 - 65536 = 5000, so a
    // check made after narrowing would see a harmless 5000 and accept the row.
    int txPort;
    bool accepted;
};

// Joins the fixture with the parameter interface, because TEST_P needs both in one class.
class LinkAddressing : public ReflectorsTest, public ::testing::WithParamInterface<AddressingCase>
{
};

TEST_P(LinkAddressing, OnlyGroupsOfOneFamilyOnPortsOfTheirOwn)
{
    // Gives the server two ports of its own, 7000 and 7001, for the rows that try to receive on
    // them. Without these settings those rows would have nothing to collide with.
    _configuration.udpStreaming.enabled = true;
    _configuration.udpStreaming.listenPort = 7000;
    _configuration.quic.enabled = true;
    _configuration.quic.listenPort = 7001;
    const AddressingCase& c = GetParam();
    // Returns null for accepted addressing and otherwise the text of the reason, which is printed
    // if the expectation fails.
    const char* refusal = _reflectors.refuseLinkAddressing(c.rx, c.rxPort, c.tx, c.txPort);
    EXPECT_EQ(c.accepted, refusal == nullptr) << (refusal != nullptr ? refusal : "accepted");

    // Through a registration: refused addressing leaves the stream without a
    // reflector and with one warning, and the registration still succeeds.
    RecordingLogger log;
    RefPtr<RecordingLink> a = client(1);
    const uint16_t token = join("ADDRESSED", a.get(), c.rx, c.rxPort, c.tx, c.txPort);
    ASSERT_NE(StreamRegistry::kNoToken, token);
    ASSERT_NE(nullptr, route("ADDRESSED"));
    EXPECT_EQ(c.accepted, route("ADDRESSED")->reflector != nullptr);
    EXPECT_EQ(c.accepted ? 0 : 1, countWith(log, 'W', "no reflector for ADDRESSED"));
    leave(a.get(), token);
}

const AddressingCase kAddressingCases[] = {
    {"Ipv4Groups", "239.1.1.1", 5000, "239.1.1.2", 5002, true},
    {"Ipv6Groups", "ff15::1", 5000, "ff15::2", 5000, true},
    {"LowestAndHighestPorts", "239.1.1.1", 1, "239.1.1.1", 65535, true},
    {"GroupJustAboveLocalControl", "224.0.1.1", 5000, "224.0.1.1", 5000, true},
    {"SiteScopeIpv6", "ff05::1:3", 5000, "ff05::1:3", 5000, true},
    {"TransmitToServersOwnPort", "239.1.1.1", 5000, "239.1.1.1", 7000, true},
    {"UnicastTransmit", "239.1.1.1", 5000, "10.1.2.3", 5000, false},
    {"LoopbackTransmit", "239.1.1.1", 5000, "127.0.0.1", 5000, false},
    {"UnicastReceive", "192.168.1.1", 5000, "239.1.1.1", 5000, false},
    {"BroadcastReceive", "255.255.255.255", 5000, "239.1.1.1", 5000, false},
    {"HostName", "group.example", 5000, "239.1.1.1", 5000, false},
    {"Ipv6Unicast", "ff15::1", 5000, "2001:db8::1", 5000, false},
    {"MixedFamilies", "239.1.1.1", 5000, "ff15::1", 5000, false},
    {"PortBeyond65535", "239.1.1.1", 5000, "239.1.1.1", 70536, false},
    {"ReceiveOnUdpMediaPort", "239.1.1.1", 7000, "239.1.1.1", 5000, false},
    {"ReceiveOnQuicPort", "239.1.1.1", 7001, "239.1.1.1", 5000, false},
    {"MdnsGroup", "224.0.0.251", 5000, "224.0.0.251", 5000, false},
    {"AllHostsTransmit", "239.1.1.1", 5000, "224.0.0.1", 5000, false},
    {"Ipv6LinkLocal", "ff02::fb", 5000, "ff02::fb", 5000, false},
    {"Ipv6InterfaceLocal", "ff01::1", 5000, "ff15::1", 5000, false},
};

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, LinkAddressing, ::testing::ValuesIn(kAddressingCases),
                         [](const ::testing::TestParamInfo<AddressingCase>& info) { return info.param.name; });

TEST_F(ReflectorsTest, TheTwoHundredFiftiethStreamGetsOneAndTheNextDoesNot)
{
    RecordingLogger log;
    RefPtr<RecordingLink> a = client(1);
    // Creates S0 to S249, which fills the limit exactly. The error must not appear yet, so a check
    // that is off by one in either direction fails here or at the next join.
    fill(a.get(), 250);
    EXPECT_EQ(250u, _reflectors.count());
    EXPECT_NE(nullptr, route("S249")->reflector);
    EXPECT_EQ(0, log.count('E', "too many reflectors - max is 250"));

    // Going over the limit costs the stream its reflector, not its registration: the token is
    // valid and the count stays at 250.
    const uint16_t token = join("S250", a.get(), "239.3.0.1", 6000, "239.3.0.1", 6000);
    EXPECT_NE(StreamRegistry::kNoToken, token);
    EXPECT_EQ(nullptr, route("S250")->reflector);
    EXPECT_EQ(250u, _reflectors.count());
    EXPECT_EQ(1, log.count('E', "too many reflectors - max is 250"));

    // A freed place is taken by the next stream that asks.
    leave(a.get(), _streams.registry().findToken("S0"));
    // S250 is not given the freed place afterwards. S1 to S249 hold 249 reflectors and S251 takes
    // the last one, which makes 250 again.
    join("S251", a.get(), "239.3.0.2", 6000, "239.3.0.2", 6000);
    EXPECT_NE(nullptr, route("S251")->reflector);
    EXPECT_EQ(250u, _reflectors.count());
}

TEST_F(ReflectorsTest, TheLastClientReleasesADynamicReflectorAndItsToken)
{
    RefPtr<RecordingLink> a = client(1);
    RefPtr<RecordingLink> b = client(2);
    // The first registration fixes the addressing; the second link's different group and port are
    // ignored, so the count stays at one.
    const uint16_t token = join("DYN", a.get(), "239.4.0.1", 6100, "239.4.0.1", 6100);
    // A later registration with other addressing uses the same reflector.
    EXPECT_EQ(token, join("DYN", b.get(), "239.4.0.9", 6109, "239.4.0.9", 6109));
    EXPECT_TRUE(_reflectors.has("DYN"));
    EXPECT_EQ(1u, _reflectors.count());

    leave(a.get(), token);
    EXPECT_TRUE(_reflectors.has("DYN"));
    EXPECT_TRUE(_streams.registry().isTokenUsed(token));

    // With the last participant gone, the reflector, the token and the key all go together. A
    // token that stayed in use would never become available to another stream.
    leave(b.get(), token);
    EXPECT_FALSE(_reflectors.has("DYN"));
    EXPECT_EQ(0u, _reflectors.count());
    EXPECT_FALSE(_streams.registry().isTokenUsed(token));
    EXPECT_EQ(StreamRegistry::kNoToken, _streams.registry().findToken("DYN"));
}

TEST_F(ReflectorsTest, StaticRoutesKeepTheirReflectorsAndTokens)
{
    // The restriction list is a blacklist with one element, which matches static-b in both its
    // receive and its transmit address.
    _configuration.multicastRestrictions.type = ConfigurationObjects::kindBlacklist;
    ConfigurationObjects::NetworkAddressRxTx refused;
    refused.rx.address = "239.5.0.2";
    refused.rx.port = 6200;
    refused.tx.address = "239.5.0.2";
    refused.tx.port = 6200;
    _configuration.multicastRestrictions.elements.push_back(refused);
    _configuration.staticReflectors = {
        staticEntry("static-a", "239.5.0.1", 6200, "239.5.0.1", 6200),
        // Refused by the restriction list: no reflector, the next still made.
        staticEntry("static-b", "239.5.0.2", 6200, "239.5.0.2", 6200),
        // The operator's own choice: exempt from the checks made on links.
        staticEntry("static-c", "224.0.0.251", 6200, "127.0.0.1", 6200),
    };
    RecordingLogger log;
    _reflectors.setupStaticReflectors();
    // Each entry stands alone: the refused one in the middle does not stop the one after it.
    EXPECT_TRUE(_reflectors.has("STATIC-A"));
    EXPECT_FALSE(_reflectors.has("STATIC-B"));
    EXPECT_TRUE(_reflectors.has("STATIC-C"));
    // The line names the entry as id @ receive address:port/transmit address:port, with the id
    // already in upper case.
    EXPECT_EQ(1, log.count('E', "cannot setup static reflector STATIC-B @ 239.5.0.2:6200/239.5.0.2:6200 - multicast "
                                "not allowed"));
    // A static stream has its token before any link has joined it, and that token must be the one
    // a link gets later.
    const uint16_t token = _streams.registry().findToken("STATIC-A");
    ASSERT_NE(StreamRegistry::kNoToken, token);
    EXPECT_TRUE(route("STATIC-A")->isStatic);

    RefPtr<RecordingLink> a = client(1);
    // A link may join without addressing, because the reflector already exists and there is
    // nothing to create.
    EXPECT_EQ(token, join("STATIC-A", a.get(), "", 0, "", 0));
    // This is the last and only participant, a departure that would remove a dynamic stream. The
    // static route keeps its token, its route and its reflector.
    leave(a.get(), token);
    EXPECT_TRUE(_reflectors.has("STATIC-A"));
    EXPECT_EQ(token, _streams.registry().findToken("STATIC-A"));
    ASSERT_NE(nullptr, route("STATIC-A"));
    EXPECT_NE(nullptr, route("STATIC-A")->reflector);
}

TEST_F(ReflectorsTest, ALinkOnAStaticRouteWithoutReflectorIsCheckedAsAnyLink)
{
    RefPtr<RecordingLink> a = client(1);
    // Dynamic streams use up every place first, so the static entry is refused for want of room
    // while its route is still created.
    fill(a.get(), 250);
    _configuration.staticReflectors = {staticEntry("late", "239.5.1.1", 6200, "239.5.1.1", 6200)};
    RecordingLogger log;
    _reflectors.setupStaticReflectors();
    EXPECT_EQ(1, log.count('E', "too many reflectors - max is 250"));
    ASSERT_NE(nullptr, route("LATE"));
    EXPECT_TRUE(route("LATE")->isStatic);
    EXPECT_EQ(nullptr, route("LATE")->reflector);
    // Frees one place, so that the refusal below can come only from the addressing and not from
    // the limit.
    leave(a.get(), _streams.registry().findToken("S0"));

    // The route is static, the addressing is the link's own.
    RefPtr<RecordingLink> b = client(2);
    // The transmit address is unicast. A static entry may use such an address, but here it comes
    // from a link, so it is refused even though the route is static.
    const uint16_t token = join("LATE", b.get(), "239.5.1.2", 6200, "10.0.0.1", 6200);
    EXPECT_FALSE(_reflectors.has("LATE"));
    EXPECT_EQ(1, countWith(log, 'W', "no reflector for LATE"));
    RefPtr<RecordingLink> c = client(3);
    join("LATE", c.get(), "239.5.1.2", 6200, "239.5.1.2", 6200);
    EXPECT_TRUE(_reflectors.has("LATE"));
    // Once there, a static route keeps it.
    leave(b.get(), token);
    leave(c.get(), token);
    EXPECT_TRUE(_reflectors.has("LATE"));
}

// A destination whose port is no whole number 0..65535 would be sent to at
// another port, cut to 16 bits: it is skipped with its text, escaped.
TEST_F(ReflectorsTest, ExtraDestinationsWithoutAPortNumberAreSkippedWithTheirText)
{
    const struct
    {
        // The text is the destination as configured, and shown is how the log must print it. They
        // differ only in the last row, where the escape character has to appear as the four
        // visible characters \x1b and never reach a terminal raw.
        const char* text;
        const char* shown;
    } refused[] = {
        {"239.5.2.3:abc", "239.5.2.3:abc"},
        {"239.5.2.4:70000", "239.5.2.4:70000"},
        {"239.5.2.5:-1", "239.5.2.5:-1"},
        {"239.5.2.6:6202x", "239.5.2.6:6202x"},
        {"239.5.2.7:\x1b[2J", "239.5.2.7:\\x1b[2J"},
    };
    // Valid destinations stand first and last with the refused ones between them, which shows that
    // a bad entry is skipped and does not end the list. Cut to 16 bits, 70000 would have become
    // port 4464 and -1 port 65535.
    std::vector<std::string> destinations = {"239.5.2.2:6201"};
    for (const auto& r : refused)
        destinations.push_back(r.text);
    destinations.push_back("239.5.2.8:65535");
    RecordingLogger log;
    // Registers the stream as static with no link behind it; the list of extra destinations is the
    // argument before the last.
    _streams.registry().addStreamParticipant("EXTRA", true, nullptr, "239.5.2.1", 6200, "239.5.2.1", 6200, 0, "",
                                             destinations, 0);
    ASSERT_NE(nullptr, route("EXTRA"));
    ASSERT_NE(nullptr, route("EXTRA")->reflector);
    std::vector<IDatagramSocketConnection::TxTarget> targets;
    route("EXTRA")->reflector->getAdditionalTx(targets);
    // Only the two valid targets remain, in the order in which they were given, and 65535 is
    // accepted as the highest port.
    ASSERT_EQ(2u, targets.size());
    EXPECT_EQ("239.5.2.2", targets[0].address);
    EXPECT_EQ(6201, targets[0].port);
    EXPECT_EQ("239.5.2.8", targets[1].address);
    EXPECT_EQ(65535, targets[1].port);
    for (const auto& r : refused)
    {
        EXPECT_EQ(1, log.count('E', std::string("reflector EXTRA: destination '") + r.shown +
                                        "' is not <address>:<port> (0 to 65535) - skipped"))
            << r.shown << "\n"
            << ::testing::PrintToString(log.lines());
    }
}

TEST_F(ReflectorsTest, StaticEntriesTheGroupRulesRefuseAreSkipped)
{
    _configuration.groupRestrictions.type = ConfigurationObjects::kindBlacklist;
    _configuration.groupRestrictions.elements = {"FORBIDDEN"};
    // SetUp has already prepared the streams with no group rules, so they are prepared again to
    // take in the rules set just above.
    ASSERT_TRUE(_streams.prepare());
    // The entry's id is in lower case and the rule's in upper case, so a match shows that the id
    // is converted before it is checked.
    _configuration.staticReflectors = {staticEntry("forbidden", "239.6.0.1", 6300, "239.6.0.1", 6300),
                                       staticEntry("", "239.6.0.2", 6300, "239.6.0.2", 6300),
                                       staticEntry("allowed", "239.6.0.3", 6300, "239.6.0.3", 6300)};
    RecordingLogger log;
    _reflectors.setupStaticReflectors();
    EXPECT_EQ(1u, _reflectors.count());
    EXPECT_TRUE(_reflectors.has("ALLOWED"));
    // Two lines are expected because the entry with an empty id is refused with the same words as
    // the forbidden one.
    EXPECT_EQ(2, countWith(log, 'E', "- locally restricted"));
}

TEST_F(ReflectorsTest, NothingIsReflectedWhileForwardingIsOff)
{
    _configuration.allowMulticastForwarding = false;
    RefPtr<RecordingLink> a = client(1);
    // The addressing itself is acceptable, so the switch alone is the reason that no reflector is
    // made, and the registration still yields a token.
    EXPECT_NE(StreamRegistry::kNoToken, join("OFF", a.get(), "239.7.0.1", 6400, "239.7.0.1", 6400));
    EXPECT_EQ(0u, _reflectors.count());
}

TEST_F(ReflectorsTest, ADatagramReachesTheClientsAsAStreamMessageWithTheToken)
{
    RefPtr<RecordingLink> a = client(1);
    RefPtr<RecordingLink> b = client(2);
    const uint16_t token = join("FRAMED", a.get(), "239.8.0.1", 6500, "239.8.0.1", 6500);
    join("FRAMED", b.get(), "", 0, "", 0);

    const std::vector<uint8_t> datagram = {0x00, 0xFF, 0x10, 0x20, 0x30};
    ReferencedBuffer* buffer = _reflectors.allocateDatagramBuffer(datagram.data(), datagram.size());
    ASSERT_NE(nullptr, buffer);
    // Called directly on the test's thread, so the frame is already in the list when the call
    // returns and no wait is needed.
    EXPECT_TRUE(_reflectors.onDatagram(token, buffer));
    ASSERT_EQ(1u, injected().size());
    // The test does by hand what the server does with an injected frame. The fixture keeps its
    // reference and releases the frame in TearDown.
    _streams.forward(ForwardingSource::reflector, 0, injected()[0], false, false, 0);

    // The frame is twelve bytes followed by the datagram unchanged, 12 + 5 = 17 bytes here. The
    // token fills the last two of the twelve with the high byte first, so 0x0102 would be sent as
    // 0x01, 0x02.
    std::vector<uint8_t> expected = {
        0x01, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0x00, 0x07, static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
    expected.insert(expected.end(), datagram.begin(), datagram.end());
    ASSERT_EQ(1u, a->sent.size());
    ASSERT_EQ(1u, b->sent.size());
    EXPECT_EQ(expected, a->sent[0]);
    EXPECT_EQ(expected, b->sent[0]);
}

// A group flooding a reflector while the pool is dry costs the log a budget
// of lines, not one fatal line a datagram.
TEST_F(ReflectorsTest, ADryPoolUnderAFloodWritesItsLineWithinABudget)
{
    RecordingLogger log;
    _bufferPool.setMaxActive(1);
    const std::vector<uint8_t> datagram(100, 0x5A);
    // Takes the only buffer the pool may hand out, so each allocation in the loop below must fail
    // until this one is released.
    ReferencedBuffer* held = _bufferPool.allocate(nullptr, 10);
    ASSERT_NE(nullptr, held);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(nullptr, _reflectors.allocateDatagramBuffer(datagram.data(), datagram.size()));
    held->release();
    _bufferPool.setMaxActive(0);
    // A thousand failures leave exactly the budgeted number of fatal lines and a single line about
    // suppression. The equality relies on the whole loop falling within one window of the budget.
    EXPECT_EQ(static_cast<int>(LogBudget::kLinesPerWindow),
              log.count('F', "cannot allocate a buffer in onPacketReceived"));
    int suppressions = 0;
    for (const std::string& line : log.lines())
        suppressions += line.find("suppressing the rest") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, suppressions);
}

// The test's thread plays "cvMainQ": it feeds the group and releases the
// reflector while the group floods the reflector's loop.
TEST_F(ReflectorsTest, AReflectorIsReleasedWhileItsGroupFloodsIt)
{
    std::string why;
    // Returns false, with the reason in why, when the namespace cannot be set up; the test is then
    // skipped and not failed.
    const bool ran = NetworkNamespace::runWithVethPair(
        [&]()
        {
            // The group is joined on v0 instead of the loopback interface, because the datagrams
            // here arrive over the interface pair.
            _configuration.multicastInterfaceName = "v0";
            RefPtr<RecordingLink> a = client(1);
            // Three rounds on the same key make the stream and its reflector anew each time, so
            // anything left behind by one release would meet the next creation.
            for (int round = 0; round < 3; ++round)
            {
                const uint16_t token = join("FLOOD", a.get(), "239.9.0.1", 6600, "239.9.0.1", 6600);
                ASSERT_TRUE(_reflectors.has("FLOOD"));
                // The list of frames is never emptied between rounds, so arrival is measured as
                // growth over this number.
                const size_t before = injected().size();

                std::atomic<bool> flooding{true};
                std::thread flood(
                    [&]()
                    {
                        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                        in_addr from = {};
                        // Picks the sending interface by its address. Without it the kernel would
                        // choose the interface by its routes, and the datagrams might never reach
                        // v0.
                        inet_pton(AF_INET, "10.77.0.2", &from);
                        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof(from));
                        sockaddr_in group = {};
                        group.sin_family = AF_INET;
                        group.sin_port = htons(6600);
                        inet_pton(AF_INET, "239.9.0.1", &group.sin_addr);
                        const uint8_t datagram[200] = {};
                        // The count ends the thread even if the flag were never cleared, so the
                        // join below cannot wait forever on this loop.
                        for (int sent = 0; flooding.load() && sent < 2000000; ++sent)
                            ::sendto(fd, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&group),
                                     sizeof(group));
                        ::close(fd);
                    });
                // Waits up to 20 seconds in steps of 5 ms for the first frame, so that the release
                // below meets a reflector which is really receiving.
                for (int waited = 0; injected().size() == before && waited < 20000; waited += 5)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // From the start of the thread to its join, only expectations that carry on are
                // used. A fatal assertion would return from the lambda and destroy a std::thread
                // that is still joinable, which terminates the process.
                EXPECT_GT(injected().size(), before);

                // Frames to the group as well, while the loop is busy.
                for (int i = 0; i < 100; ++i)
                {
                    // The token stands in bytes 10 and 11, high byte first, as in the frames made
                    // from datagrams, followed by two bytes of payload: 12 + 2 = 14.
                    const uint8_t message[14] = {1,    0,   9, 0, 0, 0, 0, 0, 4, 0, uint8_t(token >> 8), uint8_t(token),
                                                 0xAB, 0xCD};
                    ReferencedBuffer* frame = _bufferPool.allocate(message, sizeof(message));
                    _streams.forward(ForwardingSource::link, a->getId(), frame, false, false, 0);
                    // The test drops its own reference right after forwarding, while the
                    // reflector's loop may not have handled the frame yet.
                    frame->release();
                }

                // The release must come before the flag is cleared. Stopping the flood first would
                // let the loop fall idle and the test would no longer exercise a release under
                // load.
                leave(a.get(), token);
                EXPECT_FALSE(_reflectors.has("FLOOD"));
                flooding.store(false);
                // The thread uses the flag by reference, so it has to be joined before the flag
                // goes out of scope at the end of the round.
                flood.join();
            }
        },
        why);
    if (!ran)
        GTEST_SKIP() << "network namespaces are not available here: " << why;
}

} // namespace
