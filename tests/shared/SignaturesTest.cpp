/*
 * Checks signing and verifying with RSA and EC keys, using certificates made during the test. The
 * one-shot calls hand back an array that the test frees with delete[], while the incremental
 * signer and verifier keep their own state and go through init, update and a closing finalize or
 * verify. The two routes are compared with each other on the same message. A last test parses the
 * DER forms of a newly made key pair and compares the results with the key itself.
 */
#include <gtest/gtest.h>

#include <string>

#include <openssl/x509.h>

#include "TestCertsHelpers.h"
#include "shared/Certificates.h"
#include "shared/Signatures.h"
#include "shared/Utils.h"

namespace
{

// Longer than 10 bytes, as the incremental test splits it there and would otherwise compute a
// wrapped-around rest length.
const std::string kMessage = "challenge: 4f2a9c relay peer hello";

struct KeyCase
{
    const char* name;
    TestCerts::KeyType keyType;
};

const KeyCase kKeyCases[] = {
    {"RSA", TestCerts::KeyType::Rsa2048},
    {"EC", TestCerts::KeyType::EcP256},
};

// Two calls with the same type have to give different keys: the stranger check relies on it, since
// both certificates carry the same subject.
TestCerts::Identity identityFor(TestCerts::KeyType keyType)
{
    TestCerts::CertificateSpec spec;
    spec.subject = {{"CN", "signer"}};
    spec.keyType = keyType;
    return TestCerts::makeCertificate(spec, nullptr);
}

} // namespace

TEST(Signatures, SignedMessageVerifiesWithTheCertificatesKeyAndNothingElse)
{
    for (const KeyCase& k : kKeyCases)
    {
        SCOPED_TRACE(k.name);
        const TestCerts::Identity identity = identityFor(k.keyType);
        uint8_t* signature = nullptr;
        size_t length = 0;
        std::string error;
        ASSERT_TRUE(Crypto::signUsingCertificate(kMessage.data(), kMessage.size(), identity.certificate.get(),
                                                 identity.key.get(), &signature, &length, error))
            << error;
        ASSERT_NE(nullptr, signature);
        ASSERT_GT(length, 0u);

        // The raw pointer goes straight into a KeyPtr, which takes over releasing it at the end of
        // the round.
        TestCerts::KeyPtr publicKey(Crypto::getCertificatePublicKey(identity.certificate.get()));
        EXPECT_TRUE(
            Crypto::verifyUsingPublicKey(kMessage.data(), kMessage.size(), publicKey.get(), signature, length, error));

        // A changed message, a changed signature or a cut signature fail
        // without an error text: they are answers, not faults.
        error = "untouched";
        const std::string other = kMessage + "!";
        EXPECT_FALSE(
            Crypto::verifyUsingPublicKey(other.data(), other.size(), publicKey.get(), signature, length, error));
        // Flips a single bit in the middle of the signature. The same XOR after the check restores
        // it, so the cut signature and the stranger's key are tried with otherwise good bytes.
        signature[length / 2] ^= 0x01;
        EXPECT_FALSE(
            Crypto::verifyUsingPublicKey(kMessage.data(), kMessage.size(), publicKey.get(), signature, length, error));
        signature[length / 2] ^= 0x01;
        EXPECT_FALSE(Crypto::verifyUsingPublicKey(kMessage.data(), kMessage.size(), publicKey.get(), signature,
                                                  length - 1, error));
        // One comparison covers the three refusals above, because none of them may have written to
        // error.
        EXPECT_EQ("untouched", error);

        // Another key of the same type does not verify it.
        const TestCerts::Identity stranger = identityFor(k.keyType);
        // Message and signature are good here; only the key differs, so a false answer can come
        // from nothing else.
        TestCerts::KeyPtr strangerKey(Crypto::getCertificatePublicKey(stranger.certificate.get()));
        EXPECT_FALSE(Crypto::verifyUsingPublicKey(kMessage.data(), kMessage.size(), strangerKey.get(), signature,
                                                  length, error));
        delete[] signature;
    }
}

TEST(Signatures, TextFormsLoadCertificateAndKeyFromPem)
{
    for (const KeyCase& k : kKeyCases)
    {
        SCOPED_TRACE(k.name);
        const TestCerts::Identity identity = identityFor(k.keyType);
        uint8_t* signature = nullptr;
        size_t length = 0;
        std::string error;
        ASSERT_TRUE(Crypto::signUsingCertificateText(kMessage.data(), kMessage.size(), identity.certificatePem.c_str(),
                                                     identity.keyPem.c_str(), &signature, &length, error))
            << error;
        EXPECT_TRUE(Crypto::verifyUsingCertificateText(kMessage.data(), kMessage.size(),
                                                       identity.certificatePem.c_str(), signature, length, error));
        delete[] signature;
    }
}

