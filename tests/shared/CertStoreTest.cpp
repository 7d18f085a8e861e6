/*
 * Checks an encrypted certificate store through its API and, separately, through its file bytes.
 * The fixture gives each test a new directory and two identities, and makeGoodStore writes the
 * file that tests load, damage or rewrite. The helpers above the fixture derive the key, decrypt
 * and hash on their own with OpenSSL, so an error in CertStore's format code is not repeated by
 * its check. Successful edits are saved at once, so a second CertStore that loads the same path
 * shows what reached the disk. Expected failures are matched against lines in the fixture's log.
 */
#define OPENSSL_SUPPRESS_DEPRECATED // RAND_METHOD: the only way to make the generator fail

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "shared/CertStore.h"
#include "shared/RecordingLogger.h"
#include "shared/TestCertsHelpers.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The documented constants, spelled out independently of the code.
const char kDocumentedSalt[] = "71e7da02-00c2-4448-96f9-b591c6cda1cf";
// This is 64 bytes as hex text; documentedFileKey needs at least 42 for its exchange of bytes 7
// and 41.
const char kDocumentedBuiltInKey[] = "12126ca0fee7a2dfe738f3277ba4efa9b3581a2450176c65304485f157a87a56"
                                     "cc3ff8d141ade28ec8c3efa47bd16003eca0453cf64e60d3f749b40b0f77b7eb";
// Passwords are read as pairs of hex digits, so this one gives 8 bytes of key material, not 16.
const char kPassword[] = "0123456789abcdef";

Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The file key as the format documentation derives it.
Bytes documentedFileKey(const char* builtInKeyHex, const std::string& password, const uint8_t* random16)
{
    Bytes material = fromHex(builtInKeyHex);
    // The exchange applies to the built-in bytes alone and comes before the password and the
    // random bytes are appended. With an 8-byte password the material is 64 + 8 + 16 = 88 bytes.
    std::swap(material[7], material[41]);
    Bytes pw = fromHex(password);
    material.insert(material.end(), pw.begin(), pw.end());
    material.insert(material.end(), random16, random16 + 16);
    Bytes key(32);
    // The salt goes in as its 36 characters of text, hyphens included, not as a 16-byte UUID. The
    // 32 bytes of output are the key length of AES-256.
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(material.data()), int(material.size()),
                           reinterpret_cast<const unsigned char*>(kDocumentedSalt), int(strlen(kDocumentedSalt)), 15000,
                           32, key.data());
    return key;
}

// The digest cannot cover itself, so bytes 66 to 97 are skipped: the hash runs over 0 to 65 and
// then from 98 to the end. A file of exactly 98 bytes has only the first part. The file must hold
// at least 66 bytes.
Bytes sha256Of(const Bytes& file)
{
    Bytes digest(32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, file.data(), 66);
    if (file.size() > 98)
        EVP_DigestUpdate(ctx, file.data() + 98, file.size() - 98);
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    return digest;
}

// Call this after the last change to the file, since a later one makes the stored digest stale.
// The file must already be 98 bytes or longer, because the copy overwrites and does not extend.
void fixDigest(Bytes& file)
{
    Bytes digest = sha256Of(file);
    std::copy(digest.begin(), digest.end(), file.begin() + 66);
}

// Encryption pads to a full block and so adds 1 to 16 bytes, for which the 32 spare bytes leave
// room. Decryption fails in the final call when the padding is invalid. An empty result alone does
// not tell failure from empty plain text, which is what ok is for.
Bytes aesCbc(bool encrypt, const Bytes& key, const uint8_t* iv, const Bytes& in, bool* ok = nullptr)
{
    Bytes out(in.size() + 32);
    int a = 0, b = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool good = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
                EVP_CipherUpdate(ctx, out.data(), &a, in.data(), int(in.size())) == 1 &&
                EVP_CipherFinal_ex(ctx, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok != nullptr)
        *ok = good;
    out.resize(good ? size_t(a + b) : 0);
    return out;
}

