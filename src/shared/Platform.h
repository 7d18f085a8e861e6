#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

// Names the calling thread. Names longer than the platform's 15-byte limit
// are cut to 15 bytes rather than refused. Null means "". Returns the
// platform's result code (0 on success); callers may ignore it.
int setCurrentThreadName(const char* name);

// Zero-fills buffer, then reads the calling thread's name into it. Returns the
// platform's result code.
int getCurrentThreadName(char* buffer, size_t size);

// Process-wide set-up, counted: only the first call performs the one-time
// steps (SIGPIPE ignored, audio device names read). Always true.
bool platformInit();

// Decrements the initialisation count, not below 0; undoes nothing else.
void platformDeinit();

// Ends the process. With OSTREL_PLATFORM_DEBUG_ON_ABORT set, raises a
// breakpoint trap instead, and returns if a debugger resumes.
void platformAbort();

bool platformIsAudioSystemOnline();

// Accepts the platform change notices; only the audio-system notices change
// anything. Unknown texts are ignored.
void platformNotifyChange(const char* notice);

// Appends the fixed system CA locations, bundle files first, then directories.
void getSystemCaLocations(std::vector<std::string>& locations);

// Loads every location into store as a certificate file; returns how many
// loaded. Directories never load. 0 for a null store.
int loadCaLocations(X509_STORE* store, const std::vector<std::string>& locations);

// Diagnostics for the counted set-up; not part of the platform's behaviour.
int platformInitCount();
const char* platformAudioInputDeviceName();
const char* platformAudioOutputDeviceName();
