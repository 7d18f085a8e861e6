/*
 * Exercises MdnsManager with no event loop and no multicast traffic. TestMdnsManager swaps the
 * socket for one that records group sends, the clock is a number the tests move by hand, and
 * deliver() passes a DNS message to onPacketReceived as if the socket had read it. Group messages
 * are then read with sends->take(), which also empties the record, while unicast replies really
 * travel over loopback to an Asker. The fixture configures a manager but leaves start() to the
 * test, because names, TTL, TXT records and socket behaviour take effect there.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "discovery/DnsWireHelpers.h"
#include "discovery/MdnsManager.h"
#include "discovery/PacketSource.h"
#include "discovery/RecordingMdnsSocket.h"
#include "shared/IDatagramSocketConnection.h"
#include "shared/RecordingLogger.h"
#include "shared/ReferencedBuffer.h"

using DnsWire::Bytes;
using DnsWire::concat;
using DnsWire::header;
using DnsWire::u16;
using DnsWire::u32;

namespace
{

// Milliseconds, moved only by the tests. It is a global because fakeNow has no argument to find it
// by, and SetUp resets it so that no test starts from another's time.
int64_t gNowMs = 0;
int64_t fakeNow()
{
    return gNowMs;
}

class TestMdnsManager : public MdnsManager
{
  public:
    // Shared with the socket, so what was sent can still be read whatever becomes of the socket.
    std::shared_ptr<GroupSends> sends = std::make_shared<GroupSends>();
    // Both switches are read when the socket is created and so have to be set before start().
    bool socketStarts = true;
    bool withTxSocket = true;

  protected:
    IDatagramSocketConnection* createSocket() override
    {
        return new RecordingMdnsSocket(this, sends, socketStarts, withTxSocket);
    }
};

sockaddr_storage ipv4(const char* address, uint16_t port)
{
    sockaddr_storage s{};
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address, &in->sin_addr);
    return s;
}

// A socket on 127.0.0.1 standing for the asker of a unicast question.
class Asker
{
  public:
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for address.
    // The socket is bound before a question is delivered, so a reply waits in its queue until
    // receive() is called.
    Asker()
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t len = sizeof(local);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &len);
        address = ipv4("127.0.0.1", ntohs(local.sin_port));
    }
    ~Asker() { close(_fd); }

    // The next datagram; empty when none comes within the wait.
    Bytes receive(int waitMs)
    {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return {};
        uint8_t buffer[4096];
        ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }

    sockaddr_storage address{};

  private:
    int _fd = -1;
};

class MdnsManagerTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        gNowMs = 1000;
        manager = makeRef<TestMdnsManager>();
        manager->setClock(&fakeNow);
        manager->setPacketAllocator(&packets);
        manager->setHostName("srv1");
        manager->setServiceName("_corvane._tcp.local.");
        manager->setInterfaceName("lo");
        manager->setPort(7443);
        manager->setTtl(60);
    }
    // Also runs after tests that did not get the manager started or stopped it themselves, so
    // stop() has to bear both.
    void TearDown() override { manager->stop(); }

    void addDefaultTxt()
    {
        manager->addTxtRecord("ver", "1.263.9117");
        manager->addTxtRecord("cfsha1", "AB:CD");
        manager->addTxtRecord("domain", "example.org");
    }

    // Stands in for the socket's read: the message goes into a buffer obtained from the manager,
    // with the sender's address as raw bytes in its side buffer, from which the manager learns
    // whom to answer.
    void deliver(const Bytes& message, const sockaddr_storage& from)
    {
        ReferencedBuffer* buffer = manager->allocatePacketBuffer(0, message.data(), message.size());
        // This must succeed even with packets.refuse set, as the spacing test delivers a question
        // in that state and expects the failure at the answer.
        ASSERT_NE(nullptr, buffer);
        buffer->sideBuffer().assign(reinterpret_cast<const unsigned char*>(&from), sizeof(from));
        EXPECT_TRUE(manager->onPacketReceived(0, buffer));
    }

    size_t countLines(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& line : logger.lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    RecordingLogger logger;
    PacketSource packets;
    RefPtr<TestMdnsManager> manager;
};

TEST_F(MdnsManagerTest, AnnouncementHasTheExactBytes)
{
    addDefaultTxt();
    ASSERT_TRUE(manager->start());
    manager->tick();
    std::vector<Bytes> sent = manager->sends->take();
    ASSERT_EQ(1u, sent.size());

    auto str = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    // The header takes 12 bytes, so the labels of the service name start at 12, 21 and 26 and the
    // name ends at 33. Ten bytes of type, class, TTL and length bring the PTR target to 43. The
    // SRV record starts at 50 and its target at 68, after 12 bytes of record header and 6 of
    // priority, weight and port. The TXT length 47 is 15 + 13 + 19, counting the length byte of
    // each string. The PTR alone lacks the 0x8000 cache-flush bit, being a shared record.
    const Bytes expected = concat({
        header(0, 0x8400, 0, 1, 0, 3),
        // PTR _corvane._tcp.local -> srv1._corvane._tcp.local, class IN, TTL 60
        DnsWire::name("_corvane._tcp.local"),
        u16(12),
        u16(0x0001),
        u32(60),
        u16(7),
        Bytes{4},
        str("srv1"),
        Bytes{0xC0, 12},
        // SRV srv1._corvane._tcp.local (at 43): 0 0 7443 srv1.local (srv1 at 68, local at 26)
        Bytes{0xC0, 43},
        u16(33),
        u16(0x8001),
        u32(60),
        u16(13),
        u16(0),
        u16(0),
        u16(7443),
        Bytes{4},
        str("srv1"),
        Bytes{0xC0, 26},
        // A srv1.local 127.0.0.1
        Bytes{0xC0, 68},
        u16(1),
        u16(0x8001),
        u32(60),
        u16(4),
        Bytes{127, 0, 0, 1},
        // TXT srv1._corvane._tcp.local: the three pairs in order
        Bytes{0xC0, 43},
        u16(16),
        u16(0x8001),
        u32(60),
        u16(47),
        Bytes{14},
        str("ver=1.263.9117"),
        Bytes{12},
        str("cfsha1=AB:CD"),
        Bytes{18},
        str("domain=example.org"),
    });
    EXPECT_EQ(expected, sent[0]);
    EXPECT_EQ(expected, Bytes(manager->announcement(), manager->announcement() + manager->announcementLength()));
}

struct IntervalCase
{
    const char* name;
    int32_t ttl;
    // 45000 is three quarters of 60 seconds. For 3 and 1 seconds that would be 2250 and 750, and
    // the expected 3000 and 1000 are these rounded up to a full second.
    int64_t intervalMs;
    bool warns;
};

// googletest prints the parameter through this overload; otherwise it would show the struct's raw
// bytes.
void PrintTo(const IntervalCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnnouncementInterval : public MdnsManagerTest, public testing::WithParamInterface<IntervalCase>
{
};

TEST_P(AnnouncementInterval, RepeatsBeforeTheRecordsExpire)
{
    const IntervalCase& c = GetParam();
    manager->setTtl(c.ttl);
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(c.warns ? 1u : 0u, countLines("is below 1 - using 60 seconds"));
    EXPECT_EQ(c.intervalMs, manager->announcementIntervalMs());

    // The first tick announces at once; then one announcement per interval.
    manager->tick();
    EXPECT_EQ(1u, manager->sends->take().size());
    const int64_t start = gNowMs;
    // Ticks once a second for three intervals. With 45000 that is 135 ticks, of which those at 45,
    // 90 and 135 seconds send and the others must send nothing.
    for (int64_t t = start + 1000; t <= start + 3 * c.intervalMs; t += 1000)
    {
        gNowMs = t;
        manager->tick();
        size_t expected = (t - start) % c.intervalMs == 0 ? 1u : 0u;
        EXPECT_EQ(expected, manager->sends->take().size()) << "at +" << (t - start) << " ms";
    }
    DnsWire::Message m = DnsWire::decode(manager->announcement(), manager->announcementLength());
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(c.warns ? 60u : static_cast<uint32_t>(c.ttl), m.answers[0].ttl);
}

INSTANTIATE_TEST_SUITE_P(Table, AnnouncementInterval,
                         testing::Values(IntervalCase{"Ttl60", 60, 45000, false}, IntervalCase{"Ttl3", 3, 3000, false},
                                         IntervalCase{"Ttl1", 1, 1000, false},
                                         IntervalCase{"TtlZeroTakes60", 0, 45000, true},
                                         IntervalCase{"NegativeTtlTakes60", -5, 45000, true}),
                         [](const testing::TestParamInfo<IntervalCase>& info) { return std::string(info.param.name); });

TEST_F(MdnsManagerTest, AnnouncementWithoutPacketIsRetriedAtTheNextTick)
{
    ASSERT_TRUE(manager->start());
    packets.refuse = true;
    manager->tick();
    EXPECT_EQ(1u, countLines("could not allocate a packet for mdns announcement"));
    EXPECT_TRUE(manager->sends->take().empty());
    packets.refuse = false;
    // The failed announcement must not count as sent: the retry comes 1000 ms later, far inside
    // the 45000 ms interval that a TTL of 60 gives.
    gNowMs += 1000;
    manager->tick();
    EXPECT_EQ(1u, manager->sends->take().size());
}

TEST_F(MdnsManagerTest, NoAnnouncementWhenStoppedOrNotStarted)
{
    manager->tick();
    ASSERT_TRUE(manager->start());
    manager->stop();
    manager->tick();
    EXPECT_TRUE(manager->sends->take().empty());
}

TEST_F(MdnsManagerTest, SocketThatDoesNotStartFailsTheStart)
{
    manager->socketStarts = false;
    EXPECT_FALSE(manager->start());
    EXPECT_FALSE(manager->isRunning());
    EXPECT_EQ(1u, countLines("could not start the mdns socket"));
}

struct NameCase
{
    const char* name;
    std::string hostName;
    std::string serviceName;
    bool starts;
    std::string instance; // the PTR target when it starts
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class Names : public MdnsManagerTest, public testing::WithParamInterface<NameCase>
{
};

TEST_P(Names, UnwritableNamesFailTheStart)
{
    const NameCase& c = GetParam();
    manager->setHostName(c.hostName);
    manager->setServiceName(c.serviceName);
    EXPECT_EQ(c.starts, manager->start());
    EXPECT_EQ(c.starts, manager->isRunning());
    if (!c.starts)
    {
        // Searching backwards from position 0 tests for a prefix, here the level letter and the
        // class name. A bad name must be reported exactly once.
        size_t errors = 0;
        for (const std::string& line : logger.lines())
            errors += line.rfind("E MdnsManager ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(1u, errors) << testing::PrintToString(logger.lines());
        return;
    }
    DnsWire::Message m = DnsWire::decode(manager->announcement(), manager->announcementLength());
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(c.instance, m.answers[0].target);
}

// 63 bytes is the longest label DNS allows, so 63 and 64 stand on either side of the limit. A
// final dot on the service name makes no difference to the instance name. Rows that fail to start
// leave the instance empty, as the test returns before comparing it.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    testing::Values(NameCase{"Default", "srv1", "_corvane._tcp.local.", true, "srv1._corvane._tcp.local."},
                    NameCase{"ServiceWithoutFinalDot", "srv1", "_corvane._tcp.local", true,
                             "srv1._corvane._tcp.local."},
                    NameCase{"Label63", std::string(63, 'h'), "_corvane._tcp.local.", true,
                             std::string(63, 'h') + "._corvane._tcp.local."},
                    NameCase{"Label64", std::string(64, 'h'), "_corvane._tcp.local.", false, ""},
                    NameCase{"EmptyHost", "", "_corvane._tcp.local.", false, ""},
                    NameCase{"EmptyLabelInService", "srv1", "_corvane.._tcp.local.", false, ""},
                    NameCase{"NameOver255", "srv1", std::string(240, 'x') + "._tcp.local.", false, ""}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(MdnsManagerTest, TxtPairsBeyondTheLimitsAreDroppedWithAWarning)
{
    // The key, the equals sign and 300 characters make 305 bytes, over the 255 that one TXT string
    // can hold. The pair is dropped without using up a place, so k0 to k15 fill the sixteen and
    // k16 is turned away.
    manager->addTxtRecord("long", std::string(300, 'x'));
    for (int i = 0; i < 17; ++i)
        manager->addTxtRecord("k" + std::to_string(i), "v");
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(16u, manager->txtRecordCount());
    EXPECT_EQ(1u, countLines("dropping mdns TXT record 'k16': more than 16 TXT records"));
    EXPECT_EQ(1u, countLines("dropping mdns TXT record 'long': longer than 255 bytes"));

    manager->stop();
    manager = makeRef<TestMdnsManager>();
    manager->setPacketAllocator(&packets);
    manager->setHostName("srv1");
    manager->setServiceName("_corvane._tcp.local.");
    manager->setInterfaceName("lo");
    manager->setClock(&fakeNow);
    // 250 bytes each: seven fit into 2048 bytes with the other records.
    for (int i = 0; i < 10; ++i)
        manager->addTxtRecord("k" + std::to_string(i), std::string(247, 'v'));
    ASSERT_TRUE(manager->start());
    // Each string takes 251 bytes with its length byte. The records before them and the TXT
    // record's header take 103, so seven strings give 103 + 1757 = 1860 and an eighth would give
    // 2111, over 2048. The other three of the ten are dropped.
    EXPECT_LE(manager->announcementLength(), MdnsManager::kAnnouncementCapacity);
    EXPECT_EQ(7u, manager->txtRecordCount());
    EXPECT_EQ(3u, countLines("the announcement would exceed 2048 bytes"));

    // The largest answer still goes out, by multicast and by unicast.
    Asker asker;
    deliver(concat({header(1, 0, 1, 0, 0, 0), DnsWire::question("_corvane._tcp.local", 12, 1)}),
            ipv4("127.0.0.1", 5353));
    std::vector<Bytes> sent = manager->sends->take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(7u, DnsWire::decode(sent[0]).additional[2].strings.size());
    // The same name at the same instant, yet answered again: the spacing of direct replies is kept
    // apart from that of group answers.
    deliver(concat({header(2, 0, 1, 0, 0, 0), DnsWire::question("_corvane._tcp.local", 12, 0x8001)}), asker.address);
    DnsWire::Message m = DnsWire::decode(asker.receive(5000));
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(3u, m.additional.size());
    EXPECT_EQ(7u, m.additional[2].strings.size());
}

enum class Reply
{
    None,
    Unicast,
    Multicast
};

struct AnswerCase
{
    const char* name;
    std::string question;
    uint16_t type;
    uint16_t rclass;
    // Chooses both the sender's address and the withTxSocket switch, so a row off the link has
    // neither an asker that can be reached nor a way to send to it directly.
    bool onLink;
    uint16_t flags;
    Reply reply;
    uint16_t answerType;
    std::string answerTarget; // PTR or SRV target
    std::vector<uint16_t> additionalTypes;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerMatrix : public MdnsManagerTest, public testing::WithParamInterface<AnswerCase>
{
};

TEST_P(AnswerMatrix, AnswersItsOwnNames)
{
    const AnswerCase& c = GetParam();
    addDefaultTxt();
    manager->withTxSocket = c.onLink;
    ASSERT_TRUE(manager->start());
    Asker asker;
    sockaddr_storage from = c.onLink ? asker.address : ipv4("192.0.2.7", 5353);
    deliver(concat({header(0x4242, c.flags, 1, 0, 0, 0), DnsWire::question(c.question, c.type, c.rclass)}), from);

    std::vector<Bytes> group = manager->sends->take();
    // An expected reply gets up to 5 seconds, to allow for a slow machine; proving that none comes
    // costs 50 ms a row. Off the link the question does not name the asker as its sender, so the
    // asker is not read.
    Bytes direct = c.onLink ? asker.receive(c.reply == Reply::Unicast ? 5000 : 50) : Bytes{};
    if (c.reply == Reply::None)
    {
        EXPECT_TRUE(group.empty());
        EXPECT_TRUE(direct.empty());
        return;
    }
    Bytes reply;
    if (c.reply == Reply::Unicast)
    {
        EXPECT_TRUE(group.empty());
        reply = direct;
    }
    else
    {
        EXPECT_TRUE(direct.empty());
        ASSERT_EQ(1u, group.size());
        reply = group[0];
    }
    DnsWire::Message m = DnsWire::decode(reply);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(0x8400, m.flags);
    ASSERT_EQ(1u, m.answers.size());
    EXPECT_EQ(c.answerType, m.answers[0].type);
    // Plain class IN, where the announcement writes 0x8001 for its SRV, A and TXT records: replies
    // to questions leave the cache-flush bit out.
    EXPECT_EQ(1, m.answers[0].rclass);
    if (!c.answerTarget.empty())
    {
        EXPECT_EQ(c.answerTarget, m.answers[0].target);
    }
    std::vector<uint16_t> additional;
    for (const DnsWire::Record& r : m.additional)
    {
        additional.push_back(r.type);
        EXPECT_EQ(1, r.rclass);
        EXPECT_EQ(60u, r.ttl);
    }
    EXPECT_EQ(c.additionalTypes, additional);
    // A direct reply repeats the id and the question, unicast bit included, and gives the answer a
    // TTL of 10 while the additional records keep 60. A group answer has id 0, no question and the
    // full TTL.
    if (c.reply == Reply::Unicast)
    {
        EXPECT_EQ(0x4242, m.id);
        ASSERT_EQ(1u, m.questions.size());
        EXPECT_EQ(c.type, m.questions[0].type);
        EXPECT_EQ(0x8001, m.questions[0].rclass);
        EXPECT_EQ(10u, m.answers[0].ttl);
    }
    else
    {
        EXPECT_EQ(0, m.id);
        EXPECT_TRUE(m.questions.empty());
        EXPECT_EQ(60u, m.answers[0].ttl);
    }
}

const char* const kEnumeration = "_services._dns-sd._udp.local";
const char* const kService = "_corvane._tcp.local";
const char* const kInstance = "srv1._corvane._tcp.local";
const char* const kHost = "srv1.local";
// Record types SRV 33, A 1 and TXT 16. The lists shrink because a record that is itself the answer
// is not repeated: a question for the instance's SRV brings A and TXT, one for the host's A brings
// TXT alone.
const std::vector<uint16_t> kSrvATxt = {33, 1, 16};
const std::vector<uint16_t> kATxt = {1, 16};
const std::vector<uint16_t> kTxt = {16};

// Type 255 is ANY and class 255 any class; ANY on the service name brings its PTR. A question with
// the unicast bit (0x8001) is answered directly to an asker on the link and through the group
// otherwise. A message flagged 0x8400 is a response, so the question in it is passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerMatrix,
    testing::Values(
        AnswerCase{"EnumerationPtr", kEnumeration, 12, 1, true, 0, Reply::Multicast, 12, "_corvane._tcp.local.", {}},
        AnswerCase{"EnumerationA", kEnumeration, 1, 1, true, 0, Reply::None, 0, "", {}},
        AnswerCase{"ServicePtr", kService, 12, 1, true, 0, Reply::Multicast, 12, "srv1._corvane._tcp.local.", kSrvATxt},
        AnswerCase{"ServiceAny", kService, 255, 1, true, 0, Reply::Multicast, 12, "srv1._corvane._tcp.local.",
                   kSrvATxt},
        AnswerCase{"ServiceFinalDotAndAnyClass", std::string(kService) + ".", 12, 255, true, 0, Reply::Multicast, 12,
                   "srv1._corvane._tcp.local.", kSrvATxt},
        AnswerCase{"ServiceSrv", kService, 33, 1, true, 0, Reply::None, 0, "", {}},
        AnswerCase{"InstanceSrv", kInstance, 33, 1, true, 0, Reply::Multicast, 33, "srv1.local.", kATxt},
        AnswerCase{"InstanceTxtNotAnswered", kInstance, 16, 1, true, 0, Reply::None, 0, "", {}},
        AnswerCase{"HostA", kHost, 1, 1, true, 0, Reply::Multicast, 1, "", kTxt},
        AnswerCase{"HostAaaaNotAnswered", kHost, 28, 1, true, 0, Reply::None, 0, "", {}},
        AnswerCase{"HostUpperCaseNotAnswered", "SRV1.LOCAL", 1, 1, true, 0, Reply::None, 0, "", {}},
        AnswerCase{"OtherHostNotAnswered", "srv2.local", 1, 1, true, 0, Reply::None, 0, "", {}},
        AnswerCase{"OtherTypeNotAnswered", kHost, 13, 1, true, 0, Reply::None, 0, "", {}},
        AnswerCase{"ServicePtrQu", kService, 12, 0x8001, true, 0, Reply::Unicast, 12, "srv1._corvane._tcp.local.",
                   kSrvATxt},
        AnswerCase{"HostAQu", kHost, 1, 0x8001, true, 0, Reply::Unicast, 1, "", kTxt},
        AnswerCase{"QuFromOffLinkGoesToTheGroup", kService, 12, 0x8001, false, 0, Reply::Multicast, 12,
                   "srv1._corvane._tcp.local.", kSrvATxt},
        AnswerCase{"QuestionInResponseIgnored", kService, 12, 1, true, 0x8400, Reply::None, 0, "", {}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(MdnsManagerTest, MulticastAnswersAreSpacedPerNameAndType)
{
    ASSERT_TRUE(manager->start());
    const Bytes ptr = concat({header(1, 0, 1, 0, 0, 0), DnsWire::question(kService, 12, 1)});
    // ANY on the service name yields the same PTR as the question above, so the two share one
    // spacing.
    const Bytes any = concat({header(1, 0, 1, 0, 0, 0), DnsWire::question(kService, 255, 1)});
    const Bytes host = concat({header(1, 0, 1, 0, 0, 0), DnsWire::question(kHost, 1, 1)});
    const sockaddr_storage from = ipv4("127.0.0.1", 5353);

    deliver(ptr, from);
    deliver(any, from);  // the same answer record
    deliver(host, from); // another name
    EXPECT_EQ(2u, manager->sends->take().size());
    // The first answer went out at 1000. At 1999 the question is still inside the 1000 ms window
    // and gets nothing, and at 2000 it is answered, so an unanswered question does not extend the
    // window.
    gNowMs += 999;
    deliver(ptr, from);
    EXPECT_EQ(0u, manager->sends->take().size());
    gNowMs += 1;
    deliver(ptr, from);
    EXPECT_EQ(1u, manager->sends->take().size());

    // No packet: nothing sent, and the next question is not held back.
    gNowMs += 5000;
    packets.refuse = true;
    deliver(ptr, from);
    EXPECT_EQ(1u, countLines("could not allocate a packet for mdns sendto"));
    packets.refuse = false;
    deliver(ptr, from);
    EXPECT_EQ(1u, manager->sends->take().size());
}

// A query of 640 questions, each 6 bytes: a pointer to the first name (or
// the name itself for the first one), the type and the class.
Bytes repeatedQuestions(const std::vector<std::string>& names, uint16_t type, uint16_t rclass, size_t count = 640)
{
    Bytes message = header(7, 0, static_cast<uint16_t>(count), 0, 0, 0);
    std::vector<size_t> offsets;
    for (size_t i = 0; i < count; ++i)
    {
        const size_t which = i % names.size();
        if (i < names.size())
        {
            // Noted before the name is appended, while the message's size is still the offset at
            // which it will start: 12 for the first name.
            offsets.push_back(message.size());
            message = concat({message, DnsWire::question(names[which], type, rclass)});
            continue;
        }
        // The two top bits mark a compression pointer and the other 14 hold the offset, so a name
        // at 12 is written 0xC00C. The full names stand at the front, which keeps their offsets
        // well inside 14 bits.
        const uint16_t pointer = static_cast<uint16_t>(0xC000 | offsets[which]);
        message = concat({message, u16(pointer), u16(type), u16(rclass)});
    }
    return message;
}

struct FloodCase
{
    const char* name;
    std::vector<std::string> names; // asked in turn, 640 questions in all
    uint16_t rclass;
    size_t queries;       // the same query, delivered at one instant
    size_t answeredNames; // of this server, among the names
    size_t unicastReplies;
    size_t groupReplies;
};

void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuestionFlood : public MdnsManagerTest, public testing::WithParamInterface<FloodCase>
{
};

TEST_P(QuestionFlood, GetsABoundedReply)
{
    const FloodCase& c = GetParam();
    addDefaultTxt();
    ASSERT_TRUE(manager->start());
    Asker asker;
    const Bytes query = repeatedQuestions(c.names, DnsCodec::kTypeAny, c.rclass);
    const bool unicast = (c.rclass & 0x8000) != 0;
    if (c.names.size() == 1)
    {
        // 12 header bytes, 25 for the first question with its 21-byte name, and 639 times 6 for
        // the rest make 3871.
        ASSERT_EQ(3871u, query.size()); // the size of the query seen in the field
    }

    // Reads until the asker is silent. Up to the expected number a read may wait 5 seconds; after
    // that a short wait is enough to catch a reply too many.
    auto unicastReplies = [&](size_t expected)
    {
        size_t n = 0;
        while (!asker.receive(n < expected ? 5000 : 50).empty())
            ++n;
        return n;
    };
    for (size_t i = 0; i < c.queries; ++i)
        deliver(query, asker.address);
    // With unicast queries the first uses up the direct reply of each name, the second falls back
    // to one group answer per name, and then both spacings are closed. With four names and 100
    // queries, 64000 questions bring 8 messages.
    EXPECT_EQ(c.unicastReplies, unicastReplies(c.unicastReplies));
    EXPECT_EQ(c.groupReplies, manager->sends->take().size());

    // Once the spacings have passed, the query is answered again in full.
    gNowMs += std::max(MdnsManager::kMulticastAnswerSpacingMs, MdnsManager::kUnicastAnswerSpacingMs);
    // The longer of the two spacings has passed, so direct replies are open again and nothing
    // needs to fall back to the group.
    deliver(query, asker.address);
    EXPECT_EQ(unicast ? c.answeredNames : 0u, unicastReplies(unicast ? c.answeredNames : 0u));
    EXPECT_EQ(unicast ? 0u : c.answeredNames, manager->sends->take().size());
}

// Asked in turn 640 times, the first four, which the server owns, come up 107 times each and the
// two foreign ones 106 times.
const std::vector<std::string> kEveryName = {kEnumeration, kService, kInstance, kHost, "srv2.local", "_x._tcp.local"};

INSTANTIATE_TEST_SUITE_P(Table, QuestionFlood,
                         testing::Values(
                             // One answer for the one name asked 640 times.
                             FloodCase{"UnicastOneName", {kService}, 0x8001, 1, 1, 1, 0},
                             FloodCase{"GroupOneName", {kService}, 1, 1, 1, 0, 1},
                             // One answer for each of the four names of this server; none for the others.
                             FloodCase{"UnicastEveryName", kEveryName, 0x8001, 1, 4, 4, 0},
                             FloodCase{"GroupEveryName", kEveryName, 1, 1, 4, 0, 4},
                             // Repeated within the spacing: one unicast answer per name, then one to the group.
                             FloodCase{"UnicastRepeated", {kService}, 0x8001, 100, 1, 1, 1},
                             FloodCase{"UnicastEveryNameRepeated", kEveryName, 0x8001, 100, 4, 4, 4},
                             FloodCase{"GroupEveryNameRepeated", kEveryName, 1, 100, 4, 0, 4}),
                         [](const testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

TEST_F(MdnsManagerTest, OwnAnnouncementHeardBackIsNotAnswered)
{
    addDefaultTxt();
    ASSERT_TRUE(manager->start());
    manager->tick();
    ASSERT_EQ(1u, manager->sends->take().size());
    const Bytes own(manager->announcement(), manager->announcement() + manager->announcementLength());
    // A host that sends to a group it has joined can hear itself. The announcement is a response
    // (0x8400) and gets no answer, but deliver() still expects true, as this is no receive error.
    deliver(own, ipv4("127.0.0.1", 5353));
    EXPECT_TRUE(manager->sends->take().empty());
}

TEST_F(MdnsManagerTest, QueryLogLineCarriesNoControlBytes)
{
    ASSERT_TRUE(manager->start());
    // The hex escape ends at the bracket, so the name holds an ESC and a newline. It is not one of
    // the server's names, and the query is logged all the same.
    deliver(concat({header(1, 0, 1, 0, 0, 0), DnsWire::question("a\x1b[2Jb\n.local", 1, 1)}), ipv4("127.0.0.1", 5353));
    bool seen = false;
    for (const std::string& line : logger.lines())
    {
        if (line.find("query A ") == std::string::npos)
            continue;
        seen = true;
        EXPECT_NE(std::string::npos, line.find("query A a?[2Jb?.local."));
    }
    // Without this the test would pass if no query line were logged at all.
    EXPECT_TRUE(seen);
}

} // namespace