// Replaces the body of a store file by the encryption of text under the file's
// own random bytes, as a client following the documentation would write it.
void rewriteBody(Bytes& file, const std::string& text, const std::string& password = kPassword)
{
    Bytes key = documentedFileKey(kDocumentedBuiltInKey, password, file.data() + 50);
    uint8_t iv[16];
    RAND_bytes(iv, sizeof(iv));
    Bytes body = aesCbc(true, key, iv, Bytes(text.begin(), text.end()));
    // Cutting at 98 keeps the header with the random bytes the key was derived from, and drops the
    // old IV and cipher text. The digest is wrong until fixDigest runs at the end.
    file.resize(98);
    file.insert(file.end(), iv, iv + 16);
    file.insert(file.end(), body.begin(), body.end());
    fixDigest(file);
}

// Decrypts a store file following the documentation alone.
std::string documentedPlainText(const Bytes& file, const std::string& password)
{
    Bytes key = documentedFileKey(kDocumentedBuiltInKey, password, file.data() + 50);
    bool ok = false;
    // The IV is bytes 98 to 113 and the cipher text starts at 114. The text returned on failure is
    // not JSON, so a caller that parses it fails too.
    Bytes plain = aesCbc(false, key, file.data() + 98, Bytes(file.begin() + 114, file.end()), &ok);
    return ok ? std::string(plain.begin(), plain.end()) : std::string("<undecryptable>");
}

std::string jsonQuoted(const std::string& text)
{
    return nlohmann::json(text).dump();
}

class CertStoreFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A value inherited from the environment would change the derived key, so each test starts
        // without it.
        unsetenv(CertStore::kBuiltInKeyEnvVar);
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/certstore-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        _path = _dir + "/store.cs";
        _alice = TestCerts::makeSelfSigned("alice");
        _bob = TestCerts::makeSelfSigned("bob");
    }

    void TearDown() override
    {
        unsetenv(CertStore::kBuiltInKeyEnvVar);
        // rmdir removes only an empty directory, so whatever a test left behind goes first.
        for (const std::string& name : directoryEntries())
            unlink((_dir + "/" + name).c_str());
        rmdir(_dir.c_str());
    }

    std::vector<std::string> directoryEntries()
    {
        std::vector<std::string> names;
        DIR* dir = opendir(_dir.c_str());
        if (dir == nullptr)
            return names;
        while (dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
        return names;
    }

    // A store with alice (key, tags) and bob (no key).
    void makeGoodStore()
    {
        // A failed ASSERT here leaves only this helper, not the test that called it. No save call
        // is needed, since create and each putCertificate write the file.
        CertStore store;
        ASSERT_TRUE(store.create(_path.c_str(), kPassword));
        ASSERT_TRUE(store.putCertificate("alice", _alice.certificatePem.c_str(), _alice.keyPem.c_str(), "-cvdefault"));
        ASSERT_TRUE(store.putCertificate("bob", _bob.certificatePem.c_str(), nullptr, "-ca"));
    }

    // No store is given this logger, yet their messages arrive in it. Tests clear it so that a
    // count of 1 refers to one step.
    RecordingLogger _log;
    std::string _dir;
    std::string _path;
    TestCerts::Identity _alice;
    TestCerts::Identity _bob;
};

std::vector<std::string> idsOf(CertStore& store)
{
    ConfigurationObjects::CertStoreDescriptor descriptor;
    std::vector<std::string> ids;
    if (store.getDescriptor(descriptor, false))
        for (const auto& element : descriptor.certificates)
            ids.push_back(element.id);
    return ids;
}

} // namespace

