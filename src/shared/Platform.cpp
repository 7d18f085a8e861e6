#include "shared/Platform.h"

#include "shared/SafeString.h"
#include "shared/Utils.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>

#include <openssl/x509_vfy.h>

namespace
{

// The kernel keeps at most 15 bytes of a thread name plus the terminator.
constexpr size_t kMaxThreadNameLength = 15;

// Size of the audio device name buffers, terminator included.
constexpr size_t kAudioDeviceNameSize = 64;

// Only the start-up thread calls platformInit/platformDeinit, so the count
// needs no lock.
int initCount = 0;
bool debugOnAbort = false;
bool audioSystemOnline = true;
char audioInputDeviceName[kAudioDeviceNameSize] = {};
char audioOutputDeviceName[kAudioDeviceNameSize] = {};

const char* const kSystemCaLocations[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
    "/etc/ssl/certs",
    "/usr/local/share/ca-certificates",
    "/usr/share/ca-certificates",
    "/etc/pki/tls/certs",
    "/etc/pki/ca-trust/source/anchors",
    "/etc/ca-certificates/trust-source/anchors",
    "/etc/ca-certificates/extracted",
};

void readDeviceName(const char* variable, char* buffer)
{
    if (!Utils::getEnvVar(variable, buffer, kAudioDeviceNameSize))
        safeStrCopy(buffer, kAudioDeviceNameSize, "default");
}

} // namespace

int setCurrentThreadName(const char* name)
{
    char cut[kMaxThreadNameLength + 1];
    safeStrCopy(cut, sizeof(cut), name != nullptr ? name : "");
    return pthread_setname_np(pthread_self(), cut);
}

int getCurrentThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return EINVAL;
    memset(buffer, 0, size);
    return pthread_getname_np(pthread_self(), buffer, size);
}

bool platformInit()
{
    srand(static_cast<unsigned>(time(nullptr)));
    debugOnAbort = Utils::getEnvBool("OSTREL_PLATFORM_DEBUG_ON_ABORT", false);
    audioSystemOnline = true;
    if (initCount++ > 0)
        return true;

    // Writes to closed sockets must fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    readDeviceName("OSTREL_ALSA_AUDIO_INPUT_DEVICE_NAME", audioInputDeviceName);
    readDeviceName("OSTREL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", audioOutputDeviceName);
    return true;
}

void platformDeinit()
{
    if (initCount > 0)
        --initCount;
}

void platformAbort()
{
    if (debugOnAbort)
    {
        // Without a debugger the trap ends the process with a core dump; a
        // debugger stops here and may resume, and then we return.
#if defined(__x86_64__) || defined(__i386__)
        __asm__ volatile("int3");
#else
        raise(SIGTRAP);
#endif
        return;
    }
    abort();
}

bool platformIsAudioSystemOnline()
{
    return audioSystemOnline;
}

void platformNotifyChange(const char* notice)
{
    if (notice == nullptr)
        return;
    if (strcmp(notice, "OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE") == 0)
        audioSystemOnline = false;
    else if (strcmp(notice, "OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE") == 0)
        audioSystemOnline = true;
    // The application-state notices (activated, paused, low memory, network,
    // background and so on) are accepted and need nothing on this platform.
}

void getSystemCaLocations(std::vector<std::string>& locations)
{
    for (const char* location : kSystemCaLocations)
        locations.emplace_back(location);
}

int loadCaLocations(X509_STORE* store, const std::vector<std::string>& locations)
{
    if (store == nullptr)
        return 0;
    int loaded = 0;
    for (const std::string& location : locations)
    {
        // Every location is handed over as a file, and only a regular one:
        // directories never load, and a FIFO would hold the loader until a
        // writer came.
        if (Utils::whyUnreadable(location.c_str()).empty() && X509_STORE_load_file(store, location.c_str()) == 1)
            ++loaded;
    }
    return loaded;
}

int platformInitCount()
{
    return initCount;
}

const char* platformAudioInputDeviceName()
{
    return audioInputDeviceName;
}

const char* platformAudioOutputDeviceName()
{
    return audioOutputDeviceName;
}
