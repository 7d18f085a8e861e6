#include "server/quic/QuicPeerClients.h"

#include <algorithm>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/tls/ServerTls.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"

bool loadQuicIdentity(QuicTlsSettings& settings, std::string certificateText, std::string keyText, std::string& error)
{
    Crypto::resolveCertificateReference(certificateText);
    Crypto::resolvePrivateKeyReference(keyText);
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    if (!Crypto::loadCertificateAndKeys(certificateText.c_str(), keyText.c_str(), &certificate, nullptr, &key, error))
    {
        std::fill(keyText.begin(), keyText.end(), '\0');
        return false;
    }
    std::string chainPem = Crypto::certificateToPem(certificate);
    std::vector<X509*>* bundle = Crypto::loadCertificateBundle(certificateText.c_str());
    for (size_t i = 1; bundle != nullptr && i < bundle->size(); ++i)
        chainPem += Crypto::certificateToPem((*bundle)[i]);
    Crypto::deleteCertificateVector(bundle);
    std::string keyPem = Crypto::privateKeyToPem(key);
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(key);
    const bool loaded = settings.setIdentity(chainPem, keyPem, error);
    std::fill(keyPem.begin(), keyPem.end(), '\0');
    std::fill(keyText.begin(), keyText.end(), '\0');
    return loaded;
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
    const std::pair<std::string, std::string> identity(certificate, key);
    auto found = _settings.find(identity);
    if (found != _settings.end())
        return found->second;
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
    _settings.emplace(identity, settings);
    return settings;
}