// Makes its edits on one store and reads them back through another, so the second half sees only
// what was saved. Failing calls are mixed in, and the list of three ids at the end shows that they
// added nothing.
TEST_F(CertStoreFile, CreatedStoreSurvivesReopenAndEveryEdit)
{
    makeGoodStore();

    CertStore store;
    ASSERT_TRUE(store.load(_path.c_str(), kPassword));
    std::string pem;
    EXPECT_TRUE(store.getCertificatePemById("alice", pem));
    EXPECT_EQ(_alice.certificatePem, pem);
    EXPECT_TRUE(store.getPrivateKeyPemById("alice", pem));
    EXPECT_EQ(_alice.keyPem, pem);
    EXPECT_TRUE(store.getPrivateKeyPemById("bob", pem)) << "a certificate without key is found";
    EXPECT_EQ("", pem);
    EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), idsOf(store));

    // Replace in place, retag, import, delete: each reaches the file.
    ASSERT_TRUE(store.putCertificate("alice", _bob.certificatePem.c_str(), "", "-ca"));
    ASSERT_TRUE(store.setCertificateTags("bob", "-cvdefault x"));
    TestCerts::Identity carol = TestCerts::makeSelfSigned("carol");
    std::vector<uint8_t> p12 = TestCerts::makePkcs12(carol, "p12pass", {});
    ASSERT_TRUE(store.importPkcs12("carol", p12.data(), p12.size(), "p12pass", "-cvwsdefault"));
    EXPECT_FALSE(store.importPkcs12("dave", p12.data(), p12.size(), "wrong", ""));
    ASSERT_TRUE(store.putCertificate("erin", _alice.certificatePem.c_str(), nullptr, nullptr));
    ASSERT_TRUE(store.deleteCertificate("erin"));
    EXPECT_FALSE(store.deleteCertificate("erin"));
    EXPECT_FALSE(store.setCertificateTags("erin", "x"));
    EXPECT_FALSE(store.putCertificate("erin", "not a certificate", nullptr, nullptr));
    EXPECT_EQ(1, _log.count('W', "Certificate 'erin' not found"));
    EXPECT_EQ(1, _log.count('W', "Element 'erin' not found"));
    EXPECT_EQ(1, _log.count('E', "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]"));
    EXPECT_EQ(1, _log.count('E', "Certificate and/or keys could not be loaded [PKCS12_parse() failed]"));

    CertStore reopened;
    ASSERT_TRUE(reopened.load(_path.c_str(), kPassword));
    EXPECT_EQ((std::vector<std::string>{"alice", "bob", "carol"}), idsOf(reopened)) << "replace keeps the position";
    EXPECT_TRUE(reopened.getCertificatePemById("alice", pem));
    EXPECT_EQ(_bob.certificatePem, pem);
    EXPECT_TRUE(reopened.getPrivateKeyPemById("alice", pem));
    EXPECT_EQ("", pem) << "an empty key text clears the stored key";
    std::string id;
    // alice carried this tag until her replacement brought "-ca", and bob received it through
    // setCertificateTags, so the lookup now reaches bob.
    EXPECT_TRUE(reopened.getCertificateIdByTag("-cvdefault", id));
    EXPECT_EQ("bob", id);
    EXPECT_TRUE(reopened.getCertificateIdByTag("-cvwsdefault", id));
    EXPECT_EQ("carol", id);
    EXPECT_TRUE(reopened.getPrivateKeyPemById("carol", pem));
    EXPECT_NE(std::string::npos, pem.find("PRIVATE KEY"));

    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(reopened.getDescriptor(descriptor, true));
    EXPECT_EQ(38u, descriptor.id.size()) << "a braced UUID given by the first save";
    EXPECT_EQ(_path, descriptor.fileName);
    EXPECT_EQ(1u, descriptor.version);
    EXPECT_EQ(0u, descriptor.reserved);
    ASSERT_EQ(3u, descriptor.certificates.size());
    EXPECT_FALSE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_TRUE(descriptor.certificates[2].hasPrivateKey);
    EXPECT_EQ(carol.certificatePem, descriptor.certificates[2].certificatePem);
    EXPECT_EQ("-cvdefault x", descriptor.certificates[1].tags);
}

