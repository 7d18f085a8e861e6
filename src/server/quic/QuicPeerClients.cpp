#include "server/quic/QuicPeerClients.h"

#include <vector>

#include "config/CorvaneServer.h"
#include "config/PeeringConfiguration.h"
#include "server/tls/ServerTls.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"

bool loadQuicIdentity(QuicTlsSettings& settings, const std::string& certificateReference,
                      const std::string& keyReference, std::string& error)
{
    std::string certificateText = certificateReference;
    Crypto::resolveCertificateReference(certificateText);
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // The key's reference is resolved and read in the one copy the load wipes.
    if (!Crypto::loadCertificateAndKeys(certificateText.c_str(), keyReference.c_str(), &certificate, nullptr, &key,
                                        error))
        return false;
    std::string chainPem = Crypto::certificateToPem(certificate);
    std::vector<X509*>* bundle = Crypto::loadCertificateBundle(certificateText.c_str());
    for (size_t i = 1; bundle != nullptr && i < bundle->size(); ++i)
        chainPem += Crypto::certificateToPem((*bundle)[i]);
    Crypto::deleteCertificateVector(bundle);
    // GnuTLS reads the key only as PEM text: one more copy, wiped below.
    std::string keyPem = Crypto::privateKeyToPem(key);
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(key);
    const bool loaded = settings.setIdentity(chainPem, keyPem, error);
    Crypto::wipeText(keyPem);
    return loaded;
}

QuicPeerClients::~QuicPeerClients()
{
    while (!_settings.empty())
    {
        auto node = _settings.extract(_settings.begin());
        Crypto::wipeText(node.key().first);
        Crypto::wipeText(node.key().second);
    }
}

void QuicPeerClients::keepOnlyIdentitiesOf(const ConfigurationObjects::PeeringConfiguration& peering)
{
    // Compared in place: copies of the key texts would be more to wipe.
    auto presented = [&](const std::pair<std::string, std::string>& identity)
    {
        for (const ConfigurationObjects::CorvanePeer& peer : peering.peers)
        {
            if (!peer.enabled || peer.protocol != ConfigurationObjects::peerProtocolQuic)
                continue;
            // The factory's default, filled in before it asks for settings.
            const bool own = !peer.certificate.certificate.empty() && !peer.certificate.key.empty();
            const ConfigurationObjects::SecurityCertificate& shown =
                own ? peer.certificate : _configuration.certificate;
            if (shown.certificate == identity.first && shown.key == identity.second)
                return true;
        }
        return false;
    };
    for (auto it = _settings.begin(); it != _settings.end();)
    {
        if (presented(it->first))
        {
            ++it;
            continue;
        }
        auto node = _settings.extract(it++);
        Crypto::wipeText(node.key().first);
        Crypto::wipeText(node.key().second);
    }
}

bool QuicPeerClients::isAvailable()
{
    // The QUIC stack's TLS is GnuTLS, which the process's FIPS provider does
    // not cover.
    return !Crypto::isFipsEnabled();
}

std::shared_ptr<const QuicTlsSettings> QuicPeerClients::settingsFor(const std::string& certificate,
                                                                    const std::string& key, std::string& error)
{
    for (const auto& entry : _settings)
    {
        // Compared in place: a copy of the key text would be one more to wipe.
        if (entry.first.first == certificate && entry.first.second == key)
            return entry.second;
    }
    std::shared_ptr<QuicTlsSettings> settings = std::make_shared<QuicTlsSettings>();
    if (!loadQuicIdentity(*settings, certificate, key, error))
        return nullptr;
    if (_configuration.tls.verifyPeers)
    {
        ServerTls& serverTls = _tls;
        settings->setRequireFarEndCertificate(true);
        settings->setCertificateCheck([&serverTls](const std::vector<std::vector<uint8_t>>& chain)
                                      { return serverTls.verifyDerCertificates(chain); });
    }
    _settings.emplace(std::make_pair(certificate, key), settings);
    return settings;
}
