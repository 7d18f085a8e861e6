#pragma once

#include <atomic>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class ILogger;

// Free helpers: environment, numbers, text, encodings, clocks, processes and
// files. They hold no shared state (InstanceLock aside), take no locks and may
// run on any thread at the same time. Only runCommand and resolveDirectory log.
namespace Utils
{

// ---- Environment: read at every call, never cached ----

// Copies at most size - 1 bytes of the value and always terminates. A null
// buffer or size 0 still answers whether the variable is set.
bool getEnvVar(const char* name, char* buffer, size_t size);
// The value when set (also when empty), else the default, else "".
std::string getEnvVarOrDefault(const char* name, const char* defaultValue);
// True for a value starting with Y, y, T, t or 1; the default when unset.
bool getEnvBool(const char* name, bool defaultValue);
int getEnvInt(const char* name, int defaultValue);
int setEnvVar(const char* name, const char* value);

// ---- Numbers: the output is written only on success ----

// Base-10, leading white space and one sign accepted; nothing may follow.
bool parseInt(const char* text, int32_t* out);
// As parseInt, but a '-' is refused ('+' is accepted).
bool parseUnsigned(const char* text, uint32_t* out);
int parseIntOrDefault(const char* text, int defaultValue);
unsigned parseUnsignedOrDefault(const char* text, unsigned defaultValue);

// ---- Text ----

// Inserted replacements are never searched again; an empty search text
// changes nothing.
std::string replaceAll(std::string text, const std::string& search, const std::string& replacement);
// Bounds on expandEnvironmentReferences: a variable whose value refers to
// itself (directly or through others) would otherwise expand for ever, and one
// that refers to itself twice would double the text at every round.
constexpr int kMaxEnvironmentExpansions = 64;
constexpr size_t kMaxExpandedTextLength = 65536;

// Replaces every "$@{NAME}" by the variable's value (at most 511 bytes; unset
// is empty), repeatedly, so a value holding a reference is expanded in turn.
// A self-referring chain stops after kMaxEnvironmentExpansions rounds or when
// the text would outgrow kMaxExpandedTextLength, with the rest left as is.
std::string expandEnvironmentReferences(const char* text);
// Outside text (ids, names, keys, addresses, headers) as it may appear
// inside a log line: control characters (C0, DEL and the UTF-8 forms of the
// C1 controls) become the visible escapes \n, \r, \t, \x1b, \u009b, so that
// no text can end a line, start a forged one or reach a terminal as a
// control sequence. Every other byte is kept.
std::string loggable(const std::string& text);
std::string loggable(const char* text); // null gives ""
// Every byte outside 0x21..0x7E and each of , / ; \ becomes '_'.
std::string replaceUnsafeCharacters(const char* text);
std::string& trimRight(std::string& text, const char* characters);
std::string& trimLeft(std::string& text, const char* characters);
std::string& trim(std::string& text, const char* characters);
// ASCII letters in lower case; every other byte is kept.
std::string lowerCase(std::string text);
void crlfToLf(std::string& text);
// Splits at runs of delimiters (no empty pieces); insertAtFront reverses.
std::vector<std::string> splitText(const std::string& text, const char* delimiters, bool insertAtFront);
// Splits at ',', strips spaces around each piece, drops empty pieces.
std::vector<std::string> splitCommaList(const char* text);
// Case-insensitive (C locale) search; an empty needle matches at the start.
const char* findTextIgnoringCase(const char* text, const char* needle);
// Finds key=value (key ignoring case, value bare or quoted) and copies the
// value, unterminated, into value; answers the bytes copied.
size_t findKeyValue(const char* text, const char* key, char* value, size_t capacity, bool* found);
// "1 day, 1 hour, 1 minute, 1 second"; 0 gives "".
std::string durationText(uint64_t seconds);
// Masks a secret for a log line; the result has the input's length.
std::string maskText(const std::string& text);
// Copies the longest prefix shorter than capacity that does not end inside a
// UTF-8 sequence.
char* copyUtf8Prefix(char* destination, const char* source, size_t capacity, bool terminate);
bool haveCommonText(const std::vector<const char*>& first, const std::vector<const char*>& second);
std::string byteToBinaryText(uint8_t byte);
std::string bytesToBinaryText(const uint8_t* bytes, size_t length);

// ---- Hexadecimal ----

// Upper-case digits; separator 0 means none.
std::string bytesToHex(const void* bytes, size_t length);
std::string bytesToHex(const void* bytes, size_t length, char separator);
// Two-digit pairs, each but the last optionally followed by one ':'.
bool isHexString(const char* text, size_t length);
// The caller provides length / 2 bytes of room; answers the bytes written.
size_t hexToBytes(const char* text, uint8_t* out);
size_t hexToBytes(const char* text, size_t length, uint8_t* out);

// ---- Base64 (RFC 4648 alphabet with padding) ----

std::string base64Encode(const void* bytes, size_t length);
// White space is ignored. A failure may leave the bytes of earlier groups.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);
bool base64DecodeToText(const std::string& text, std::string& out);

// ---- Checksums, bytes, identifiers ----

constexpr size_t kUuidSize = 16;
constexpr size_t kUuidTextLength = 38;

// CRC-16/IBM-3740: poly 0x1021, init 0xFFFF, not reflected, no final XOR.
uint16_t crc16(const void* bytes, size_t length);
void invertBytes(void* buffer, size_t length);
// Each byte in 0..254.
void fillRandomBytes(void* buffer, size_t length);
// Takes "{8-4-4-4-12}" or the bare 36-character form; on failure the output
// is zeroed.
bool parseUuid(const char* text, uint8_t* out);
bool parseUuid(const std::string& text, uint8_t* out);
// Always the braced, lower-case, 38-character form; callers needing upper
// case convert it themselves.
bool uuidToText(const uint8_t* uuid, std::string& out);
std::string uuidToText(const uint8_t* uuid);
std::string makeUuid();
bool isNullUuid(const uint8_t* uuid);
int compareUuid(const uint8_t* first, const uint8_t* second);
std::string uuidBytesAsString(const uint8_t* uuid);

// ---- Clocks ----

int64_t steadyNowNs();
int64_t steadyNowUs();
// The time base of every age, interval and time-out.
int64_t steadyNowMs();
int64_t monotonicNowMs();
// Wall clock, only for times that are reported.
int64_t systemNowMs();
// "%Y-%m-%dT%H:%M:%S" as UTC; -1 when the text does not match.
int64_t parseUtcTimeNs(const char* text);
int64_t makeUtcTimeNs(int year, int month, int day, int hour, int minute, int second);

// ---- Process ----

// Never 0; -1 when the system cannot tell.
int hardwareConcurrency();
int getProcessId();
bool isRunningAsRoot();
// SIGKILL to the caller's whole process group, the caller included.
int killProcessGroup();
// Runs command through /bin/sh in its own process group and returns its whole
// standard output, or "" on failure or when timeoutMs passes (the command's
// group is then killed). Error lines name loggedCommand when given, so a
// caller that expanded secrets into command passes the text as configured.
// The command inherits no descriptor above 2 and reads /dev/null. When cancel
// is given and becomes true, the command's group is killed as at the time-out.
std::string runCommand(ILogger* logger, const char* tag, const char* command, int64_t timeoutMs,
                       const char* loggedCommand = nullptr, const std::atomic<bool>* cancel = nullptr);
bool isBeingDebugged();
int raiseThreadPriority();
unsigned openFileLimit();
int lastError();
bool setBlocking(int fd, bool blocking);

// Nothing constructs one; kept for the interface.
class Stopwatch
{
  public:
    virtual ~Stopwatch();
};

// ---- Files and directories ----

// Advisory whole-file lock kinds; both wait until granted, any other kind
// means no lock.
constexpr int kFileLockShared = 1;
constexpr int kFileLockExclusive = 2;

struct DirectoryEntry
{
    std::string path; // directory, "/", name
    std::string name;
    std::string extension;    // after the last '.', "" when none
    bool isDirectory = false; // from the entry's own status: links are neither
    bool isRegularFile = false;
};

// "/etc" or "/etc/<name>".
std::string etcPath(const char* name);
int deleteFile(const char* path);
int removeDirectory(const char* path);
// fopen with mode, then the lock; null when either fails. A truncating mode
// truncates before the lock is granted. A mode that only reads opens a
// regular file alone, as openRegularFileForReading does.
FILE* openLockedFile(const char* path, const char* mode, int lockKind);
void closeLockedFile(FILE* file);
bool lockFile(FILE* file, int lockKind);
void unlockFile(FILE* file);
// A stream for reading the regular file at path, never waiting on the path:
// a FIFO, device or socket is refused without being read (a FIFO opened for
// reading would wait for a writer), as a directory is. Null when refused or
// when the file does not open, with the reason in why when given: the
// system's text, "it is a directory" or "it is not a regular file". Not locked.
FILE* openRegularFileForReading(const char* path, std::string* why);
// The reason above, or "" when the path opens as a regular file.
std::string whyUnreadable(const char* path);
// The whole file up to its first zero byte, read under the exclusive lock;
// "" when it is no regular file or cannot be opened, locked or read whole.
std::string readTextFile(const char* path);
bool writeTextFile(const char* path, const std::string& text);
// TMP, TEMP, TMPDIR, USERPROFILE, then "/tmp"; trailing separators removed.
std::string getTempDirectory();
// A new empty file "<dir>/<prefix>XXXXXX"; the extension is not used.
std::string makeTempFile(const char* directory, const char* prefix, const char* extension);
bool makeDirectories(const char* path, mode_t mode);
void resolveDirectory(std::string& path, const char* suffix);
std::string fileName(const std::string& path);
std::string fileStem(const std::string& path);
std::string fileExtension(const std::string& path);
std::string parentDirectoryName(const std::string& path);
bool isDirectoryEmpty(const char* path);
size_t removeDirectoryRecursively(const char* path);
std::vector<std::string> listSubdirectories(const char* path);
// Regular files whose extension is one of extensions (all when null).
std::vector<std::string> listFiles(const char* path, const std::vector<std::string>* extensions);

// ---- Instance lock ----

std::string sanitizeForFileName(const std::string& text);
// 64 upper-case hex digits.
std::string sha256Hex(const std::string& text);
std::string instanceKeyHash(const std::string& name, const std::string& first, const std::string& second);

// One process per application and instance key, held through an flock on a
// file that stays behind. Used by one thread at a time.
class InstanceLock
{
  public:
    enum Result
    {
        kAcquired = 0,
        kHeldElsewhere = 1,
        kError = 2
    };

    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    int acquire(const std::string& appName, const std::string& instanceKey, const std::string& directory);
    int acquireHashed(const std::string& appName, const std::string& first, const std::string& second,
                      const std::string& directory);
    void release();

    bool isLocked() const { return _locked; }
    std::string getLockPath() const { return _lockPath; }
    std::string getInstanceKey() const { return _instanceKey; }
    std::string getLastError() const { return _lastError; }

  private:
    bool _locked = false;
    std::string _lockPath;
    std::string _instanceKey;
    std::string _lastError;
    int _fd = -1;
};

} // namespace Utils
