/*
 * Runs the file side of Utils against the real file system: locked reads and writes, temporary
 * files, directories, path splitting, listing, removal and the instance lock. Most tests use a
 * fixture that makes a new directory, saves four environment variables, and afterwards restores
 * them and deletes the directory. The environment belongs to the whole process, so these tests
 * must not run side by side in threads of one process. Where a call might block, it runs in a
 * second thread and the test thread watches whether it ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shared/RecordingLogger.h"
#include "shared/Utils.h"

namespace
{

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes without Utils, so that inputs do not depend on the code under test. The length is passed,
// so zero bytes reach the file, and the stream closes on return, before the caller reads.
void writeRaw(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Directory entries come in no fixed order, so listings are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// A private directory per test; the temporary-directory variables are saved
// and restored because several tests change them.
class UtilsFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char* name : kTempVariables)
        {
            const char* v = getenv(name);
            _saved.push_back({name, v != nullptr, v != nullptr ? v : ""});
        }
        // mkdtemp replaces the six X characters in place, hence the writable pointer into the
        // string.
        _dir = "/tmp/cvUtilsFileXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&_dir[0]));
    }
    // GoogleTest also calls this after a failed ASSERT in the test body, so changed variables do
    // not leak into the next test.
    void TearDown() override
    {
        for (const Saved& s : _saved)
        {
            if (s.wasSet)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
        Utils::removeDirectoryRecursively(_dir.c_str());
    }
    // The arguments must keep the order of kTempVariables, since values are matched by index. Null
    // unsets a variable while "" sets it to empty; the tests need both states.
    void setTempVariables(const char* tmp, const char* temp, const char* tmpdir, const char* userprofile)
    {
        const char* values[] = {tmp, temp, tmpdir, userprofile};
        for (size_t i = 0; i < 4; ++i)
        {
            if (values[i] != nullptr)
                setenv(kTempVariables[i], values[i], 1);
            else
                unsetenv(kTempVariables[i]);
        }
    }
    std::string path(const std::string& name) const { return _dir + "/" + name; }

    static constexpr const char* kTempVariables[4] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    // The name points at a literal and stays valid, but the value is copied, because later setenv
    // calls may overwrite what getenv returned. wasSet tells an unset variable from an empty one.
    struct Saved
    {
        const char* name;
        bool wasSet;
        std::string value;
    };
    std::vector<Saved> _saved;
    std::string _dir;
};

// Before C++17 a static constexpr member needs this definition once it is bound to a reference, as
// the range loop in SetUp does.
constexpr const char* UtilsFiles::kTempVariables[4];

} // namespace

TEST_F(UtilsFiles, TextFileRoundTripsAndUnreadableFilesReadEmpty)
{
    const std::string file = path("a.txt");
    EXPECT_TRUE(Utils::writeTextFile(file.c_str(), "line one\nline two\n"));
    EXPECT_EQ("line one\nline two\n", Utils::readTextFile(file.c_str()));
    EXPECT_TRUE(Utils::writeTextFile(file.c_str(), "short"));
    EXPECT_EQ("short", Utils::readTextFile(file.c_str())) << "writing truncates";

    struct Case
    {
        std::string bytes;
        std::string text;
    };
    // The text ends at the first zero byte, so "ab\0cd" reads as "ab". The lengths 4 and 5 are
    // given because the constructor would otherwise stop at that zero as well.
    const Case cases[] = {
        {std::string("\0abc", 4), ""},
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        writeRaw(file, c.bytes);
        EXPECT_EQ(c.text, Utils::readTextFile(file.c_str()));
    }
    EXPECT_EQ("", Utils::readTextFile(path("missing").c_str()));
    // Entries under /proc yield text when read although their reported size is zero; the expected
    // result is still empty.
    EXPECT_EQ("", Utils::readTextFile("/proc/self/status")) << "size cannot be measured";
    // Missing parent directories are not created on the way.
    EXPECT_FALSE(Utils::writeTextFile(path("no/such/dir/f").c_str(), "x"));
}

// Configuration, certificates, keys and CAs are read through here: a path
// naming a FIFO (or a device) reads empty at once, as a directory does,
// instead of holding the reader until some writer comes.
TEST_F(UtilsFiles, OnlyRegularFilesAreReadAndNothingElseIsWaitedFor)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string file = path("file");
    ASSERT_TRUE(Utils::writeTextFile(file.c_str(), "text"));
    const struct
    {
        std::string path;
        std::string text;
    } cases[] = {
        {fifo, ""}, {"/dev/null", ""}, {"/dev/zero", ""}, {_dir, ""}, {file, "text"},
    };
    for (const auto& c : cases)
    {
        // The async policy forces a real thread; a deferred task would start only at get() and
        // never turn ready. Capturing c by reference works because get() is called within the same
        // pass. The future's destructor also waits for the task, so a blocked read has to be woken
        // before leaving the loop.
        std::future<std::string> read =
            std::async(std::launch::async, [&c] { return Utils::readTextFile(c.path.c_str()); });
        // Generous: only a read that waits on the path takes anywhere near it.
        const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Writers that come and go end each wait of the reader, so that a run
        // that waits still ends.
        for (int i = 0; i < 1000 && read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
        {
            // O_NONBLOCK makes the open fail at once when the FIFO has no reader, so this thread
            // cannot hang. If a reader is there, opening and closing gives it end of file. The
            // verdict in ended was taken earlier, so this help cannot hide a wait.
            const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
        }
        EXPECT_TRUE(ended) << c.path << ": the read waited";
        EXPECT_EQ(c.text, read.get()) << c.path;
    }
}

TEST_F(UtilsFiles, ReaderWaitsForWriterHoldingTheLock)
{
    const std::string file = path("locked.txt");
    ASSERT_TRUE(Utils::writeTextFile(file.c_str(), "old"));

    // Writer and reader live in one process, so the lock has to belong to the open file: POSIX
    // record locks belong to the process and would not conflict here.
    FILE* writer = Utils::openLockedFile(file.c_str(), "wt", Utils::kFileLockExclusive);
    ASSERT_NE(nullptr, writer);
    fputs("half", writer);
    // Pushes "half" out to the file, so a reader that ignored the lock would return it and be
    // caught by the last check.
    fflush(writer);

    // Atomic because both threads touch it at once. The plain string seen is read only after join,
    // which orders the accesses.
    std::atomic<bool> done{false};
    std::string seen;
    std::thread reader(
        [&]()
        {
            seen = Utils::readTextFile(file.c_str());
            done = true;
        });
    // A reader that starts late cannot fail the test, since done is then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Must not be an ASSERT: returning while the thread is joinable would end the program.
    EXPECT_FALSE(done) << "the reader did not wait for the lock";
    fputs(" and whole", writer);
    // Closing writes out the buffered rest and lets go of the lock, so the reader gets the whole
    // text.
    Utils::closeLockedFile(writer);
    reader.join();
    EXPECT_EQ("half and whole", seen);
}

TEST_F(UtilsFiles, LockKindsAndNullHandles)
{
    const std::string file = path("k.txt");
    ASSERT_TRUE(Utils::writeTextFile(file.c_str(), "k"));
    FILE* shared1 = Utils::openLockedFile(file.c_str(), "rb", Utils::kFileLockShared);
    FILE* shared2 = Utils::openLockedFile(file.c_str(), "rb", Utils::kFileLockShared);
    EXPECT_NE(nullptr, shared1);
    EXPECT_NE(nullptr, shared2) << "shared locks coexist";
    Utils::closeLockedFile(shared1);
    Utils::closeLockedFile(shared2);
    Utils::closeLockedFile(nullptr);

    // Mode "rb" does not create a file, so a missing one gives null.
    EXPECT_EQ(nullptr, Utils::openLockedFile(path("missing").c_str(), "rb", Utils::kFileLockExclusive));
    EXPECT_FALSE(Utils::lockFile(nullptr, Utils::kFileLockExclusive));
    FILE* f = fopen(file.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(Utils::lockFile(f, 0));
    // An exclusive lock is granted on a stream opened only for reading. The two shared holders had
    // to be closed first, or this call would be up against their locks.
    EXPECT_TRUE(Utils::lockFile(f, Utils::kFileLockExclusive));
    Utils::unlockFile(f);
    Utils::unlockFile(nullptr);
    fclose(f);
}

TEST_F(UtilsFiles, TempDirectoryComesFromFirstNonEmptyVariable)
{
    struct Case
    {
        const char* tmp;
        const char* temp;
        const char* tmpdir;
        const char* userprofile;
        const char* expected;
    };
    // An empty value counts as unset and the next variable is tried. Trailing slashes of either
    // kind are cut from the chosen value, so "///" wins as non-empty text and then shrinks to "",
    // not to /tmp.
    const Case cases[] = {
        {"/var/tmp//", nullptr, nullptr, nullptr, "/var/tmp"},
        {"", nullptr, "/x/y", nullptr, "/x/y"},
        {nullptr, "/t1", "/t2", nullptr, "/t1"},
        {nullptr, nullptr, nullptr, "C:\\Users\\u\\", "C:\\Users\\u"},
        {"", "", "", "", "/tmp"},
        {nullptr, nullptr, nullptr, nullptr, "/tmp"},
        {"///", nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases)
    {
        setTempVariables(c.tmp, c.temp, c.tmpdir, c.userprofile);
        EXPECT_EQ(c.expected, Utils::getTempDirectory()) << (c.tmp ? c.tmp : "(unset)");
    }
}

TEST_F(UtilsFiles, TempFilesAreNewEmptyAndUnique)
{
    // With TMP set to the test directory, both the null and the empty directory argument below
    // lead there.
    setTempVariables(_dir.c_str(), nullptr, nullptr, nullptr);
    const std::string a = Utils::makeTempFile(nullptr, "cvt", ".txt");
    const std::string b = Utils::makeTempFile("", "cvt", nullptr);
    for (const std::string& p : {a, b})
    {
        // The 4 is the length of "/cvt". The directory name has 22 characters, so each file path
        // has 22 + 4 + 6 = 32.
        ASSERT_EQ(_dir + "/cvt", p.substr(0, _dir.size() + 4)) << p;
        EXPECT_EQ(_dir.size() + 4 + 6, p.size()) << "prefix and six characters, no extension: " << p;
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    EXPECT_NE(a, b);

    const std::string sub = path("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    const std::string c = Utils::makeTempFile(sub.c_str(), "p", "");
    EXPECT_EQ(sub + "/p", c.substr(0, sub.size() + 2));
    EXPECT_EQ(0, Utils::deleteFile(c.c_str()));
    EXPECT_FALSE(exists(c));
    // A directory that was named but does not exist gives an empty result; there is no fallback to
    // the temporary directory.
    EXPECT_EQ("", Utils::makeTempFile(path("missing").c_str(), "p", ""));
}

TEST_F(UtilsFiles, MakeDirectoriesCreatesEveryLevel)
{
    EXPECT_TRUE(Utils::makeDirectories(path("a/b/c").c_str(), 0755));
    EXPECT_TRUE(isDir(path("a/b/c")));
    EXPECT_TRUE(Utils::makeDirectories(path("a/b/c").c_str(), 0755)) << "existing is fine";
    // Backslashes separate levels too: a and b exist by now, so only d is new.
    EXPECT_TRUE(Utils::makeDirectories(path("a\\b\\d").c_str(), 0755));
    EXPECT_TRUE(isDir(path("a/b/d")));

    writeRaw(path("file"), "x");
    // A regular file at the end of the path, or in the middle of it, makes the call fail.
    EXPECT_FALSE(Utils::makeDirectories(path("file").c_str(), 0755));
    EXPECT_FALSE(Utils::makeDirectories(path("file/sub").c_str(), 0755));
    EXPECT_FALSE(Utils::makeDirectories("", 0755));

    EXPECT_EQ(0, Utils::removeDirectory(path("a/b/d").c_str()));
    EXPECT_NE(0, Utils::removeDirectory(path("a").c_str())) << "only empty directories";
}

TEST_F(UtilsFiles, ResolveDirectoryFallsBackToTempDirectory)
{
    RecordingLogger logger;
    setTempVariables(_dir.c_str(), nullptr, nullptr, nullptr);
    setenv("CV_UTILS_TEST_DIR", path("fromvar").c_str(), 1);

    // The string is both input and output: a leading $ names a variable, and the result is its
    // value plus the suffix.
    std::string p = "$CV_UTILS_TEST_DIR";
    Utils::resolveDirectory(p, "/sfx");
    EXPECT_EQ(path("fromvar/sfx"), p);
    EXPECT_TRUE(isDir(p));

    p = path("plain/x");
    // A path without $ is kept as it is and the suffix is not used.
    Utils::resolveDirectory(p, "/ignored");
    EXPECT_EQ(path("plain/x"), p);
    EXPECT_TRUE(isDir(p));

    // With the variable unset, the temporary directory stands in and takes the suffix.
    unsetenv("CV_UTILS_TEST_DIR");
    p = "$CV_UTILS_TEST_DIR";
    Utils::resolveDirectory(p, "/unset");
    EXPECT_EQ(_dir + "/unset", p);
    EXPECT_TRUE(isDir(p));

    writeRaw(path("afile"), "x");
    p = path("afile");
    Utils::resolveDirectory(p, "-fb");
    EXPECT_EQ(_dir + "-fb", p);
    // The suffix is joined without a slash, so the fallback directory lies beside the test
    // directory, where TearDown would not find it.
    rmdir(p.c_str());
    EXPECT_EQ(1, logger.count('F', "directory '" + path("afile") + "' is not a directory"));
}

TEST_F(UtilsFiles, PathPiecesAndEtcPath)
{
    struct Case
    {
        const char* path;
        const char* name;
        const char* stem;
        const char* extension;
        const char* parent;
    };
    // A leading dot starts a name, not an extension, and only the last dot splits, as in x.tar.gz.
    // The parent is the bare name one level up, counted from the last named piece even after a
    // trailing separator: "/a//b/" gives "a".
    const Case cases[] = {
        {"/abc", "abc", "abc", "", ""},
        {"a\\b", "b", "b", "", "a"},
        {"abc/", "", "", "", ""},
        {"", "", "", "", ""},
        {"a/b/c.txt", "c.txt", "c", "txt", "b"},
        {"dir/.profile", ".profile", ".profile", "", "dir"},
        {"x.tar.gz", "x.tar.gz", "x.tar", "gz", ""},
        {"/a//b/", "", "", "", "a"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.name, Utils::fileName(c.path)) << c.path;
        EXPECT_EQ(c.stem, Utils::fileStem(c.path)) << c.path;
        EXPECT_EQ(c.extension, Utils::fileExtension(c.path)) << c.path;
        EXPECT_EQ(c.parent, Utils::parentDirectoryName(c.path)) << c.path;
    }
    EXPECT_EQ("/etc", Utils::etcPath(nullptr));
    EXPECT_EQ("/etc/x", Utils::etcPath("x"));
}

TEST_F(UtilsFiles, ListingAndRecursiveRemoval)
{
    const std::string root = path("tree");
    ASSERT_TRUE(Utils::makeDirectories((root + "/sub/deeper").c_str(), 0755));
    writeRaw(root + "/a.txt", "1");
    writeRaw(root + "/b.log", "2");
    writeRaw(root + "/.hidden", "3");
    writeRaw(root + "/sub/c.txt", "4");
    // The link points back at its own root, so a removal that followed it would walk the tree
    // again.
    ASSERT_EQ(0, symlink(root.c_str(), (root + "/link").c_str()));

    // The dot entries are part of the result, so a caller that recurses must skip them. The link
    // shows up neither here nor among the files.
    EXPECT_EQ((std::vector<std::string>{".", "..", "sub"}), sorted(Utils::listSubdirectories((root + "/").c_str())));
    EXPECT_EQ((std::vector<std::string>{".hidden", "a.txt", "b.log"}), sorted(Utils::listFiles(root.c_str(), nullptr)));
    // Extensions are given without the dot. Here ".hidden" matches "hidden", although
    // fileExtension finds none in ".profile".
    const std::vector<std::string> wanted = {"txt", "hidden"};
    EXPECT_EQ((std::vector<std::string>{".hidden", "a.txt"}), sorted(Utils::listFiles(root.c_str(), &wanted)));
    EXPECT_TRUE(Utils::listFiles(path("missing").c_str(), nullptr).empty());

    EXPECT_FALSE(Utils::isDirectoryEmpty(root.c_str()));
    EXPECT_TRUE(Utils::isDirectoryEmpty((root + "/sub/deeper").c_str()));
    // A missing directory counts as empty, so true does not prove that it exists.
    EXPECT_TRUE(Utils::isDirectoryEmpty(path("missing").c_str()));

    // root: 3 files + link, sub (c.txt + deeper + itself), root itself.
    EXPECT_EQ(8u, Utils::removeDirectoryRecursively(root.c_str()));
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(isDir(_dir)) << "the link was removed, not followed";
}

TEST_F(UtilsFiles, InstanceLockExcludesASecondHolder)
{
    Utils::InstanceLock first;
    ASSERT_EQ(Utils::InstanceLock::kAcquired, first.acquire("my app", "key/1", _dir));
    EXPECT_TRUE(first.isLocked());
    // The space and the slash become underscores in the file name only; the key itself is kept
    // unchanged.
    EXPECT_EQ(_dir + "/my_app-key_1.lock", first.getLockPath());
    EXPECT_EQ("key/1", first.getInstanceKey());

    // Not readTextFile: its exclusive lock would wait for the instance lock.
    std::ifstream in(first.getLockPath());
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(0u, content.find("{\"pid\":" + std::to_string(getpid()) + ",\"ts\":")) << content;
    EXPECT_NE(std::string::npos, content.find(",\"app\":\"my app\",\"instanceKey\":\"key/1\"}\n")) << content;

    Utils::InstanceLock second;
    EXPECT_EQ(Utils::InstanceLock::kHeldElsewhere, second.acquire("my app", "key/1", _dir));
    EXPECT_FALSE(second.isLocked());
    // The lock is per key, so another key of the same application is free while first still holds
    // its own.
    EXPECT_EQ(Utils::InstanceLock::kAcquired, second.acquire("my app", "key/2", _dir));

    first.release();
    EXPECT_FALSE(first.isLocked());
    Utils::InstanceLock third;
    EXPECT_EQ(Utils::InstanceLock::kAcquired, third.acquire("my app", "key/1", _dir));
    // Releasing keeps the path readable and leaves the file; what excludes others is the lock, not
    // the file's presence.
    EXPECT_TRUE(exists(first.getLockPath())) << "the file stays behind";

    // No directory can be made below a regular file, which forces kError as distinct from
    // kHeldElsewhere.
    writeRaw(path("blocker"), "x");
    Utils::InstanceLock broken;
    EXPECT_EQ(Utils::InstanceLock::kError, broken.acquire("a", "b", path("blocker") + "/locks"));
    EXPECT_EQ("unable to create lock directory: " + path("blocker") + "/locks", broken.getLastError());
}

TEST(UtilsInstanceKey, HashesAndSanitisedNames)
{
    EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", Utils::sha256Hex("abc"));
    // The key hash covers the three parts joined by "|", so their order matters.
    EXPECT_EQ(Utils::sha256Hex("n|a|b"), Utils::instanceKeyHash("n", "a", "b"));
    EXPECT_EQ("a-b_c__", Utils::sanitizeForFileName("a-b_c/."));

    Utils::InstanceLock lock;
    // This test has no fixture, so it makes and removes its own directory; mkdtemp needs the
    // writable array.
    char dir[] = "/tmp/cvUtilsKeyXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_EQ(0, lock.acquireHashed("app", "x", "y", dir));
    EXPECT_EQ(Utils::instanceKeyHash("app", "x", "y"), lock.getInstanceKey());
    lock.release();
    Utils::removeDirectoryRecursively(dir);
}
