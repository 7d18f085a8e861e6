/*
 * Exercises the platform layer: thread names, the counted process set-up, audio notices, aborting
 * and the loading of CA certificates. Much of this state belongs to the whole process, so tests
 * set names on short-lived threads, undo their environment changes and run the aborting code in
 * child processes. The certificate tests need no fixtures on disk: they make a certificate at run
 * time and put it in a temporary directory that removes itself.
 */
#include <gtest/gtest.h>

#include "shared/Platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Works on a new thread so that the test runner's own name stays as it was. The join comes before
// the return, so the references the lambda captured stay valid.
std::string nameSetOnFreshThread(const char* name, int* result)
{
    std::string seen;
    std::thread(
        [&]
        {
            *result = setCurrentThreadName(name);
            char buffer[64];
            getCurrentThreadName(buffer, sizeof(buffer));
            seen = buffer;
        })
        .join();
    return seen;
}

// A self-signed certificate in PEM, made at test time.
std::string makeCertificatePem()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid for one hour from now, given in seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test ca"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed together with
    // the signature by its own key.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is
    // freed.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

class TempDir
{
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/cvPlatformTestXXXXXX";
        // mkdtemp replaces the X characters in the array itself, which is why the template is a
        // writable local.
        _path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    std::string file(const char* name, const std::string& content) const
    {
        const std::string path = _path + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

} // namespace

TEST(ThreadName, LongNamesAreCutTo15BytesInsteadOfRefused)
{
    // Linux keeps 15 bytes and a terminator for a thread name. The 16-byte "sixteen_bytes_16"
    // loses its last byte, and a null name acts like an empty one.
    struct Case
    {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"logger", "logger"},
        {"exactly15bytes_", "exactly15bytes_"},
        {"sixteen_bytes_16", "sixteen_bytes_1"},
        {"sigListener:cvConfigCheck", "sigListener:cvC"},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases)
    {
        // Starts at a value that is not success, so the check below relies on the call having set
        // it.
        int result = -1;
        EXPECT_EQ(c.expected, nameSetOnFreshThread(c.name, &result)) << (c.name ? c.name : "(null)");
        EXPECT_EQ(0, result);
    }
}

TEST(ThreadName, ReadZeroFillsTheWholeBuffer)
{
    std::thread(
        []
        {
            setCurrentThreadName("abc");
            char buffer[32];
            // Filled with a visible byte first, so that any byte the call leaves untouched shows
            // up.
            memset(buffer, 'x', sizeof(buffer));
            EXPECT_EQ(0, getCurrentThreadName(buffer, sizeof(buffer)));
            EXPECT_STREQ("abc", buffer);
            for (size_t i = 3; i < sizeof(buffer); ++i)
                EXPECT_EQ('\0', buffer[i]) << i;
        })
        .join();
}

// The platform state is process-wide; this test keeps its own order.
TEST(PlatformSetUp, CountedInitDoesOneTimeStepsOnceAndNeverGoesBelowZero)
{
    ASSERT_EQ(0, platformInitCount());
    // A surplus deinit must leave the count at zero, or the next init would not be seen as the
    // first.
    platformDeinit();
    EXPECT_EQ(0, platformInitCount());

    unsetenv("OSTREL_ALSA_AUDIO_INPUT_DEVICE_NAME");
    // A 100-byte device name is cut to 63; the unset input name falls back to "default".
    setenv("OSTREL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", std::string(100, 'o').c_str(), 1);
    EXPECT_TRUE(platformInit());
    EXPECT_STREQ("default", platformAudioInputDeviceName());
    EXPECT_EQ(std::string(63, 'o'), platformAudioOutputDeviceName());
    struct sigaction current;
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(SIG_IGN, current.sa_handler);

    // Changed after the first init, so the new value must not appear, even though init is called
    // twice more.
    setenv("OSTREL_ALSA_AUDIO_INPUT_DEVICE_NAME", "hw:1", 1);
    EXPECT_TRUE(platformInit());
    platformDeinit();
    EXPECT_EQ(1, platformInitCount());
    EXPECT_TRUE(platformInit());
    EXPECT_STREQ("default", platformAudioInputDeviceName()); // not read again
    // The count stands at 2 here, so the third of these calls is again one too many.
    platformDeinit();
    platformDeinit();
    platformDeinit();
    EXPECT_EQ(0, platformInitCount());
    unsetenv("OSTREL_ALSA_AUDIO_INPUT_DEVICE_NAME");
    unsetenv("OSTREL_ALSA_AUDIO_OUTPUT_DEVICE_NAME");
}

