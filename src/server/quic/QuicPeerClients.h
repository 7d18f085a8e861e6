#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "server/quic/QuicSession.h"

class ServerTls;

namespace ConfigurationObjects
{
class CorvaneServer;
}

// Reads a certificate and key as the TLS contexts read them (references,
// encrypted keys) and hands them to the QUIC stack as its identity; false,
// with the reason in error, when either is refused.
bool loadQuicIdentity(QuicTlsSettings& settings, std::string certificateText, std::string keyText, std::string& error);

// The client side of outbound QUIC peer links, apart from the QUIC listener:
// a server that does not listen on QUIC still dials peers over it. One set
// of TLS settings per identity a peer entry presents (its own certificate,
// or the server's), with the server's check of the far end.
//
// Used on "cvMainQ". Every settings object is kept until this object goes
// (after the links stopped): a session holds on to its settings for as
// long as it lives, which may be past its link's stop.
class QuicPeerClients
{
  public:
    QuicPeerClients(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls)
        : _configuration(configuration), _tls(tls)
    {
    }
    QuicPeerClients(const QuicPeerClients&) = delete;
    QuicPeerClients& operator=(const QuicPeerClients&) = delete;

    // Whether outbound QUIC links can be made in this process at all.
    static bool isAvailable();
    // The settings presenting this certificate and key; null, with the
    // reason in error, when the identity is refused.
    std::shared_ptr<const QuicTlsSettings> settingsFor(const std::string& certificate, const std::string& key,
                                                       std::string& error);

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
    ServerTls& _tls;

    // Owned by "cvMainQ": by certificate and key text.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<QuicTlsSettings>> _settings;
};
