/*
 * Fetches the PEM of a certificate or private key by id from the store the global variables hold,
 * answering false when the globals or the store are null.
 */
#include "app/CertStoreResolvers.h"

#include "shared/GlobalVars.h"

namespace
{

CertStore* processCertStore()
{
    GlobalVars* globals = globalVars;
    return globals != nullptr ? globals->getCertStore() : nullptr;
}

} // namespace

bool lookupCertificateInCertStore(const char* id, std::string& pemOut)
{
    CertStore* store = processCertStore();
    return store != nullptr && store->getCertificatePemById(id, pemOut);
}

bool lookupPrivateKeyInCertStore(const char* id, std::string& pemOut)
{
    CertStore* store = processCertStore();
    return store != nullptr && store->getPrivateKeyPemById(id, pemOut);
}