// Reads the file by offset: name in bytes 0 to 15, version at 32 with zero bytes around it up to
// 49, random bytes 50 to 65, digest 66 to 97, then the IV and the cipher text.
TEST_F(CertStoreFile, FileFollowsTheDocumentedFormat)
{
    makeGoodStore();
    Bytes first = readFile(_path);
    ASSERT_GE(first.size(), 98u + 32u);
    EXPECT_EQ(0, memcmp(first.data(), "Ostrel CertStore", 16));
    EXPECT_EQ(1, first[32]);
    for (size_t i : {16u, 31u, 33u, 34u, 49u})
        EXPECT_EQ(0, first[i]) << "reserved byte " << i;
    EXPECT_EQ(sha256Of(first), Bytes(first.begin() + 66, first.begin() + 98));

    std::string text = documentedPlainText(first, kPassword);
    nlohmann::json document = nlohmann::json::parse(text);
    // nlohmann::json sorts object keys and dumps without spaces, so parsing and dumping gives the
    // same text only if it was written that way.
    EXPECT_EQ(document.dump(), text) << "compact, keys in alphabetical order";
    EXPECT_EQ(0u, text.find("{\"certificates\":[{\"certificatePem\":"));
    EXPECT_EQ("alice", document["certificates"][0]["id"]);
    EXPECT_EQ("", document["certificates"][1]["privateKeyPem"]);
    EXPECT_TRUE(document["kvp"].is_array());

    CertStore store;
    ASSERT_TRUE(store.load(_path.c_str(), kPassword));
    ASSERT_TRUE(store.save());
    Bytes second = readFile(_path);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 50), Bytes(second.begin(), second.begin() + 50));
    EXPECT_NE(Bytes(first.begin() + 50, first.begin() + 66), Bytes(second.begin() + 50, second.begin() + 66))
        << "every save draws new random bytes, hence a new key";
    EXPECT_EQ(text, documentedPlainText(second, kPassword));
}

TEST_F(CertStoreFile, EachDamageIsRejectedWithItsOwnMessage)
{
    makeGoodStore();
    const Bytes good = readFile(_path);

    struct Rejection
    {
        const char* expected; // error line; "" for a file that must open
        const char* password;
        // Applied to a copy of the good file. A change without fixDigest exercises the checks up
        // to the digest; with it, or through rewriteBody, the file passes the digest and reaches
        // the later steps.
        std::function<void(Bytes&)> damage;
    };
    // The first rows show the order of the checks: a wrong name or version gets its own message
    // although the digest no longer matches either, so those are compared first. The two password
    // rows use an undamaged file; "abc" has an odd number of digits and "0g" a character that is
    // not hex.
    const Rejection cases[] = {
        {"Invalid certstore file size", kPassword, [](Bytes& f) { f.resize(97); }},
        {"Not an Ostrel CertStore", kPassword, [](Bytes& f) { f[0] = 'o'; }},
        {"Not an Ostrel CertStore", kPassword, [](Bytes& f) { f[15] ^= 1; }},
        {"Unsupported certstore version", kPassword, [](Bytes& f) { f[32] = 2; }},
        {"CertStore has been corrupted", kPassword, [](Bytes& f) { f[20] = 1; }},
        {"CertStore has been corrupted", kPassword, [](Bytes& f) { f[55] ^= 0x10; }},
        {"CertStore has been corrupted", kPassword, [](Bytes& f) { f[70] ^= 1; }},
        {"CertStore has been corrupted", kPassword, [](Bytes& f) { f[f.size() / 2] ^= 1; }},
        {"CertStore has been corrupted", kPassword, [](Bytes& f) { f.pop_back(); }},
        {"Password failure", "abc", [](Bytes&) {}},
        {"Password failure", "0g", [](Bytes&) {}},
        {"Cannot decrypt certstore", kPassword,
         [](Bytes& f)
         {
             f.resize(98 + 16); // an IV and no block
             fixDigest(f);
         }},
        {"Cannot decrypt certstore", kPassword,
         [](Bytes& f)
         {
             // In CBC a flipped cipher bit flips the same bit 16 bytes later in the plain text,
             // and size - 17 lies 16 before the last byte. A padding byte of 0x05 becomes 0x85,
             // and a value above 16 is invalid padding.
             f[f.size() - 17] ^= 0x80; // last padding byte becomes 0x81..0x90
             fixDigest(f);
         }},
        {"CertStore is corrupted", kPassword, [](Bytes& f) { rewriteBody(f, "{\"id\":\"x\""); }},
        {"CertStore is corrupted", kPassword, [](Bytes& f) { rewriteBody(f, "{} trailing"); }},
        {"Certificate has no content", kPassword,
         [](Bytes& f) { rewriteBody(f, "{\"certificates\":[{\"certificatePem\":\"\",\"id\":\"a\"}]}"); }},
        {"Certificate has no ID", kPassword,
         [](Bytes& f) { rewriteBody(f, "{\"certificates\":[{\"certificatePem\":\"x\",\"id\":\"\"}]}"); }},
        {"Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'a'", kPassword,
         [](Bytes& f) { rewriteBody(f, "{\"certificates\":[{\"certificatePem\":\"junk\",\"id\":\"a\"}]}"); }},
        // Digest covers the reserved bytes but does not check them.
        {"", kPassword,
         [](Bytes& f)
         {
             f[20] = 7;
             f[33] = 9;
             fixDigest(f);
         }},
        {"", "", [](Bytes& f) { rewriteBody(f, "{}", ""); }},
        {"", kPassword,
         [](Bytes& f)
         {
             // A header with no IV at all opens as a store without content, unlike the 114-byte
             // file above that has an IV and no block.
             f.resize(98);
             fixDigest(f);
         }},
    };

    for (const Rejection& c : cases)
    {
        Bytes damaged = good;
        c.damage(damaged);
        writeFile(_path, damaged);
        // The cases share one log, so clearing it lets a count of 1 mean this load.
        _log.clear();

        CertStore store;
        bool loaded = store.load(_path.c_str(), c.password);
        std::string pem;
        if (c.expected[0] == '\0')
        {
            EXPECT_TRUE(loaded) << "file of " << damaged.size() << " bytes";
            continue;
        }
        EXPECT_FALSE(loaded) << c.expected;
        EXPECT_EQ(1, _log.count('E', c.expected)) << c.expected;
        EXPECT_FALSE(store.isValid()) << c.expected;
        EXPECT_FALSE(store.getCertificatePemById("alice", pem)) << c.expected;
    }
}