TEST(PlatformSetUp, AudioNoticesSwitchTheFlagAndOthersChangeNothing)
{
    struct Case
    {
        const char* notice;
        bool online;
    };
    // The order matters, as a case starts from the flag the one before left. The first switches it
    // off, the near misses keep it off, and the last shows that an unrelated notice keeps it on.
    const Case cases[] = {
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", false},
        {"OSTREL_PLATFORM_CHANGE_APP_PAUSED", false},
        {"ostrel_platform_change_app_audio_system_online", false},
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE_", false},
        {nullptr, false},
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE", true},
        {"OSTREL_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON", true},
    };
    for (const Case& c : cases)
    {
        platformNotifyChange(c.notice);
        EXPECT_EQ(c.online, platformIsAudioSystemOnline()) << (c.notice ? c.notice : "(null)");
    }
}

TEST(PlatformAbort, AbortsOrTrapsForTheDebugger)
{
    // This style runs the child from a fresh start of the test binary, which suits a process that
    // may already have had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so its environment and init count do not reach this
    // process.
    EXPECT_EXIT(
        {
            unsetenv("OSTREL_PLATFORM_DEBUG_ON_ABORT");
            platformInit();
            platformAbort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // The default action for SIGTRAP lets the trap end the child. If platformAbort returned, the
    // exit with 0 would fail the expectation.
    EXPECT_EXIT(
        {
            setenv("OSTREL_PLATFORM_DEBUG_ON_ABORT", "yes", 1);
            platformInit();
            signal(SIGTRAP, SIG_DFL);
            platformAbort();
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
}

TEST(CaLocations, AppendsTheTenSystemLocationsBundlesFirst)
{
    // Two entries are present beforehand to show that the call appends: 2 + 10 = 12, with the
    // first new one at index 2.
    std::vector<std::string> locations = {"a", "b"};
    getSystemCaLocations(locations);
    ASSERT_EQ(12u, locations.size());
    EXPECT_EQ("a", locations[0]);
    EXPECT_EQ("/etc/ssl/certs/ca-certificates.crt", locations[2]);
    EXPECT_EQ("/etc/ssl/cert.pem", locations[4]);
    EXPECT_EQ("/etc/ssl/certs", locations[5]);
    EXPECT_EQ("/etc/ca-certificates/extracted", locations[11]);
}

TEST(CaLocations, CountsOnlyBundleFilesThatLoad)
{
    TempDir dir;
    const std::string pem = makeCertificatePem();
    // Two of the five load. The last file holds two certificates but counts once, as files are
    // counted and not certificates.
    const std::vector<std::string> locations = {
        dir.file("one.pem", pem),
        dir.path(), // a directory is handed over as a file and never loads
        dir.file("garbage.pem", "not a certificate\n"),
        dir.path() + "/missing.pem",
        dir.file("two.pem", makeCertificatePem() + pem),
    };
    X509_STORE* store = X509_STORE_new();
    EXPECT_EQ(2, loadCaLocations(store, locations));
    X509_STORE_free(store);
    // A null store loads nothing and gives 0.
    EXPECT_EQ(0, loadCaLocations(nullptr, locations));
}

// A location naming a FIFO is no bundle: loading it would wait for a writer
// for ever, and a trust store is built while TLS contexts are made.
TEST(CaLocations, LocationThatIsNoRegularFileIsSkippedWithoutWaiting)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.pem";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::vector<std::string> locations = {fifo, "/dev/null", dir.file("one.pem", makeCertificatePem())};
    X509_STORE* store = X509_STORE_new();
    // Loads on another thread so that this one can time it.
    std::future<int> loaded = std::async(std::launch::async, [&] { return loadCaLocations(store, locations); });
    // Generous: only a load that waits on the FIFO takes anywhere near it.
    const bool ended = loaded.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Writers that come and go end each wait of the reader, so that a run
    // that waits still ends.
    for (int i = 0; i < 1000 && loaded.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
    {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so
        // this loop cannot hang itself.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            close(writer);
    }
    EXPECT_TRUE(ended) << "loading waited on the FIFO";
    // Only the regular file counts. get also waits for the loader, so the store it uses is freed
    // only afterwards.
    EXPECT_EQ(1, loaded.get());
    X509_STORE_free(store);
}
