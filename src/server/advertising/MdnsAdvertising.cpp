/*
 * Builds a multicast DNS advertiser from the configuration and keeps it only if it starts. The TXT
 * records are gathered once, in start, so the CA certificates must be loaded by then. While
 * _manager is null, tick and stop do nothing.
 */
#include "server/advertising/MdnsAdvertising.h"

#include "config/CertificateDescriptor.h"
#include "config/CorvaneServer.h"
#include "server/IEventBaseSource.h"
#include "server/tls/ServerTls.h"
#include "shared/Certificates.h"

void MdnsAdvertising::start()
{
    const ConfigurationObjects::CorvaneAdvertisingSettings& advertising = _configuration.advertising;
    if (!advertising.enabled)
        return;
    RefPtr<MdnsManager> manager = makeRef<MdnsManager>();
    manager->setPacketAllocator(&_packets);
    manager->setEventBase(_eventBases.getLeastLoadedEventBase());
    manager->setHostName(advertising.hostName);
    manager->setServiceName(advertising.serviceName);
    manager->setInterfaceName(advertising.interfaceName);
    manager->setPort(advertising.port);
    manager->setTtl(advertising.ttl);

    manager->addTxtRecord("ver", _versionText);
    for (X509* certificate : _tls.caCertificates())
    {
        ConfigurationObjects::CertificateDescriptor description;
        // A certificate that cannot be described, or has no fingerprint, is left out; the others
        // are still announced.
        if (Crypto::fillCertificateDescriptor(certificate, description) && !description.fingerprint.empty())
            manager->addTxtRecord("cfsha1", description.fingerprint);
    }
    if (!_configuration.domainName.empty())
        manager->addTxtRecord("domain", _configuration.domainName);
    for (const std::string& domain : _configuration.extraDomains)
    {
        if (!domain.empty())
            manager->addTxtRecord("domain", domain);
    }

    // On failure the local reference is the one dropped here and _manager stays null.
    if (manager->start())
        _manager = std::move(manager);
}

void MdnsAdvertising::stop()
{
    if (_manager)
        _manager->stop();
    // Makes a second stop harmless and later ticks idle.
    _manager = nullptr;
}

void MdnsAdvertising::tick()
{
    if (_manager)
        _manager->tick();
}