// truncate extends the file with zero bytes. At exactly kMaxFileBytes the size is accepted and the
// untouched name and version pass, so the digest is what fails; one byte more is refused for its
// size.
TEST_F(CertStoreFile, FileOverTheSizeLimitIsRefusedBeforeItIsRead)
{
    makeGoodStore();
    struct Case
    {
        off_t size;
        const char* expected;
    };
    // Sparse files: the sizes cost no disk space.
    const Case cases[] = {
        {static_cast<off_t>(CertStore::kMaxFileBytes), "CertStore has been corrupted"},
        {static_cast<off_t>(CertStore::kMaxFileBytes) + 1, "Invalid certstore file size"},
        {off_t(1) << 40, "Invalid certstore file size"},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(0, truncate(_path.c_str(), c.size));
        _log.clear();
        CertStore store;
        EXPECT_FALSE(store.load(_path.c_str(), kPassword)) << c.size;
        EXPECT_EQ(1, _log.count('E', c.expected)) << c.size;
        EXPECT_FALSE(store.isValid()) << c.size;
    }
}

TEST_F(CertStoreFile, DocumentReadingRules)
{
    makeGoodStore();
    Bytes file = readFile(_path);
    const std::string aliceCert = jsonQuoted(_alice.certificatePem);

    // An element without certificatePem drops the whole list, not the load.
    rewriteBody(file, "{\"certificates\":[{\"id\":\"a\",\"certificatePem\":" + aliceCert +
                          "},{\"id\":\"b\"}],\"id\":\"doc\",\"kvp\":[{\"key\":\"k\",\"value\":\"v\"},7,"
                          "{\"key\":\"gone\",\"value\":\"x\"}]}");
    writeFile(_path, file);
    CertStore store;
    ASSERT_TRUE(store.load(_path.c_str(), kPassword));
    // The element "a" is complete but "b" lacks its certificate, so neither is kept, while id and
    // kvp are.
    EXPECT_TRUE(idsOf(store).empty());
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    EXPECT_EQ("doc", descriptor.id);
    ASSERT_EQ(3u, descriptor.kvp.size());
    EXPECT_EQ("", descriptor.kvp[1].key) << "a non-object element is an empty pair";

    // Pairs come only from the file; setKvp edits them and the next save writes them.
    EXPECT_TRUE(store.setKvp("absent", "x"));
    EXPECT_TRUE(store.setKvp("k", "v2"));
    EXPECT_TRUE(store.setKvp("gone", ""));
    EXPECT_FALSE(store.setKvp("", "x"));
    EXPECT_EQ(1, _log.count('E', "No or invalid key"));
    // This putCertificate is the save that carries the pair edits made above, together with the
    // new certificate.
    ASSERT_TRUE(store.putCertificate("a", _alice.certificatePem.c_str(), _alice.keyPem.c_str(), ""));

    CertStore reopened;
    ASSERT_TRUE(reopened.load(_path.c_str(), kPassword));
    ASSERT_TRUE(reopened.getDescriptor(descriptor, false));
    ASSERT_EQ(2u, descriptor.kvp.size());
    EXPECT_EQ("k", descriptor.kvp[0].key);
    EXPECT_EQ("v2", descriptor.kvp[0].value);
    EXPECT_EQ("doc", descriptor.id) << "an existing id is kept";

    // A key text that is no key is not parsed at load.
    rewriteBody(file, "{\"certificates\":[{\"id\":\"a\",\"certificatePem\":" + aliceCert +
                          ",\"privateKeyPem\":\"garbage\"}]}");
    writeFile(_path, file);
    EXPECT_TRUE(reopened.load(_path.c_str(), kPassword));
}

