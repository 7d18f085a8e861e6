/*
 * Opens, locks, reads, writes, lists and removes files and directories, and implements the lock
 * that admits one process per instance. Read-only opens pass through openRegularFileForReading
 * before lockFile takes an advisory flock, and the whole-file text helpers build on that pair.
 * Listing, the emptiness test and recursive removal all walk a directory through forEachEntry and
 * differ only in the visitor they pass. InstanceLock instead keeps a raw descriptor open, because
 * the lock lasts only as long as that descriptor. Failures show in return values; only
 * resolveDirectory also logs them.
 */
#include "shared/Utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "shared/ILogger.h"
#include "shared/SafeString.h"

namespace Utils
{

namespace
{

// Longest directory path and entry name a listing handles; longer entries
// are skipped rather than cut.
constexpr size_t kMaxPathLength = 4095;
constexpr size_t kMaxEntryNameLength = 255;
// Longest temporary-directory value taken from the environment.
constexpr size_t kMaxTempDirectoryLength = 1023;
// Room for the "%s/%sXXXXXX" template of a temporary file.
constexpr size_t kTempTemplateSize = 4097;

constexpr mode_t kResolvedDirectoryMode = 0755;
constexpr mode_t kInstanceLockDirectoryMode = 0775;
// Group write matters because acquire opens the file for reading and writing: a second user of the
// group could not even test the lock without it. The umask may still remove the bit.
constexpr mode_t kInstanceLockFileMode = 0664;

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// A signal may interrupt a waiting flock, which is no refusal, so the call is repeated. After any
// other failure errno is left as flock set it, and InstanceLock::acquire reads it.
int flockRetrying(int fd, int operation)
{
    int rc;
    do
    {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Follows symbolic links, unlike the status taken in forEachEntry, so a link to a directory counts
// as one here.
bool isDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls visit for every entry the system lists, "." and ".." included;
// entries whose status cannot be read or whose path is too long are skipped.
// Answers false when the directory cannot be opened.
bool forEachEntry(const char* path, const std::function<void(const DirectoryEntry&)>& visit)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    std::string dir(path);
    if (dir.size() > kMaxPathLength)
        return false;
    // Drops one trailing separator so that the joined paths do not get two; "/" alone is kept.
    if (dir.size() > 1 && isSeparator(dir.back()))
        dir.pop_back();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (struct dirent* e = readdir(d))
    {
        DirectoryEntry entry;
        entry.name = e->d_name;
        entry.path = dir + "/" + entry.name;
        if (entry.name.size() > kMaxEntryNameLength || entry.path.size() > kMaxPathLength)
            continue;
        struct stat st;
        // lstat describes a link itself and not its target. removeDirectoryRecursively depends on
        // this: a link to a directory is removed as a link and never entered.
        if (lstat(entry.path.c_str(), &st) != 0)
            continue;
        // A leading dot counts here, so ".profile" has the extension "profile", whereas
        // fileExtension gives "" for the same name.
        const size_t dot = entry.name.rfind('.');
        if (dot != std::string::npos)
            entry.extension = entry.name.substr(dot + 1);
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isRegularFile = S_ISREG(st.st_mode);
        // The entry lives for this call only; a visitor that wants to keep something must copy it.
        visit(entry);
    }
    closedir(d);
    return true;
}

// Why a path of this mode is not read as a file.
const char* notARegularFile(mode_t mode)
{
    return S_ISDIR(mode) ? "it is a directory" : "it is not a regular file";
}

bool isDotOrDotDot(const std::string& name)
{
    return name == "." || name == "..";
}

} // namespace

std::string etcPath(const char* name)
{
    std::string path("/etc");
    if (name != nullptr)
    {
        path += '/';
        path += name;
    }
    return path;
}

int deleteFile(const char* path)
{
    return path != nullptr ? unlink(path) : -1;
}

int removeDirectory(const char* path)
{
    return path != nullptr ? rmdir(path) : -1;
}

FILE* openLockedFile(const char* path, const char* mode, int lockKind)
{
    if (path == nullptr || mode == nullptr)
        return nullptr;
    // "r" and "rb" count as read-only; "r+" and "w" can write and go to plain fopen.
    const bool readOnly = mode[0] == 'r' && strchr(mode, '+') == nullptr;
    FILE* file = readOnly ? openRegularFileForReading(path, nullptr) : fopen(path, mode);
    if (file == nullptr)
        return nullptr;
    // A stream whose lock failed is closed here, so a caller never receives a file it wrongly
    // believes to be locked.
    if (!lockFile(file, lockKind))
    {
        fclose(file);
        return nullptr;
    }
    return file;
}

void closeLockedFile(FILE* file)
{
    if (file == nullptr)
        return;
    unlockFile(file);
    fclose(file);
}

bool lockFile(FILE* file, int lockKind)
{
    if (file == nullptr)
        return false;
    // An unknown kind succeeds without locking, which lets openLockedFile also serve callers that
    // want no lock.
    if (lockKind != kFileLockShared && lockKind != kFileLockExclusive)
        return true;
    return flockRetrying(fileno(file), lockKind == kFileLockShared ? LOCK_SH : LOCK_EX) == 0;
}

void unlockFile(FILE* file)
{
    if (file == nullptr)
        return;
    // Buffered bytes must reach the file while the lock is still held; otherwise the next holder
    // could read the old content.
    fflush(file);
    flockRetrying(fileno(file), LOCK_UN);
}

FILE* openRegularFileForReading(const char* path, std::string* why)
{
    std::string reason;
    FILE* file = nullptr;
    struct stat info = {};
    // Looked at before opening, so that no device is opened at all; the
    // non-blocking open and the second look cover a path replaced in between.
    if (path == nullptr || stat(path, &info) != 0)
        reason = strerror(path == nullptr ? EINVAL : errno);
    else if (!S_ISREG(info.st_mode))
        reason = notARegularFile(info.st_mode);
    else
    {
        // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the
        // first look, and O_NOCTTY keeps a terminal from becoming the controlling one.
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            reason = strerror(errno);
        else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        {
            reason = notARegularFile(info.st_mode);
            close(fd);
        }
        else
        {
            // Non-blocking mode was wanted for the open alone; the stream is handed over in
            // ordinary blocking mode.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            file = fdopen(fd, "rb");
            if (file == nullptr)
            {
                // The reason is taken before close, which may change errno.
                reason = strerror(errno);
                close(fd);
            }
        }
    }
    // On success this stores an empty text, which is what whyUnreadable passes on as "no reason".
    // An older message in the caller's string is thus overwritten.
    if (why != nullptr)
        *why = reason;
    return file;
}

std::string whyUnreadable(const char* path)
{
    std::string why;
    // The answer comes from really opening the file, so permissions are tested too. It holds for
    // this moment only.
    FILE* file = openRegularFileForReading(path, &why);
    if (file != nullptr)
        fclose(file);
    return why;
}

std::string readTextFile(const char* path)
{
    // Exclusive even for reading: no two users of these helpers hold a file's
    // lock together.
    FILE* file = openLockedFile(path, "rb", kFileLockExclusive);
    if (file == nullptr)
        return std::string();
    // Read straight into the text given back, without a stdio buffer: a key
    // file's text then has one copy, the caller's to wipe.
    setvbuf(file, nullptr, _IONBF, 0);
    std::string text;
    if (fseek(file, 0, SEEK_END) == 0)
    {
        const long size = ftell(file);
        // An empty file and a failed ftell (-1) both skip the read and give "".
        if (size > 0 && fseek(file, 0, SEEK_SET) == 0)
        {
            text.resize(static_cast<size_t>(size));
            // A short read gives "" and not part of the text. After a full read the text is cut at
            // its first zero byte: the five bytes "ab", 0, "cd" give "ab".
            if (fread(&text[0], 1, text.size(), file) == text.size())
                text.resize(strlen(text.c_str()));
            else
                text.clear();
        }
    }
    closeLockedFile(file);
    return text;
}

bool writeTextFile(const char* path, const std::string& text)
{
    FILE* file = openLockedFile(path, "wt", kFileLockExclusive);
    if (file == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    // The flush comes before the unlock so that the next holder sees the whole text. Each call
    // stands to the left of && ok, so it runs even after an earlier step has failed, and the
    // stream is closed in every case.
    ok = fflush(file) == 0 && ok;
    flockRetrying(fileno(file), LOCK_UN);
    ok = fclose(file) == 0 && ok;
    return ok;
}

std::string getTempDirectory()
{
    static const char* const kVariables[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    std::string dir("/tmp");
    for (const char* name : kVariables)
    {
        char value[kMaxTempDirectoryLength + 1];
        // A variable that is set but empty is passed over, and the next name is tried.
        if (getEnvVar(name, value, sizeof(value)) && value[0] != '\0')
        {
            dir = value;
            break;
        }
    }
    // A value of "/" is stripped to "", which makeTempFile replaces by "/tmp".
    while (!dir.empty() && isSeparator(dir.back()))
        dir.pop_back();
    return dir;
}

std::string makeTempFile(const char* directory, const char* prefix, const char* /*extension*/)
{
    std::string dir = (directory != nullptr && directory[0] != '\0') ? std::string(directory) : getTempDirectory();
    if (dir.empty())
        dir = "/tmp";
    char path[kTempTemplateSize];
    safeSnprintf(path, sizeof(path), "%s/%sXXXXXX", dir.c_str(), prefix != nullptr ? prefix : "");
    // mkostemp replaces the six X in path itself and creates the file in the same step, so no
    // other process can take the name in between.
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0)
        return std::string();
    // Only the name is given back. The empty file stays on disk, and removing it is up to the
    // caller.
    close(fd);
    return path;
}

bool makeDirectories(const char* path, mode_t mode)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    std::string p(path);
    for (char& c : p)
    {
        if (c == '\\')
            c = '/';
    }
    // Starting at index 1 skips the root slash, whose prefix would be empty. "/a/b/c" creates "/a"
    // and "/a/b" here and the full path below. Prefixes that already exist are passed over.
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
    {
        const std::string prefix = p.substr(0, slash);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    if (mkdir(p.c_str(), mode) == 0)
        return true;
    // EEXIST is also reported for a regular file of that name, so only an existing directory
    // counts as success.
    return errno == EEXIST && isDirectory(p.c_str());
}

// Leaves in path a directory to use. "$NAME" is replaced by the variable's value plus suffix, a
// literal path is kept without the suffix, and whatever proves unusable is replaced by the
// temporary directory plus suffix. With DATA=/srv and the suffix "/logs", "$DATA" becomes
// "/srv/logs", while "/srv" stays "/srv".
void resolveDirectory(std::string& path, const char* suffix)
{
    const std::string tail = suffix != nullptr ? suffix : "";
    if (!path.empty())
    {
        if (path[0] == '$')
        {
            char value[kMaxPathLength + 1];
            // Everything after the '$' is taken as the variable's name, so "$DATA/x" looks up
            // "DATA/x" and not DATA.
            if (getEnvVar(path.c_str() + 1, value, sizeof(value)))
            {
                path = std::string(value) + tail;
                makeDirectories(path.c_str(), kResolvedDirectoryMode);
            }
            else
            {
                // An unset variable would otherwise create a directory named
                // after the '$' text itself.
                path.clear();
            }
        }
        if (!path.empty())
        {
            // The result is not needed, because the stat below decides whether the path is usable.
            makeDirectories(path.c_str(), kResolvedDirectoryMode);
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
            {
                CV_LOGE("Utils", "directory '%s' does not exist", path.c_str());
                // Clearing the path is the signal to go on to the temporary directory below.
                path.clear();
            }
            else if (!S_ISDIR(st.st_mode))
            {
                CV_LOGF("Utils", "directory '%s' is not a directory", path.c_str());
                path.clear();
            }
        }
        if (!path.empty())
            return;
    }
    path = getTempDirectory() + tail;
    makeDirectories(path.c_str(), kResolvedDirectoryMode);
}

std::string fileName(const std::string& path)
{
    // A path ending in a separator has an empty last part, so "/a/b/" gives "".
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string fileStem(const std::string& path)
{
    const std::string name = fileName(path);
    const size_t dot = name.rfind('.');
    // Only the last dot counts, and a leading one starts no extension: "a.tar.gz" gives "a.tar"
    // and ".profile" stays whole.
    return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

std::string fileExtension(const std::string& path)
{
    const std::string name = fileName(path);
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot + 1);
}

std::string parentDirectoryName(const std::string& path)
{
    if (path.find_first_of("/\\") == std::string::npos)
        return std::string();
    // splitText drops empty pieces, so a trailing separator changes nothing: "/a/b" and "/a/b/"
    // both give "a". "/a" has a single piece and gives "".
    std::vector<std::string> parts = splitText(path, "/\\", false);
    return parts.size() < 2 ? std::string() : parts[parts.size() - 2];
}

bool isDirectoryEmpty(const char* path)
{
    bool hasFile = false;
    // Only regular files count. A directory holding just subdirectories or links answers true, as
    // does one that cannot be opened, so true does not promise that rmdir will succeed.
    forEachEntry(path, [&hasFile](const DirectoryEntry& e) { hasFile = hasFile || e.isRegularFile; });
    return !hasFile;
}

// Works depth first and counts one for each entry it tries to unlink and one for each directory,
// whether or not the system call succeeds. Two files and an empty subdirectory give 2 + 1 + 1 = 4.
size_t removeDirectoryRecursively(const char* path)
{
    if (path == nullptr)
        return 0;
    size_t count = 0;
    forEachEntry(path,
                 [&count](const DirectoryEntry& e)
                 {
                     // forEachEntry also reports "." and ".."; following them would recurse into
                     // the same directory or climb out of it.
                     if (isDotOrDotDot(e.name))
                         return;
                     if (e.isDirectory)
                         count += removeDirectoryRecursively(e.path.c_str());
                     else
                     {
                         unlink(e.path.c_str());
                         ++count;
                     }
                 });
    // Has to come after the walk, since rmdir removes only an empty directory.
    rmdir(path);
    return count + 1;
}

std::vector<std::string> listSubdirectories(const char* path)
{
    std::vector<std::string> names;
    forEachEntry(path,
                 [&names](const DirectoryEntry& e)
                 {
                     // "." and ".." are directories too and appear in the result, so a caller that
                     // descends into the names must skip them.
                     if (e.isDirectory)
                         names.push_back(e.name);
                 });
    return names;
}

std::vector<std::string> listFiles(const char* path, const std::vector<std::string>* extensions)
{
    std::vector<std::string> names;
    forEachEntry(path,
                 [&names, extensions](const DirectoryEntry& e)
                 {
                     if (!e.isRegularFile)
                         return;
                     bool wanted = extensions == nullptr;
                     // Extensions are compared exactly, case included and without the dot: "txt"
                     // matches "a.txt" but not "a.TXT". An empty list matches nothing, unlike a
                     // null one.
                     for (size_t i = 0; !wanted && i < extensions->size(); ++i)
                         wanted = (*extensions)[i] == e.extension;
                     if (wanted)
                         names.push_back(e.name);
                 });
    return names;
}

// ---- Instance lock ----

std::string sanitizeForFileName(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
    {
        // Works byte by byte, so a two-byte UTF-8 character becomes "__". Dots and separators are
        // replaced as well, which keeps the result a single path component. Different texts may
        // give the same name: "a.b" and "a_b" both become "a_b".
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep)
            c = '_';
    }
    return result;
}

std::string sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The 32 digest bytes become 64 digits; a failing digest gives "".
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    return bytesToHex(digest, length);
}

std::string instanceKeyHash(const std::string& name, const std::string& first, const std::string& second)
{
    // The separators keep the pairs "ab", "c" and "a", "bc" apart, which plain joining would
    // merge.
    return sha256Hex(name + "|" + first + "|" + second);
}

InstanceLock::~InstanceLock()
{
    release();
}

int InstanceLock::acquire(const std::string& appName, const std::string& instanceKey, const std::string& directory)
{
    // A lock already held by this object is given up first, even if the new attempt then fails.
    release();
    _instanceKey = instanceKey;
    _lastError.clear();

    const std::string dir = directory.empty() ? getTempDirectory() + "/tervalon/instance-locks" : directory;
    if (!makeDirectories(dir.c_str(), kInstanceLockDirectoryMode))
    {
        _lastError = "unable to create lock directory: " + dir;
        return kError;
    }
    _lockPath = dir + "/" + sanitizeForFileName(appName) + "-" + sanitizeForFileName(instanceKey) + ".lock";

    // Opened without O_TRUNC because the lock is not held yet: truncating here would wipe the line
    // of the process that holds it. O_CLOEXEC keeps the descriptor, and the lock with it, from
    // programs started later.
    const int fd = open(_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kInstanceLockFileMode);
    if (fd < 0)
    {
        _lastError = "unable to open lock file: " + _lockPath;
        return kError;
    }
    // LOCK_NB makes a lock held elsewhere answer at once instead of waiting for its holder to
    // finish.
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0)
    {
        // Read before close, which may change errno. Being held elsewhere is an ordinary result,
        // so _lastError stays empty for it.
        const bool heldElsewhere = errno == EWOULDBLOCK;
        close(fd);
        if (heldElsewhere)
            return kHeldElsewhere;
        _lastError = "unable to lock file: " + _lockPath;
        return kError;
    }
    if (ftruncate(fd, 0) == 0)
    {
        const std::string line = "{\"pid\":" + std::to_string(getProcessId()) +
                                 ",\"ts\":" + std::to_string(systemNowMs()) + ",\"app\":\"" + appName +
                                 "\",\"instanceKey\":\"" + instanceKey + "\"}\n";
        // The lock is what matters; the line only tells a reader who holds it.
        if (write(fd, line.data(), line.size()) < 0)
        {
        }
    }
    // The descriptor stays open until release, since closing it would drop the lock.
    _fd = fd;
    _locked = true;
    return kAcquired;
}

int InstanceLock::acquireHashed(const std::string& appName, const std::string& first, const std::string& second,
                                const std::string& directory)
{
    return acquire(appName, instanceKeyHash(appName, first, second), directory);
}

void InstanceLock::release()
{
    // Does nothing when no lock is held, so it may be called repeatedly and again by the
    // destructor. The file is not unlinked: otherwise one process could lock the old file while
    // another creates and locks a new one under the same name.
    if (_locked)
    {
        flockRetrying(_fd, LOCK_UN);
        close(_fd);
    }
    _locked = false;
    _fd = -1;
}

} // namespace Utils
