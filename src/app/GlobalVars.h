#pragma once

#include <memory>
#include <mutex>

#include "shared/CertStore.h"

// The process-wide record. Start-up creates it on "main" before any other
// thread runs and deletes it after every other thread has stopped.
class GlobalVars
{
public:
    GlobalVars();
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;
    virtual ~GlobalVars();

    // The store lives as long as the record. Callers use it without holding
    // _lock: the store locks itself, and its parse resolves certificate
    // references through this record while holding its own lock, so taking
    // _lock around a store call would invert the lock order.
    CertStore* getCertStore();

private:
    // _lock protects the following state.
    std::recursive_mutex _lock;
    std::unique_ptr<CertStore> _certStore;
};

// Null before start-up creates the record and after it is deleted.
extern GlobalVars* globalVars;