TEST_F(CertStoreFile, LookupsByIdAndTag)
{
    CertStore store;
    ASSERT_TRUE(store.create(_path.c_str(), kPassword));
    const char* cert = _alice.certificatePem.c_str();
    // Commas, semicolons, tabs and spaces all separate tags, and runs of them produce no empty
    // tag: this text gives "-ca" and "-cadefault".
    ASSERT_TRUE(store.putCertificate("zed", cert, nullptr, ",;\t -ca ,,;\t; -cadefault\t ;"));
    ASSERT_TRUE(store.putCertificate("mid", cert, nullptr, "-cadefault"));
    ASSERT_TRUE(store.putCertificate("abe", cert, nullptr, "-ca"));
    // Tags match whole and by case, so none of these is found as "-ca"; the id is likewise a
    // different one from "zed".
    ASSERT_TRUE(store.putCertificate("Zed", cert, nullptr, "-c -cadef -CA"));

    struct TagCase
    {
        const char* tag;
        std::vector<std::string> ids; // in list order
    };
    // The query text is looked up as one tag: "-ca -cadefault" finds nothing although zed has
    // both. "-cad" finds nothing because a prefix is no match.
    const TagCase cases[] = {
        {"-ca", {"zed", "abe"}}, {"-cadefault", {"zed", "mid"}}, {"-c", {"Zed"}}, {"-cad", {}}, {"", {}},
        {"-ca -cadefault", {}},
    };
    for (const TagCase& c : cases)
    {
        EXPECT_EQ(c.ids, store.getCertificateIdsByTag(c.tag)) << "'" << c.tag << "'";
        std::string id = "stale";
        EXPECT_EQ(!c.ids.empty(), store.getCertificateIdByTag(c.tag, id)) << c.tag;
        EXPECT_EQ(c.ids.empty() ? "" : c.ids[0], id) << "first in list order";
    }
    EXPECT_EQ((std::set<std::string>{"abe", "mid", "zed"}), store.getCertificateIdsByTags({"-ca", "-cadefault"}))
        << "each id once, in byte order";
    EXPECT_TRUE(store.getCertificateIdsByTags({}).empty());

    std::string pem = "stale";
    EXPECT_FALSE(store.getCertificatePemById("ZED", pem)) << "ids are case-sensitive";
    EXPECT_EQ("", pem);
    EXPECT_EQ(1, _log.count('E', "Cannot find certificate for 'ZED'"));
    EXPECT_FALSE(store.getPrivateKeyPemById("nobody", pem));
    EXPECT_EQ(1, _log.count('E', "Cannot find private key for 'nobody'"));

    // A store that was never loaded answers nothing.
    CertStore empty;
    _log.clear();
    EXPECT_FALSE(empty.getCertificatePemById("zed", pem));
    EXPECT_FALSE(empty.getPrivateKeyPemById("zed", pem));
    EXPECT_TRUE(empty.getCertificateIdsByTag("-ca").empty());
    EXPECT_FALSE(empty.putCertificate("x", cert, nullptr, nullptr));
    EXPECT_EQ(1, _log.count('E', "Cannot find certificate for 'zed'"));
    EXPECT_EQ(1, _log.count('E', "Cannot find private key for 'zed'"));
    // One for each of the four calls above; the two PEM lookups log an error as well.
    EXPECT_EQ(4, _log.count('D', "No or invalid certstore"));
}

