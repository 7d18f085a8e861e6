/*
 * Runs the peer mesh on links without transport, so that a test can drive it step by step and read
 * back what a link was sent. PeerMeshHarness owns the collaborators and builds PeerLinks over them
 * in prepare(), which has to run after the configuration is set and before a peer list is applied
 * or a hello is passed in. The harness puts inbound links into the shared LinkTable itself, while
 * outbound ones come from FakePeerLinkFactory. Both kinds are PeerTestLinks, whose recorded frames
 * are decoded on request. Stream events reach the mesh through MeshHooks.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../FakeConnectionOwner.h"
#include "../RecordingLink.h"
#include "config/CorvaneServer.h"
#include "server/IEventBaseSource.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/peers/PeerLinks.h"
#include "server/peers/PeerRules.h"
#include "server/reports/ReportSchedule.h"
#include "server/streams/Streams.h"
#include "server/tls/ServerTls.h"
#include "server/wire/InboundMessage.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"

// A peer link without transport: records what it is sent, counts its starts
// and stops, and can be told to fail its start.
class PeerTestLink : public RecordingLink
{
  public:
    PeerTestLink(uint64_t id, IConnectionOwner* owner, ConnectionType type, const std::string& farEndId)
        : RecordingLink(id, owner, type)
    {
        setFarEndId(farEndId);
    }
    // Counts the attempt even when it is told to fail; in that case the base start() is not
    // reached and running becomes false.
    bool start() override
    {
        ++starts;
        running = startResult && RecordingLink::start();
        return running;
    }
    void stop() override
    {
        running = false;
        RecordingLink::stop();
    }
    void shutdownSocket() override
    {
        ++shutdowns;
        RecordingLink::shutdownSocket();
    }
    void close() override
    {
        ++closes;
        RecordingLink::close();
    }

    // Each message sent: opcode and body.
    struct Message
    {
        uint16_t opcode;
        uint32_t requestValue;
        nlohmann::json body;
    };
    // Decodes the recorded frames anew on each call, so an earlier result does not grow with later
    // sends. A frame must hold at least eight bytes, since bytes 2 to 7 are read directly.
    std::vector<Message> messages() const
    {
        std::vector<Message> out;
        for (const std::vector<uint8_t>& bytes : sent)
        {
            const uint16_t opcode = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
            // The casts come before the shifts because a byte of 0x80 or more, promoted to int,
            // would run into the sign bit when moved up by 24. Bytes 0, 0, 1, 2 give 258.
            const uint32_t value = (static_cast<uint32_t>(bytes[4]) << 24) | (static_cast<uint32_t>(bytes[5]) << 16) |
                                   (static_cast<uint32_t>(bytes[6]) << 8) | bytes[7];
            nlohmann::json body;
            // parse() throws on text that is not JSON, so forwarded stream messages are left out,
            // and a frame of header size alone has nothing to parse. In both cases body stays
            // null.
            if (opcode != static_cast<uint16_t>(MessageType::forwardStreamMessage) &&
                bytes.size() > ProtocolUtils::kFrameHeaderSize)
                body = nlohmann::json::parse(bytes.begin() + ProtocolUtils::kFrameHeaderSize, bytes.end());
            out.push_back({opcode, value, body});
        }
        return out;
    }
    std::vector<Message> messagesOf(MessageType type) const
    {
        std::vector<Message> out;
        for (Message& m : messages())
        {
            if (m.opcode == static_cast<uint16_t>(type))
                out.push_back(m);
        }
        return out;
    }

    bool startResult = true;
    bool running = false;
    int starts = 0;
    int shutdowns = 0;
    int closes = 0;
};

// Hands out PeerTestLinks as outbound links, as the real factory would set
// them up (first dial time of the pair of ids).
class FakePeerLinkFactory : public IPeerLinkFactory
{
  public:
    FakePeerLinkFactory(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links,
                        IConnectionOwner& owner)
        : _configuration(configuration), _links(links), _owner(owner)
    {
    }
    RefPtr<IConnection> createOutboundPeerLink(ConfigurationObjects::CorvanePeer& peer) override
    {
        if (fail)
            return nullptr;
        // The id comes from the same table counter that inbound links use, so the two kinds share
        // one range of ids. The link is not inserted into the table here.
        RefPtr<PeerTestLink> link =
            RefPtr<PeerTestLink>::adopt(new PeerTestLink(_links.nextId(), &_owner, ctPeerOutbound, peer.id));
        link->setRemoteHost(peer.host.address);
        link->setRemotePort(peer.host.port);
        // Depends on both ids and the present time, so a test that wants the dial at once passes a
        // later time to connectOutboundPeersWhenDue().
        link->setNextDialTime(
            PeerRules::firstDialTime(_configuration.id, peer.id, static_cast<uint64_t>(Utils::steadyNowMs())));
        made.push_back(link);
        return RefPtr<IConnection>(link.get());
    }
    // What the factory says of a websocket peer's transport.
    std::string switchedOffTransportSetting(const ConfigurationObjects::CorvanePeer& peer) const override
    {
        return peer.protocol == ConfigurationObjects::peerProtocolWebsocket ? webSocketSetting : std::string();
    }
    // The ids of the last peer list applied.
    void onPeeringApplied(const ConfigurationObjects::PeeringConfiguration& peering) override
    {
        appliedPeerIds.clear();
        for (const ConfigurationObjects::CorvanePeer& peer : peering.peers)
            appliedPeerIds.push_back(peer.id);
    }
    bool fail = false;
    std::string webSocketSetting;
    std::vector<RefPtr<PeerTestLink>> made;
    std::vector<std::string> appliedPeerIds;

  private:
    const ConfigurationObjects::CorvaneServer& _configuration;
    LinkTable& _links;
    IConnectionOwner& _owner;
};

class NoEventBases : public IEventBaseSource
{
  public:
    event_base* getLeastLoadedEventBase() override { return nullptr; }
};

// The registry's hooks, wired to the mesh as the server wires them.
class MeshHooks : public IStreamRegistryHooks
{
  public:
    // Null until prepare() sets it. The streams need the hooks before PeerLinks exists, and
    // PeerLinks needs the streams; setting this pointer late breaks the circle. Streams must not
    // call a hook before then.
    PeerLinks* peers = nullptr;
    void removeDuplicatePeerRoutingEntries(const std::string& id, IConnection* kept) override
    {
        peers->removeDuplicatePeerRoutingEntries(id, kept);
    }
    void sendPeerUnsubscriptions(int scope, const std::string& key, uint16_t token, uint64_t removedId) override
    {
        peers->sendPeerUnsubscriptions(scope, key, token, removedId);
    }
    void announceStreamToPeers(const std::string& key, uint16_t token, IConnection* excluded) override
    {
        peers->sendStreamTokenSubscriptionToPeers(key, token, excluded, 1);
    }
};

// The peer mesh with the streams it serves and nothing running: the test's
// thread plays "cvMainQ".
struct PeerMeshHarness
{
    explicit PeerMeshHarness(const std::string& ownId = "B")
    {
        configuration.id = ownId;
        configuration.name = "server " + ownId;
        configuration.domainName = "example";
        commandQueue.setName("harnessCommands");
        commandQueue.start(0);
    }
    ~PeerMeshHarness()
    {
        // Its tasks reach into the mesh: none may run once the mesh is gone.
        commandQueue.stop();
        peers.reset();
    }

    // After the test set the configuration up.
    void prepare()
    {
        // ASSERT needs a function returning void and leaves just prepare(), with peers still null.
        ASSERT_TRUE(streams.prepare());
        // The first lambda reads admits at each call, so a test can change it after prepare(). It
        // captures this, so the harness must not be moved. The other two do nothing beyond giving
        // the fixed answer true.
        peers.reset(new PeerLinks(
            configuration, links, streams.registry(), streams.groupRestrictions(), streams.domains(), statistics,
            reports, bufferPool, eventBases, owner, factory, commandQueue, [this]() { return admits; },
            [](const char*, int, const char*, int) { return true; },
            [](const ConfigurationObjects::PeeringConfiguration&, uint64_t) {}));
        hooks.peers = peers.get();
    }

    ConfigurationObjects::CorvanePeer peer(const std::string& id, int port = 7443)
    {
        ConfigurationObjects::CorvanePeer p;
        p.id = id;
        p.host.address = "127.0.0.1";
        p.host.port = port;
        p.certificate.certificate = "cert";
        p.certificate.key = "key";
        return p;
    }
    // Needs prepare() first. Applying the list makes the mesh ask the factory for outbound links,
    // which then show up in factory.made.
    void configure(std::vector<ConfigurationObjects::CorvanePeer> list)
    {
        ConfigurationObjects::PeeringConfiguration peering;
        peering.peers = std::move(list);
        peers->reconcilePeerTrackers(peering);
    }

    // A link the peer dialled, accepted and in the table, before its hello.
    RefPtr<PeerTestLink> acceptInbound(const std::string& farEndId)
    {
        RefPtr<PeerTestLink> link =
            RefPtr<PeerTestLink>::adopt(new PeerTestLink(links.nextId(), &owner, ctPeerInbound, farEndId));
        link->start();
        links.insert(RefPtr<IConnection>(link.get()));
        return link;
    }
    // An inbound peer link whose hello was accepted.
    RefPtr<PeerTestLink> linkInbound(const std::string& farEndId)
    {
        RefPtr<PeerTestLink> link = acceptInbound(farEndId);
        // The hello is passed in as if it had been received, naming the link's far end and this
        // server's own domain. It gives the link a tracker in state pcsLinkedInbound.
        peers->onPeerHello(link->getId(), 5, farEndId, "name", "example", streams.domains().getOwnDomain());
        return link;
    }

    std::unique_ptr<ProtocolUtils::InboundMessage> message(const nlohmann::json& body)
    {
        const std::string text = body.dump();
        std::vector<uint8_t> bytes(ProtocolUtils::kFrameHeaderSize + text.size());
        ProtocolUtils::FrameHeader header;
        header.version = ProtocolUtils::kProtocolVersion;
        header.opcode = 14;
        // The length field has 16 bits, so the dumped body may take 65535 bytes at most. An empty
        // object dumps as {} and gives 2.
        header.payloadLength = static_cast<uint16_t>(text.size());
        ProtocolUtils::writeHostHeader(bytes.data(), header);
        std::copy(text.begin(), text.end(), bytes.begin() + ProtocolUtils::kFrameHeaderSize);
        // The message is built on a raw pointer to the buffer. _frames holds a reference for the
        // life of the harness, so the buffer outlasts this call.
        _frames.push_back(RefPtr<ReferencedBuffer>::adopt(bufferPool.allocate(bytes.data(), bytes.size())));
        std::unique_ptr<ProtocolUtils::InboundMessage> parsed(new ProtocolUtils::InboundMessage(_frames.back().get()));
        EXPECT_TRUE(parsed->parse());
        return parsed;
    }

    // The order of these members matters: streams and factory are initialised with references to
    // members above them, and destruction runs in reverse.
    ConfigurationObjects::CorvaneServer configuration;
    BufferPool bufferPool;
    LinkTable links;
    ServerStatistics statistics;
    ReportSchedule reports;
    ServerTls tls;
    NoEventBases eventBases;
    MeshHooks hooks;
    FakeConnectionOwner owner;
    Streams streams{configuration, links, statistics, reports, tls, bufferPool, hooks};
    FakePeerLinkFactory factory{configuration, links, owner};
    // Runs the round-trip thresholds' commands, as "cmdAndReporting" does.
    TaskExecutor commandQueue;
    bool admits = true;
    std::unique_ptr<PeerLinks> peers;

  private:
    // Declared last and so destroyed first, while bufferPool still exists.
    std::vector<RefPtr<ReferencedBuffer>> _frames;
};
