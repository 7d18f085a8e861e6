// The certificate and private-key texts of the configuration: PEM as written
// or a reference ("@certstore://" id through the daemon's own resolvers,
// "@file://" path, "@" path), resolved and loaded as start-up does, then
// described as the logs and reports describe a certificate.
//
// Input: 1 byte choosing the form, then the certificate text, a zero byte
// and the private-key text:
//   0  both texts as written (texts starting with "@" are skipped: the
//      fuzzer must not read the machine's files);
//   1  each text written to a file and named by "@file://";
//   2  the same, named by "@" and the path;
//   3  each text is a certificate-store id, looked up in a test store that
//      holds "alice" (with key, tagged) and "bob" (without).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "app/CertStoreResolvers.h"
#include "config/CertificateDescriptor.h"
#include "shared/CertStore.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/GlobalVars.h"
#include "shared/TestCertsHelpers.h"

namespace
{

using FuzzSupport::check;

std::string directory;

bool writeFile(const std::string& path, const std::string& contents)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return fclose(file) == 0 && written;
}

// The text as the configuration would hold it in the chosen form.
std::string asWritten(int form, const std::string& text, const char* fileName)
{
    switch (form)
    {
    case 1:
    case 2:
    {
        const std::string path = directory + "/" + fileName;
        check(writeFile(path, text), "cannot write the referenced file");
        return (form == 1 ? "@file://" : "@") + path;
    }
    case 3:
        return "@certstore://" + text;
    default:
        return text;
    }
}

void describe(X509* certificate)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    check(Crypto::fillCertificateDescriptor(certificate, descriptor), "a loaded certificate cannot be described");
    (void)Crypto::describeCertificate(certificate);
    (void)Crypto::certificateToPem(certificate);
    (void)Crypto::getCertificateSerialNumber(certificate, ":");
    (void)Crypto::getCertificateSha1Fingerprint(certificate, "");
    (void)Crypto::getCertificateSubjectElement(certificate, "CN");
    (void)Crypto::checkCertificateValidityPeriod(certificate);
    (void)Crypto::isSelfSigned(certificate);
}

void removeDirectory()
{
    for (const char* name : {"certificate.pem", "key.pem", "store.cs"})
        unlink((directory + "/" + name).c_str());
    rmdir(directory.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    unsetenv(CertStore::kBuiltInKeyEnvVar);
    char pattern[] = "/tmp/cv-fuzz-references-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "cannot make the target's directory");
    directory = pattern;
    atexit(removeDirectory);

    globalVars = new GlobalVars();
    check(Crypto::init(lookupCertificateInCertStore, lookupPrivateKeyInCertStore), "crypto set-up failed");
    const TestCerts::Identity alice = TestCerts::makeSelfSigned("alice");
    const TestCerts::Identity bob = TestCerts::makeSelfSigned("bob");
    CertStore* store = globalVars->getCertStore();
    const std::string storePath = directory + "/store.cs";
    check(store->create(storePath.c_str(), "0123456789abcdef") &&
              store->putCertificate("alice", alice.certificatePem.c_str(), alice.keyPem.c_str(), "-cvdefault") &&
              store->putCertificate("bob", bob.certificatePem.c_str(), nullptr, "-ca"),
          "the test store cannot be made");
    // The store's file is not needed once it is open.
    unlink(storePath.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::InputReader input(data, size);
    const int form = input.byte() % 4;
    const std::string certificateInput = input.takeUntil(0);
    const std::string keyInput = input.rest();
    // A text that is itself a reference would be followed again by the
    // loaders, to wherever the fuzzer points it; only store ids are looked up.
    if (form != 3 &&
        ((!certificateInput.empty() && certificateInput[0] == '@') || (!keyInput.empty() && keyInput[0] == '@')))
        return 0;

    const std::string certificateText = asWritten(form, certificateInput, "certificate.pem");
    const std::string keyText = asWritten(form, keyInput, "key.pem");
    std::string resolvedCertificate = certificateText;
    std::string resolvedKey = keyText;
    Crypto::resolveCertificateReference(resolvedCertificate);
    Crypto::resolvePrivateKeyReference(resolvedKey);

    // The loaders take the texts as the configuration holds them and resolve
    // them themselves.
    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    if (Crypto::loadCertificateAndKeys(certificateText.c_str(), keyText.c_str(), &certificate, &publicKey, &privateKey,
                                       error))
    {
        check(certificate != nullptr && publicKey != nullptr, "a load that succeeded gave no certificate or key");
        describe(certificate);
        (void)Crypto::publicKeyToPem(publicKey);
        if (privateKey != nullptr)
            (void)Crypto::privateKeyToPem(privateKey);
    }
    else
    {
        check(certificate == nullptr && publicKey == nullptr && privateKey == nullptr, "a failed load kept something");
    }
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(publicKey);
    Crypto::freeKey(privateKey);

    if (X509* first = Crypto::loadCertificate(certificateText.c_str()))
    {
        describe(first);
        Crypto::freeCertificate(first);
    }
    if (std::vector<X509*>* bundle = Crypto::loadCertificateBundle(certificateText.c_str()))
    {
        check(!bundle->empty(), "a bundle was given without certificates");
        Crypto::deleteCertificateVector(bundle);
    }
    (void)Crypto::describeCertificateText(certificateText.c_str());
    return 0;
}