// A missing file ends the load before the contents in memory are touched, so a store already in
// use goes on working. The log then holds the loading line alone, with no error.
TEST_F(CertStoreFile, MissingFileKeepsTheLoadedStore)
{
    makeGoodStore();
    CertStore store;
    ASSERT_TRUE(store.load(_path.c_str(), kPassword));
    _log.clear();
    EXPECT_FALSE(store.load((_dir + "/missing.cs").c_str(), kPassword));
    EXPECT_EQ((std::vector<std::string>{"I CertStore Loading '" + _dir + "/missing.cs'"}), _log.lines());
    std::string pem;
    EXPECT_TRUE(store.getCertificatePemById("alice", pem));
}

TEST_F(CertStoreFile, SavedFileIsPrivateToItsOwner)
{
    // The existing file is readable by others and umask(0) masks nothing, so 0600 can only come
    // from the save itself.
    writeFile(_path, Bytes{'x'});
    chmod(_path.c_str(), 0644);
    mode_t old = umask(0);
    CertStore store;
    bool created = store.create(_path.c_str(), kPassword);
    // The mask belongs to the whole process and is restored before the first ASSERT, which could
    // leave the test early.
    umask(old);
    ASSERT_TRUE(created);
    struct stat st;
    ASSERT_EQ(0, stat(_path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ((std::vector<std::string>{"store.cs"}), directoryEntries());
}

TEST_F(CertStoreFile, FailedSaveLeavesThePreviousStoreReadable)
{
    makeGoodStore();
    const Bytes before = readFile(_path);
    CertStore store;
    ASSERT_TRUE(store.load(_path.c_str(), kPassword));
    const std::string big(4096, 'x');

    // The write stops at the file-size limit part way through the new file.
    {
        // Only the soft limit is lowered, so it can be raised again afterwards. SIGXFSZ ends the
        // process by default; ignored, it lets the write return an error. The limit holds for the
        // whole process, so it covers a single call and is restored before the checks print
        // anything.
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limit = saved;
        // Half the old size is less than the new file needs, since the edit adds 4096 characters.
        limit.rlim_cur = before.size() / 2;
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        bool put = store.setCertificateTags("alice", big.c_str());
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
        EXPECT_FALSE(put);
        EXPECT_EQ(1, _log.count('E', "Cannot write to '" + _path + "'"));
        EXPECT_EQ(1, _log.count('W', "General failure while trying to save tags for 'alice'"));
    }

    // The random generator fails before anything is written.
    {
        const RAND_METHOD* saved = RAND_get_rand_method();
        // OpenSSL keeps the pointer, so this object must outlive the calls made under it, and the
        // saved method is put back before the block ends. A return of 0 from bytes reports
        // failure.
        RAND_METHOD failing = {};
        failing.bytes = [](unsigned char*, int) { return 0; };
        failing.status = []() { return 0; };
        RAND_set_rand_method(&failing);
        bool deleted = store.deleteCertificate("bob");
        RAND_set_rand_method(saved);
        EXPECT_FALSE(deleted);
        EXPECT_EQ(1, _log.count('W', "General failure while trying to delete certificate 'bob'"));
    }

    // A document that cannot be written as JSON (invalid UTF-8) is not written.
    EXPECT_FALSE(store.setCertificateTags("alice", "\xff\xfe"));

    EXPECT_EQ(before, readFile(_path));
    EXPECT_EQ((std::vector<std::string>{"store.cs"}), directoryEntries()) << "no temporary file left behind";
    CertStore reopened;
    ASSERT_TRUE(reopened.load(_path.c_str(), kPassword));
    // bob is already gone from the store in memory but still in the file.
    EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), idsOf(reopened));
    std::string id;
    EXPECT_TRUE(reopened.getCertificateIdByTag("-cvdefault", id));

    // The in-memory edits stay and reach the file with the next good save.
    ASSERT_TRUE(store.setCertificateTags("alice", "-cvdefault"));
    ASSERT_TRUE(reopened.load(_path.c_str(), kPassword));
    // The delete whose save failed is written now. The tags had to be replaced for that, since the
    // invalid UTF-8 still held in memory would stop the save again.
    EXPECT_EQ((std::vector<std::string>{"alice"}), idsOf(reopened));
}

