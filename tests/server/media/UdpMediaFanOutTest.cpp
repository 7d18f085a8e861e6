#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/RecordingLink.h"
#include "server/StreamsHarness.h"
#include "server/media/UdpMedia.h"

namespace
{

// A client link that counts every time its id is asked for, and every UDP
// fan-out decision it is given.
class CountedLink : public RecordingLink
{
  public:
    using RecordingLink::RecordingLink;
    uint64_t getId() override
    {
        ++idsAsked;
        return RecordingLink::getId();
    }
    void setUdpFanOut(bool udp) override
    {
        ++decisions;
        RecordingLink::setUdpFanOut(udp);
    }
    int idsAsked = 0;
    int decisions = 0;
};

// Every accepted link has its UDP fan-out updated as it starts. However many
// clients the routes hold, the update of a link that holds no stream looks at
// none of them, and a client of a route is still decided.
TEST(UdpMediaFanOut, AnAcceptedLinksUpdateLooksAtNoClientOfTheRoutes)
{
    StreamsHarness h;
    ASSERT_TRUE(h.streams.prepare());
    UdpMedia media(h.configuration, h.links, h.streams, h.statistics, h.bufferPool, h.mainQueue, h.eventBases,
                   UdpMedia::CryptoSetUp());
    constexpr int kClients = 200;
    constexpr int kStreams = 4;
    std::vector<RefPtr<CountedLink>> clients;
    for (int i = 0; i < kClients; ++i)
    {
        clients.push_back(RefPtr<CountedLink>::adopt(new CountedLink(h.links.nextId(), &h.owner)));
        h.add(clients.back().get());
        ASSERT_NE(StreamRegistry::kNoToken,
                  h.streams.registry().addStreamParticipant("S" + std::to_string(i % kStreams), false,
                                                            clients.back().get(), "", 0, "", 0, 0, "", {}, 0));
    }
    RefPtr<CountedLink> accepted = RefPtr<CountedLink>::adopt(new CountedLink(h.links.nextId(), &h.owner));
    h.add(accepted.get());
    CountedLink& last = *clients.back();
    const uint64_t acceptedId = accepted->getId();
    const uint64_t lastId = last.getId();
    auto idsAskedOfClients = [&clients]()
    {
        int asked = 0;
        for (const RefPtr<CountedLink>& client : clients)
            asked += client->idsAsked;
        return asked;
    };
    const int askedBefore = idsAskedOfClients();

    media.updateFanOut(acceptedId);
    EXPECT_EQ(0, accepted->decisions);
    EXPECT_EQ(askedBefore, idsAskedOfClients());

    media.updateFanOut(lastId);
    EXPECT_EQ(1, last.decisions);
}

} // namespace
