#pragma once

#include <cstdint>
#include <vector>

#include "server/links/Connection.h"
#include "server/wire/WireFrame.h"
#include "shared/ReferencedBuffer.h"

// A link without transport that keeps a copy of every frame it is given to
// send, bytes exactly as they would go on the wire.
class RecordingLink : public Connection
{
  public:
    RecordingLink(uint64_t id, IConnectionOwner* owner, ConnectionType type = ctClient, SSL_CTX* tlsContext = nullptr)
        : Connection(tlsContext, id, -1, owner, nullptr)
    {
        setType(type);
    }

    void enqueue(ReferencedBuffer* frame) override
    {
        std::vector<uint8_t> bytes(frame->payload().data(), frame->payload().data() + frame->payload().size());
        // An unmarked buffer is converted by the send path; mirror that so
        // the copy always holds wire bytes.
        if ((frame->flags() & kBufferFlagHeaderInNetworkOrder) == 0 && bytes.size() >= ProtocolUtils::kFrameHeaderSize)
            ProtocolUtils::swapHeaderByteOrder(bytes.data());
        sent.push_back(bytes);
    }

    void stop() override
    {
        ++stops;
        Connection::stop();
    }

    // The far end as a peer hello would have set it.
    DomainId getFarEndDomain() override { return farEndDomain; }
    bool isMeshLeaf() override { return meshLeaf; }

    std::vector<std::vector<uint8_t>> sent;
    DomainId farEndDomain = 0;
    bool meshLeaf = false;
    int stops = 0;
};