TEST_F(CertStoreFile, BuiltInKeyMaterialIsASettingWithTheSameDefault)
{
    makeGoodStore();
    // Builds the bytes 00 to 3f as 128 hex digits: i = 26 gives "1" from 26 / 16 and "a" from 26 %
    // 16.
    std::string otherKey;
    for (int i = 0; i < 64; ++i)
        otherKey += "0123456789abcdef"[i / 16] + std::string(1, "0123456789abcdef"[i % 16]);

    // The variable is read at each load and create, not once: the same store object gives
    // different results as it changes.
    setenv(CertStore::kBuiltInKeyEnvVar, kDocumentedBuiltInKey, 1);
    CertStore store;
    EXPECT_TRUE(store.load(_path.c_str(), kPassword)) << "the default value opens default stores";

    setenv(CertStore::kBuiltInKeyEnvVar, otherKey.c_str(), 1);
    EXPECT_FALSE(store.load(_path.c_str(), kPassword));
    // create replaces the file with one written under the new material, which the default cannot
    // open later on.
    EXPECT_TRUE(store.create(_path.c_str(), kPassword));
    EXPECT_TRUE(store.load(_path.c_str(), kPassword));
    Bytes file = readFile(_path);
    Bytes key = documentedFileKey(otherKey.c_str(), kPassword, file.data() + 50);
    bool ok = false;
    aesCbc(false, key, file.data() + 98, Bytes(file.begin() + 114, file.end()), &ok);
    EXPECT_TRUE(ok) << "the setting replaces the built-in bytes before their exchange";

    unsetenv(CertStore::kBuiltInKeyEnvVar);
    EXPECT_FALSE(store.load(_path.c_str(), kPassword));

    for (const char* bad : {"abcd", "zz2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40414243444546474"
                                    "8494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"})
    {
        setenv(CertStore::kBuiltInKeyEnvVar, bad, 1);
        _log.clear();
        // The setting is refused, not replaced by the default, which would have ended in a
        // decryption error since the file was written under otherKey.
        EXPECT_FALSE(store.load(_path.c_str(), kPassword));
        EXPECT_EQ(1, _log.count('E', "Password failure"));
        EXPECT_FALSE(_log.mentions(bad));
    }
}

TEST_F(CertStoreFile, NeitherPasswordNorPrivateKeyIsLogged)
{
    const std::string secretKey(128, 'c');
    setenv(CertStore::kBuiltInKeyEnvVar, secretKey.c_str(), 1);
    makeGoodStore();
    CertStore store;
    EXPECT_TRUE(store.load(_path.c_str(), kPassword));
    // A well-formed but wrong password and one that is not hex take different paths to failure;
    // both are looked for in the log.
    EXPECT_FALSE(store.load(_path.c_str(), "fedcba9876543210"));
    EXPECT_FALSE(store.load(_path.c_str(), "0123456789abcdeg"));
    EXPECT_TRUE(store.load(_path.c_str(), kPassword));
    // Key text passed as the certificate fails to parse, so here the error path itself handles
    // secret text.
    EXPECT_FALSE(store.putCertificate("x", _alice.keyPem.c_str(), _alice.keyPem.c_str(), ""));
    EXPECT_TRUE(store.putCertificate("y", _alice.certificatePem.c_str(), "not a key", "")) << "key text not parsed";
    std::string pem;
    EXPECT_TRUE(store.getPrivateKeyPemById("alice", pem));

    // With an empty log the checks below would prove nothing.
    ASSERT_FALSE(_log.lines().empty());
    // Skips the BEGIN line, which is no secret, and takes 40 characters of the encoded key.
    std::string keyBody = _alice.keyPem.substr(_alice.keyPem.find('\n') + 1, 40);
    for (const std::string& secret : {std::string(kPassword), std::string("fedcba9876543210"),
                                      std::string("0123456789abcdeg"), secretKey.substr(0, 16), keyBody})
        EXPECT_FALSE(_log.mentions(secret)) << secret;
}
