/*
 * Checks which TLS settings objects a QuicPeerClients still holds after a peer list is applied.
 * Each case asks for the settings of three identities, applies its list, then asks for all three
 * again: the same pointer as before means the entry was kept, another pointer means it was dropped
 * and made anew. The second round of asking adds the dropped entries back, so the number kept has
 * to be read before it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../shared/TestCertsHelpers.h"
#include "config/CorvaneServer.h"
#include "config/PeeringConfiguration.h"
#include "server/quic/QuicPeerClients.h"
#include "server/tls/ServerTls.h"

namespace
{

// The values index both _identities and KeepCase::kept, so their order must match the list built
// in SetUp; kIdentities is the count that bounds the final loop.
enum Identity
{
    kServers, // the server's own, which a peer without one of its own presents
    kFirst,
    kSecond,
    kIdentities
};

struct PeerEntry
{
    int32_t protocol;
    Identity identity;
    bool enabled;
    // Only the certificate of the identity, no key: the server's is used.
    bool keyless;
};

struct KeepCase
{
    const char* name;
    std::vector<PeerEntry> peers;
    std::vector<bool> kept; // by Identity
};

class QuicPeerClientsTest : public ::testing::TestWithParam<KeepCase>
{
  protected:
    void SetUp() override
    {
        const TestCerts::Pki& pki = TestCerts::pki();
        // In the order of Identity: the leaf is the server's, the self-signed pair is kFirst, the
        // intermediate is kSecond.
        _identities = {{pki.leaf.certificatePem, pki.leaf.keyPem},
                       {pki.selfSigned.certificatePem, pki.selfSigned.keyPem},
                       {pki.intermediate.certificatePem, pki.intermediate.keyPem}};
        _configuration.certificate.certificate = _identities[kServers].first;
        _configuration.certificate.key = _identities[kServers].second;
        _configuration.tls.verifyPeers = false;
    }

    ConfigurationObjects::CorvaneServer _configuration;
    ServerTls _tls;
    std::vector<std::pair<std::string, std::string>> _identities;
};

// Applying a peer list keeps the identities its QUIC peers present and drops
// the rest; a dropped one is made anew when a peer presents it again.
TEST_P(QuicPeerClientsTest, KeepsOnlyWhatConfiguredQuicPeersPresent)
{
    const KeepCase& c = GetParam();
    QuicPeerClients clients(_configuration, _tls);
    // Holding these pointers keeps dropped settings alive, so a remade object cannot land at the
    // old address and pass for a kept one.
    std::vector<std::shared_ptr<const QuicTlsSettings>> before;
    for (const auto& identity : _identities)
    {
        std::string error;
        before.push_back(clients.settingsFor(identity.first, identity.second, error));
        ASSERT_NE(nullptr, before.back()) << error;
    }
    ASSERT_EQ(3u, clients.identityCount());

    ConfigurationObjects::PeeringConfiguration peering;
    for (const PeerEntry& entry : c.peers)
    {
        ConfigurationObjects::CorvanePeer peer;
        peer.protocol = entry.protocol;
        peer.enabled = entry.enabled;
        // A kServers peer leaves its certificate fields empty, which is how a peer without an
        // identity of its own is configured.
        if (entry.identity != kServers)
        {
            peer.certificate.certificate = _identities[entry.identity].first;
            if (!entry.keyless)
                peer.certificate.key = _identities[entry.identity].second;
        }
        peering.peers.push_back(peer);
    }
    clients.keepOnlyIdentitiesOf(peering);

    size_t kept = 0;
    for (bool k : c.kept)
        kept += k ? 1 : 0;
    EXPECT_EQ(kept, clients.identityCount());
    for (int i = 0; i < kIdentities; ++i)
    {
        std::string error;
        const std::shared_ptr<const QuicTlsSettings> after =
            clients.settingsFor(_identities[i].first, _identities[i].second, error);
        ASSERT_NE(nullptr, after) << error;
        EXPECT_EQ(c.kept[i], after == before[i]) << "identity " << i;
    }
    // Three again, not more: kept identities were found rather than added twice.
    EXPECT_EQ(3u, clients.identityCount());
}

// In OnePeerLeft only kSecond is presented, so one entry stays, and asking again makes the other
// two anew. In PeerWithoutAKeyPresentsTheServers the peer names kFirst's certificate, yet the
// server's entry is the one that stays.
const KeepCase kKeepCases[] = {
    {"EveryIdentityStillPresented",
     {{ConfigurationObjects::peerProtocolQuic, kFirst, true, false},
      {ConfigurationObjects::peerProtocolQuic, kSecond, true, false},
      {ConfigurationObjects::peerProtocolQuic, kServers, true, false}},
     {true, true, true}},
    {"OnePeerLeft", {{ConfigurationObjects::peerProtocolQuic, kSecond, true, false}}, {false, false, true}},
    {"PeerWithoutAKeyPresentsTheServers",
     {{ConfigurationObjects::peerProtocolQuic, kFirst, true, true}},
     {true, false, false}},
    {"TlsAndDisabledPeersPresentNothing",
     {{ConfigurationObjects::peerProtocolTls, kFirst, true, false},
      {ConfigurationObjects::peerProtocolQuic, kSecond, false, false}},
     {false, false, false}},
    {"NoPeers", {}, {false, false, false}},
};

INSTANTIATE_TEST_SUITE_P(PeerLists, QuicPeerClientsTest, ::testing::ValuesIn(kKeepCases),
                         [](const ::testing::TestParamInfo<KeepCase>& info) { return info.param.name; });

} // namespace
