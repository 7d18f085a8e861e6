/*
 * Drives Links over a StreamsHarness and checks what it leaves behind when a link closes, asks for
 * a roundtrip, is weighed against the connection limit or arrives after a stop. The fixture puts
 * RecordingLink objects straight into the harness's table, so most tests act on Links and then
 * read the table, the reports, the statistics and the recorded links. The last test goes through
 * acceptConnection instead, since the refusal between stop() and prepare() is made there.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/RecordingLink.h"
#include "server/StreamsHarness.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"

namespace
{

// Remembers each closing link and whether the table still held it then.
class RecordingClosedListener : public ILinkClosedListener
{
  public:
    explicit RecordingClosedListener(LinkTable& links) : _links(links) {}
    void onLinkClosing(IConnection& link) override
    {
        closed.push_back(link.getId());
        stillInTable.push_back(_links.find(link.getId()).get() == &link);
        stoppedBefore.push_back(static_cast<RecordingLink&>(link).stops);
    }

    // Filled together, one entry each per closing, so index i speaks of the same link in all
    // three.
    std::vector<uint64_t> closed;
    std::vector<bool> stillInTable;
    std::vector<int> stoppedBefore;

  private:
    LinkTable& _links;
};

class LinksTest : public ::testing::Test
{
  protected:
    // The returned reference outlives the table's own, so a test can still read stops and sent
    // after the link was removed.
    RefPtr<RecordingLink> add(uint64_t id)
    {
        RefPtr<RecordingLink> link = RefPtr<RecordingLink>::adopt(new RecordingLink(id, &_h.owner));
        _h.add(link.get());
        return link;
    }

    // Declared in this order because the listener holds the harness's table and _links holds both;
    // _links is destroyed first.
    StreamsHarness _h;
    RecordingClosedListener _listener{_h.links};
    Links _links{_h.configuration, _h.links,          _h.statistics, _h.reports, _h.tls,   _h.eventBases,
                 _h.bufferPool,    _h.processMonitor, _h.mainQueue,  _h.owner,   _listener};
};

TEST_F(LinksTest, ClosingLinkIsAnnouncedWhileInTheTableThenRemovedAndStopped)
{
    RefPtr<RecordingLink> first = add(1);
    RefPtr<RecordingLink> second = add(2);
    // Marked after both adds, so the dirty flags read further down speak of the drop alone.
    _h.reports.linkGraphProduced(0);
    _h.reports.routeMapProduced(0);

    _links.dropClosedLink(1);
    ASSERT_EQ(std::vector<uint64_t>{1}, _listener.closed);
    EXPECT_TRUE(_listener.stillInTable[0]);
    EXPECT_EQ(0, _listener.stoppedBefore[0]);
    EXPECT_EQ(1, first->stops);
    EXPECT_EQ(nullptr, _h.links.find(1).get());
    EXPECT_EQ(1u, _h.links.count());
    EXPECT_TRUE(_h.reports.linkGraphDirty());
    EXPECT_TRUE(_h.reports.routeMapDirty());

    // Closed twice, or never known: nothing happens.
    _links.dropClosedLink(1);
    _links.dropClosedLink(42);
    EXPECT_EQ(1u, _listener.closed.size());
    EXPECT_EQ(1, first->stops);
    EXPECT_EQ(0, second->stops);
}

TEST_F(LinksTest, RoundtripIsAnsweredOnItsOwnLinkAndCounted)
{
    RefPtr<RecordingLink> asking = add(1);
    RefPtr<RecordingLink> other = add(2);

    _links.answerRoundtrip(1, 0x0A0B0C0D, 1234, 5678);
    EXPECT_TRUE(other->sent.empty());
    ASSERT_EQ(1u, asking->sent.size());
    std::vector<uint8_t> host = asking->sent[0];
    // The header is swapped to host order in a copy; the recorded frame stays as it was sent.
    ProtocolUtils::swapHeaderByteOrder(host.data());
    const ProtocolUtils::FrameHeader header = ProtocolUtils::readHostHeader(host.data());
    EXPECT_EQ(static_cast<int>(MessageType::roundtrip_Response), header.opcode);
    EXPECT_EQ(0x0A0B0C0Du, header.requestValue);
    const nlohmann::json body = nlohmann::json::parse(host.begin() + ProtocolUtils::kFrameHeaderSize, host.end());
    EXPECT_EQ(1234u, body.value("clientTs", uint64_t(0)));
    EXPECT_EQ(5678u, body.value("serverIoRxTsNs", uint64_t(0)));
    // A missing field would give the default 0, so above zero shows that the send time was filled
    // in.
    EXPECT_GT(body.value("serverIoTxTsNs", uint64_t(0)), 0u);
    EXPECT_EQ(1u, _h.statistics.messagesSent());
    EXPECT_EQ(asking->sent[0].size(), _h.statistics.bytesSent());

    // A link that has left gets no answer and nothing is counted.
    _links.answerRoundtrip(7, 1, 1, 1);
    EXPECT_EQ(1u, _h.statistics.messagesSent());
}

} // namespace

namespace
{

// A link that is already in the table and asks to stay (a peer's hello) is
// not counted against the limit it is checked by.
TEST_F(LinksTest, TheLinkBeingDecidedIsNotCountedAgainstTheLimit)
{
    _h.configuration.limits.denyNewConnectionCpuThreshold = 1000000;
    _h.configuration.limits.maxClients = 1;
    _h.configuration.limits.maxPeers = 0;
    RefPtr<RecordingLink> only = add(1);
    EXPECT_FALSE(_links.canAcceptIncomingConnection()) << "a new link would be the second";
    // Link 1 leaves itself out: 0 others against a limit of 1. Once link 2 is in, 1 other fills
    // the limit and the same question is refused.
    EXPECT_TRUE(_links.canAcceptIncomingConnection(1));
    RefPtr<RecordingLink> second = add(2);
    EXPECT_FALSE(_links.canAcceptIncomingConnection(1));
}

// An accept queued before the listener closed can reach "cvMainQ" after the
// links were stopped: it is refused, its socket closed, and the table stays
// empty through the next start.
TEST_F(LinksTest, ConnectionOfferedAfterStopIsClosedUntilTheNextStart)
{
    _h.configuration.limits.denyNewConnectionCpuThreshold = 1000000;
    // Descriptor -1 is taken here, so its refusal after stop() comes from the stop and not from
    // the descriptor.
    ASSERT_TRUE(_links.acceptConnection(-1, 0, nullptr));
    EXPECT_EQ(1u, _h.links.count());
    _links.stop();
    EXPECT_EQ(0u, _h.links.count());

    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_FALSE(_links.acceptConnection(pair[0], 0, nullptr));
    EXPECT_FALSE(_links.acceptConnection(-1, 0, nullptr));
    EXPECT_EQ(0u, _h.links.count());
    char byte = 0;
    // recv gives 0 when the other end is closed; an open, silent socket would give -1 under
    // MSG_DONTWAIT.
    EXPECT_EQ(0, ::recv(pair[1], &byte, 1, MSG_DONTWAIT)) << "the offered socket is closed";
    ::close(pair[1]);

    ASSERT_TRUE(_links.prepare());
    EXPECT_TRUE(_links.acceptConnection(-1, 0, nullptr));
    EXPECT_EQ(1u, _h.links.count());
    _links.stop();
}

} // namespace
