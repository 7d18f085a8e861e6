/*
 * Lets tests drive the relay over QUIC through the FrameClient interface, connecting in the
 * constructor and passing bytes to and from a QuicTestClient.
 */
#pragma once

#include <cstring>

#include "QuicTestClientHelpers.h"
#include "server/RelayClient.h"

// A relay client over QUIC, its frames on the first bidirectional stream.
class QuicRelayClient : public RelayClients::FrameClient
{
  public:
    explicit QuicRelayClient(int port)
        : _quic(TestCerts::pki().leaf.certificatePem + TestCerts::pki().intermediate.certificatePem,
                TestCerts::pki().leaf.keyPem)
    {
        // A failed dial or handshake returns before _connected is set, so callers check
        // connected() before using the client.
        if (!_quic.dial(port) || !_quic.waitForHandshake())
            return;
        std::memcpy(_keyingMaterial, _quic.session().keyingMaterial(), sizeof(_keyingMaterial));
        _connected = true;
    }
    bool send(const RelayClients::Bytes& bytes) override { return _quic.send(bytes); }
    void close() { _quic.close(); }

  protected:
    bool readSome(RelayClients::Bytes& into, int waitMs) override { return _quic.takeReceived(into, waitMs); }

  private:
    QuicTestClient _quic;
};
