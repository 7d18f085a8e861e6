#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "TestCertsHelpers.h"
#include "server/quic/QuicPeerClients.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"

// This executable gives operator new and delete its own definitions: every
// block given back while a text is watched is searched for that text first,
// so a copy of a private key that is freed without being wiped is caught at
// the moment it leaves the program's hands. Blocks come from malloc, so the
// sanitizers still see every allocation.
namespace
{

std::atomic<const std::string*> watchedText{nullptr};
std::atomic<int> unwipedFrees{0};

void inspect(void* block)
{
    const std::string* text = watchedText.load();
    if (block == nullptr || text == nullptr)
        return;
    if (memmem(block, malloc_usable_size(block), text->data(), text->size()) != nullptr)
        ++unwipedFrees;
}

void* allocate(std::size_t size)
{
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void release(void* block) noexcept
{
    inspect(block);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* block) noexcept
{
    release(block);
}
void operator delete[](void* block) noexcept
{
    release(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    release(block);
}

namespace
{

using TestCerts::pki;

bool storeKey(const char* id, std::string& pemOut)
{
    if (std::strcmp(id, "relay-1") != 0)
        return false;
    pemOut = pki().leaf.keyPem;
    return true;
}

bool noCertificate(const char*, std::string&)
{
    return false;
}

// Where the key's text comes from.
enum class KeySource
{
    pem,
    crlfPem, // Windows line ends, as a pasted key may have
    store,
    file,
};

// One way a private key's text is read: true when the key was loaded.
struct KeyReadCase
{
    const char* name;
    bool (*read)(const std::string& keyText);
    KeySource source;
};

void PrintTo(const KeyReadCase& c, std::ostream* os)
{
    *os << c.name;
}

bool byReferenceProblem(const std::string& keyText)
{
    return Crypto::referenceProblem(keyText, "private key").empty();
}

bool byIdentityProblem(const std::string& keyText)
{
    return Crypto::identityProblem(pki().leaf.certificatePem, keyText).empty();
}

bool byLoadingWithTheCertificate(const std::string& keyText)
{
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    const bool loaded = Crypto::loadCertificateAndKeys(pki().leaf.certificatePem.c_str(), keyText.c_str(), &certificate,
                                                       nullptr, &key, error);
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(key);
    return loaded && key != nullptr;
}

bool byLoadingTheQuicIdentity(const std::string& keyText)
{
    QuicTlsSettings settings;
    std::string error;
    return loadQuicIdentity(settings, pki().leaf.certificatePem, keyText, error);
}

class PrivateKeyCopies : public ::testing::TestWithParam<KeyReadCase>
{
};

// Whatever reads a private key's text gives back no copy of it unwiped.
TEST_P(PrivateKeyCopies, AreWipedBeforeTheirMemoryIsFreed)
{
    const KeyReadCase& c = GetParam();
    ASSERT_TRUE(Crypto::init(noCertificate, storeKey));
    const std::string& pem = pki().leaf.keyPem;
    // A line of the key's body: it is in no other text.
    const size_t bodyStart = pem.find('\n') + 1;
    const std::string body = pem.substr(bodyStart, pem.find('\n', bodyStart) - bodyStart);
    ASSERT_GE(body.size(), 32u);
    std::string keyText = pem;
    const TestCerts::TempFile keyFile(pem);
    if (c.source == KeySource::crlfPem)
        keyText = TestCerts::withCrLf(pem);
    else if (c.source == KeySource::store)
        keyText = "@certstore://relay-1";
    else if (c.source == KeySource::file)
        keyText = "@file://" + keyFile.path();

    unwipedFrees = 0;
    watchedText = &body;
    const bool loaded = c.read(keyText);
    watchedText = nullptr;

    EXPECT_TRUE(loaded);
    EXPECT_EQ(0, unwipedFrees.load());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrivateKeyCopies,
    testing::Values(KeyReadCase{"ReferenceProblem", byReferenceProblem, KeySource::pem},
                    KeyReadCase{"ReferenceProblemOfCrLfText", byReferenceProblem, KeySource::crlfPem},
                    KeyReadCase{"ReferenceProblemOfStoreEntry", byReferenceProblem, KeySource::store},
                    KeyReadCase{"ReferenceProblemOfFile", byReferenceProblem, KeySource::file},
                    KeyReadCase{"IdentityProblem", byIdentityProblem, KeySource::pem},
                    KeyReadCase{"LoadWithCertificate", byLoadingWithTheCertificate, KeySource::pem},
                    KeyReadCase{"LoadWithCertificateFromStore", byLoadingWithTheCertificate, KeySource::store},
                    KeyReadCase{"LoadWithCertificateFromFile", byLoadingWithTheCertificate, KeySource::file},
                    KeyReadCase{"QuicIdentity", byLoadingTheQuicIdentity, KeySource::pem},
                    KeyReadCase{"QuicIdentityOfCrLfText", byLoadingTheQuicIdentity, KeySource::crlfPem},
                    KeyReadCase{"QuicIdentityFromStore", byLoadingTheQuicIdentity, KeySource::store}),
    [](const testing::TestParamInfo<KeyReadCase>& info) { return info.param.name; });

} // namespace
