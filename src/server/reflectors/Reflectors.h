#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/Subsystem.h"

class BufferPool;
class GroupRestrictions;
class IEventBaseSource;
class IPacketReceiver;
class ReferencedBuffer;
class StreamRegistry;
class UdpSocketConnection;
struct StreamRoute;

// Multicast reflectors: the UDP sockets that carry a stream to and from a
// multicast group, one per stream key. Static ones come from the
// configuration at start; dynamic ones are created when a registration brings
// acceptable multicast addressing and go away with the last route using them.
//
// The table is owned by "cvMainQ": reflectors are created, reused, stopped
// and destroyed only there. Each reflector's socket runs on one i/o loop,
// which calls allocateDatagramBuffer and onDatagram; those touch no table
// state, only the pool and the injection callback.
class Reflectors : public Subsystem
{
  public:
    // Reflectors that may exist at once; a stream beyond them goes without.
    static constexpr size_t kMaxReflectors = 250;
    // Header and stream token in front of the media bytes of a stream frame:
    // what a reflector skips when it sends, and adds when it receives.
    static constexpr size_t kFramePrefix = 12;

    // Takes over the frame's reference and hands it to the fan-out as a
    // stream message from a reflector.
    using Inject = std::function<void(ReferencedBuffer* frame)>;

    Reflectors(const ConfigurationObjects::CorvaneServer& configuration, IEventBaseSource& eventBases,
               IPacketReceiver& receiver, BufferPool& bufferPool, StreamRegistry& registry,
               const GroupRestrictions& groupRestrictions, Inject inject);
    ~Reflectors() override;

    // Any thread. The operator's permission: "allowMulticastForwarding", complete
    // addressing and the "multicastRestrictions" list.
    bool isMulticastAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort) const;
    // Any thread. Null when addressing a link sent may be used, else why not:
    // both groups multicast of one family and outside link-local control
    // ranges, ports 1..65535, and the receive port none of the server's own
    // UDP ports. Without it a client could make the server send anywhere.
    const char* refuseLinkAddressing(const std::string& rxAddress, int rxPort, const std::string& txAddress,
                                     int txPort) const;

    // On "cvMainQ": sets up every entry of "staticReflectors" in order.
    void setupStaticReflectors();
    // On "cvMainQ", from the registry for a route without a reflector: reuses
    // the key's reflector or creates one when the addressing passes.
    // extraDestinations are "<address>:<port>" (the port after the last colon,
    // a whole number 0..65535); another is skipped with a line.
    void attach(uint16_t token, StreamRoute& route, const std::string& rxAddress, int32_t rxPort,
                const std::string& txAddress, int32_t txPort, bool fromConfiguration, const std::string& interfaceName,
                const std::vector<std::string>& extraDestinations, int32_t directionRestriction);
    // On "cvMainQ": a route using the key's reflector went away. True while
    // the reflector is still in use (its token stays taken).
    bool dropUse(const std::string& key);
    // On "cvMainQ", while the i/o loops still run: stops and destroys every
    // reflector.
    void stop() override;

    // On "cvMainQ".
    size_t count() const { return _reflectors.size(); }
    bool has(const std::string& key) const { return _reflectors.count(key) != 0; }
    // On "cvMainQ": each reflector's key, use count and socket connection,
    // in key order.
    void forEach(const std::function<void(const std::string& key, int useCount, const void* socket)>& visit) const
    {
        for (const auto& entry : _reflectors)
            visit(entry.first, entry.second.useCount, entry.second.connection.get());
    }

    // On a reflector's i/o loop. A buffer holding the datagram behind room
    // for the frame prefix, or null (with the line) when the pool refuses.
    ReferencedBuffer* allocateDatagramBuffer(const uint8_t* data, size_t length);
    // On a reflector's i/o loop: completes the frame of a buffer from
    // allocateDatagramBuffer with the header and the token (the cookie) and
    // injects it. Takes over the buffer's reference.
    bool onDatagram(uint64_t cookie, ReferencedBuffer* buffer);

  private:
    struct Reflector
    {
        int useCount = 0;
        std::unique_ptr<UdpSocketConnection> connection;
    };

    UdpSocketConnection* create(uint16_t token, const std::string& key, const std::string& rxAddress, int32_t rxPort,
                                const std::string& txAddress, int32_t txPort, const std::string& interfaceName,
                                const std::vector<std::string>& extraDestinations, int32_t directionRestriction);

    // Constant after construction.
    IEventBaseSource& _eventBases;
    IPacketReceiver& _receiver;
    BufferPool& _bufferPool;
    StreamRegistry& _registry;
    const GroupRestrictions& _groupRestrictions;
    const Inject _inject;

    // Owned by "cvMainQ".
    std::map<std::string, Reflector> _reflectors;
};
