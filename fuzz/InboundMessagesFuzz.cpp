// The inbound message reader behind every request opcode: frames go through
// a link's receive path, so each opcode's body is read by the handler that
// reads it in service (registration, round trips, hellos, peer requests,
// peer authentication).
//
// Input: 1 byte choosing the link (0 client, 1 peer this server dialled,
// 2 client that must answer an authentication challenge first), then
// messages, each 1 opcode byte, 2 bytes of body length (big-endian; cut to
// what is left) and the body. A link that is closed reads no further
// message, as in service.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "server/FakeConnectionOwner.h"
#include "server/WireBytes.h"
#include "server/links/Connection.h"
#include "server/wire/WireFrame.h"

namespace
{

// Accepts every far-end certificate so that a peer authentication's
// signature is read too; the challenge it signs is fixed.
class FuzzOwner : public FakeConnectionOwner
{
  public:
    explicit FuzzOwner(int udpCryptoType) : _udpCryptoType(udpCryptoType) {}
    bool verifyFarEndCertificate(X509*) override { return true; }
    int getUdpCryptoType() override { return _udpCryptoType; }

  private:
    const int _udpCryptoType;
};

constexpr uint8_t kChallenge[] = {0x5a, 0x17, 0xc3, 0x08, 0x91, 0x4e, 0x22, 0xb6};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::InputReader input(data, size);
    const uint8_t role = input.byte();

    FuzzOwner owner(1 + (role >> 4) % 4);
    RefPtr<Connection> link = RefPtr<Connection>::adopt(new Connection(nullptr, 1, -1, &owner, nullptr));
    switch (role % 3)
    {
    case 1:
        link->setType(ctPeerOutbound);
        break;
    case 2:
        link->setAuthChallenge(kChallenge, sizeof(kChallenge));
        break;
    default:
        break;
    }
    FuzzSupport::check(link->start(), "a link without transport did not start");

    while (input.remaining() > 0)
    {
        const uint16_t opcode = input.byte();
        size_t length = static_cast<size_t>(input.byte()) << 8;
        length |= input.byte();
        if (length > ProtocolUtils::kMaxFramePayload)
            length = ProtocolUtils::kMaxFramePayload;
        const std::string body = input.take(length);
        const WireBytes::Bytes frame = WireBytes::wireFrame(opcode, 7, WireBytes::Bytes(body.begin(), body.end()));
        if (!link->feedReceivedBytes(frame.data(), frame.size()))
            break;
    }
    link->stop();
    return 0;
}
