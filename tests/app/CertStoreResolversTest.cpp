#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/CertStoreResolvers.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/GlobalVars.h"
#include "shared/RecordingLogger.h"
#include "shared/TestCertsHelpers.h"

namespace
{

const char kPassword[] = "a1b2c3";

class CertStoreResolvers : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { Crypto::init(lookupCertificateInCertStore, lookupPrivateKeyInCertStore); }

    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it must be modifiable memory.
        char pattern[] = "/tmp/resolver-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        _path = _dir + "/store.cs";
        _identity = TestCerts::makeSelfSigned("server");
        CertStore writer;
        ASSERT_TRUE(writer.create(_path.c_str(), kPassword));
        ASSERT_TRUE(
            writer.putCertificate("server", _identity.certificatePem.c_str(), _identity.keyPem.c_str(), "-cvdefault"));
    }

    void TearDown() override
    {
        // Tests create this object themselves; deleting null is harmless, and the reset lets the
        // next test start without a store.
        delete globalVars;
        globalVars = nullptr;
        // The file has to go first, because rmdir removes only an empty directory.
        unlink(_path.c_str());
        rmdir(_dir.c_str());
    }

    RecordingLogger _log;
    std::string _dir;
    std::string _path;
    TestCerts::Identity _identity;
};

} // namespace

TEST_F(CertStoreResolvers, AnswerOnlyFromAnOpenProcessStore)
{
    std::string pem = "untouched";
    EXPECT_FALSE(lookupCertificateInCertStore("server", pem)) << "no record";
    EXPECT_FALSE(lookupPrivateKeyInCertStore("server", pem));
    // A failed lookup must leave the caller's text as it was.
    EXPECT_EQ("untouched", pem);

    globalVars = new GlobalVars();
    EXPECT_FALSE(lookupCertificateInCertStore("server", pem)) << "store not loaded";

    ASSERT_TRUE(globalVars->getCertStore()->load(_path.c_str(), kPassword));
    EXPECT_TRUE(lookupCertificateInCertStore("server", pem));
    EXPECT_EQ(_identity.certificatePem, pem);
    EXPECT_TRUE(lookupPrivateKeyInCertStore("server", pem));
    EXPECT_EQ(_identity.keyPem, pem);
    EXPECT_FALSE(lookupCertificateInCertStore("other", pem));
}

TEST_F(CertStoreResolvers, CertificateReferencesResolveThroughTheStore)
{
    globalVars = new GlobalVars();
    ASSERT_TRUE(globalVars->getCertStore()->load(_path.c_str(), kPassword));

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::loadCertificateAndKeys("@certstore://server", "@certstore://server", &certificate, nullptr,
                                               &key, error))
        << error;
    EXPECT_NE(nullptr, key);
    // The loaded key and certificate belong to the caller, so the test frees both.
    Crypto::freeKey(key);
    Crypto::freeCertificate(certificate);
}

TEST_F(CertStoreResolvers, StoreReferringToItselfFailsToLoadWithoutDeadlock)
{
    globalVars = new GlobalVars();
    CertStore* store = globalVars->getCertStore();
    ASSERT_TRUE(store->load(_path.c_str(), kPassword));
    // Stored as a reference it parses while the store is loaded...
    ASSERT_TRUE(store->putCertificate("alias", "@certstore://server", nullptr, ""));

    // ...but during a load the store is not yet valid, so the same thread's
    // lookup through the resolver fails instead of blocking.
    _log.clear();
    EXPECT_FALSE(store->load(_path.c_str(), kPassword));
    EXPECT_EQ(1,
              _log.count('E', "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'alias'"));

    // Lookups from other threads while the store reloads neither block nor crash.
    CertStore writer;
    // Creating the store anew at the same path leaves out the "alias" entry, so the reloads below
    // can succeed.
    ASSERT_TRUE(writer.create(_path.c_str(), kPassword));
    ASSERT_TRUE(writer.putCertificate("server", _identity.certificatePem.c_str(), nullptr, ""));
    std::atomic<bool> stop(false);
    std::atomic<int> found(0);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
    {
        readers.emplace_back(
            [&]()
            {
                // Each reader has its own output text; only the store and the two atomics are
                // shared.
                std::string pem;
                for (int n = 0; n < 200 && !stop; ++n)
                    found += lookupCertificateInCertStore("server", pem) ? 1 : 0;
            });
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(store->load(_path.c_str(), kPassword));
    // Readers end early once this is set. They must be joined before the test returns, since they
    // use its local variables by reference and TearDown deletes globalVars.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    std::string pem;
    EXPECT_TRUE(lookupCertificateInCertStore("server", pem));
}
