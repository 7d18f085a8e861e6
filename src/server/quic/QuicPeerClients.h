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
class PeeringConfiguration;
} // namespace ConfigurationObjects

// Reads a certificate and key as the TLS contexts read them (references,
// encrypted keys) and hands them to the QUIC stack as its identity; false,
// with the reason in error, when either is refused.
bool loadQuicIdentity(QuicTlsSettings& settings, const std::string& certificateReference,
                      const std::string& keyReference, std::string& error);

// The client side of outbound QUIC peer links, apart from the QUIC listener:
// a server that does not listen on QUIC still dials peers over it. One set
// of TLS settings per identity a peer entry presents (its own certificate,
// or the server's), with the server's check of the far end.
//
// Used on "cvMainQ". The table holds what configured QUIC peers present;
// an identity that no peer presents any more is dropped when a peering
// document is applied, its texts wiped. Its settings live on in the links
// still made from them (each holds a reference), and go with the last.
class QuicPeerClients
{
  public:
    QuicPeerClients(const ConfigurationObjects::CorvaneServer& configuration, ServerTls& tls)
        : _configuration(configuration), _tls(tls)
    {
    }
    // Wipes the texts of every identity.
    ~QuicPeerClients();
    QuicPeerClients(const QuicPeerClients&) = delete;
    QuicPeerClients& operator=(const QuicPeerClients&) = delete;

    // Whether outbound QUIC links can be made in this process at all.
    static bool isAvailable();
    // The settings presenting this certificate and key; null, with the
    // reason in error, when the identity is refused.
    std::shared_ptr<const QuicTlsSettings> settingsFor(const std::string& certificate, const std::string& key,
                                                       std::string& error);
    // Drops every identity that no QUIC peer of peering presents (a peer
    // without a certificate or key of its own presents the server's).
    void keepOnlyIdentitiesOf(const ConfigurationObjects::PeeringConfiguration& peering);
    // Identities held.
    size_t identityCount() const { return _settings.size(); }

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
    ServerTls& _tls;

    // Owned by "cvMainQ": by certificate and key text (the key text is a
    // secret: wiped when dropped).
    std::map<std::pair<std::string, std::string>, std::shared_ptr<QuicTlsSettings>> _settings;
};