TEST(Signatures, FailuresNameTheStepAndLeaveNoSignature)
{
    const TestCerts::Identity identity = identityFor(TestCerts::KeyType::EcP256);
    // A junk pointer and a length of 99 make it visible that a failing call clears both outputs.
    // The pointer must never be read or freed, which is why nothing is deleted in this test.
    uint8_t* signature = reinterpret_cast<uint8_t*>(&signature);
    size_t length = 99;
    std::string error;
    EXPECT_FALSE(Crypto::signUsingCertificate(kMessage.data(), kMessage.size(), nullptr, identity.key.get(), &signature,
                                              &length, error));
    EXPECT_EQ("signUsingCertificate(): cert or privateKey is nullptr", error);
    EXPECT_EQ(nullptr, signature);
    EXPECT_EQ(0u, length);

    // The certificate text is good, so the error has to name the step that reads the key.
    EXPECT_FALSE(Crypto::signUsingCertificateText(kMessage.data(), kMessage.size(), identity.certificatePem.c_str(),
                                                  "not a key", &signature, &length, error));
    EXPECT_EQ("PEM_read_bio_PrivateKey() failed", error);
    // The certificate fails to parse first, so the one-byte signature plays no part in this
    // answer.
    EXPECT_FALSE(Crypto::verifyUsingCertificateText(kMessage.data(), kMessage.size(), "not a certificate",
                                                    reinterpret_cast<const uint8_t*>("x"), 1, error));
    EXPECT_EQ("PEM_read_bio_X509() failed", error);
}

TEST(Signatures, IncrementalSignerAndVerifierAgreeWithOneShot)
{
    for (const KeyCase& k : kKeyCases)
    {
        SCOPED_TRACE(k.name);
        const TestCerts::Identity identity = identityFor(k.keyType);

        Crypto::Signer signer;
        // An update before init must answer false; the verifier below is held to the same rule for
        // both update and verify.
        EXPECT_FALSE(signer.update("x", 1));
        ASSERT_TRUE(signer.init(identity.certificatePem.c_str(), identity.keyPem.c_str()));
        EXPECT_EQ(identity.certificatePem, signer.getCertificateText());
        // The message goes in as 10 bytes and then the rest, while the verifier takes it in one
        // piece: the signature may depend on the bytes alone, not on how the updates divide them.
        ASSERT_TRUE(signer.update(kMessage.data(), 10));
        ASSERT_TRUE(signer.update(kMessage.data() + 10, kMessage.size() - 10));
        ASSERT_TRUE(signer.finalize());
        EXPECT_EQ(Utils::bytesToHex(signer.getSignature(), signer.getSignatureLength()), signer.getSignatureHex());

        Crypto::Verifier verifier;
        EXPECT_FALSE(verifier.update("x", 1));
        EXPECT_FALSE(verifier.verify(signer.getSignature(), signer.getSignatureLength()));
        ASSERT_TRUE(verifier.init(identity.certificatePem.c_str()));
        ASSERT_TRUE(verifier.update(kMessage.data(), kMessage.size()));
        EXPECT_TRUE(verifier.verify(signer.getSignature(), signer.getSignatureLength()));

        // One-shot verification accepts the incremental signature too.
        TestCerts::KeyPtr publicKey(Crypto::getCertificatePublicKey(identity.certificate.get()));
        std::string error;
        EXPECT_TRUE(Crypto::verifyUsingPublicKey(kMessage.data(), kMessage.size(), publicKey.get(),
                                                 signer.getSignature(), signer.getSignatureLength(), error));

        // The used verifier is taken through init again; fed the 8 bytes of "tampered", it must
        // refuse the signature it accepted before.
        ASSERT_TRUE(verifier.init(identity.certificatePem.c_str()));
        ASSERT_TRUE(verifier.update("tampered", 8));
        EXPECT_FALSE(verifier.verify(signer.getSignature(), signer.getSignatureLength()));
    }
}

TEST(Signatures, SignerRefusesCertificateWithoutKey)
{
    const TestCerts::Identity identity = identityFor(TestCerts::KeyType::EcP256);
    Crypto::Signer signer;
    EXPECT_FALSE(signer.init(identity.certificatePem.c_str(), ""));
    // A signer whose init has failed must refuse to finalize as well.
    EXPECT_FALSE(signer.finalize());
}

TEST(KeyPair, BuffersHoldExactlyTheNewKeysDerForms)
{
    SmartBuffer<unsigned char> publicDer;
    SmartBuffer<unsigned char> privateDer;
    // Both buffers start with three old bytes. createKeyPair has to replace them: if it appended,
    // 1, 2, 3 would stand ahead of the DER and the parsing below would fail.
    const unsigned char stale[] = {1, 2, 3};
    publicDer.append(stale, sizeof(stale));
    privateDer.append(stale, sizeof(stale));

    TestCerts::KeyPtr key(Crypto::createKeyPair(publicDer, privateDer));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(key.get()));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key.get()));

    TestCerts::KeyPtr fromPublic(Crypto::publicKeyFromDer(publicDer.data(), size_t(publicDer.size())));
    ASSERT_NE(nullptr, fromPublic);
    // EVP_PKEY_eq answers 1 only for equal keys and uses 0 and negative values for the rest, so a
    // plain truth test would take an error for a match.
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), fromPublic.get()));

    // d2i_AutoPrivateKey moves the pointer it is given past what it has read, so it gets a copy.
    // The cursor ending exactly at data plus size proves that no bytes follow the key.
    const unsigned char* cursor = privateDer.data();
    TestCerts::KeyPtr fromPrivate(d2i_AutoPrivateKey(nullptr, &cursor, long(privateDer.size())));
    ASSERT_NE(nullptr, fromPrivate);
    EXPECT_EQ(privateDer.data() + privateDer.size(), cursor);
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), fromPrivate.get()));
}
