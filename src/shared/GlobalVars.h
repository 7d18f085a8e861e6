#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "shared/CertStore.h"

class UrlRetriever;

// The process-wide record. Start-up creates it on "main" before any other
// thread runs and deletes it after every other thread has stopped.
class GlobalVars
{
  public:
    GlobalVars();
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;
    // Deletes the store and every fetch still recorded in either collection:
    // by then no fetch thread runs any more.
    virtual ~GlobalVars();

    // The program-wide lock discovery takes around its maps and the two fetch
    // collections below. Recursive: listener calls made under it may take it
    // again.
    std::recursive_mutex& getLock() { return _lock; }

    // Device interrogations in flight, and finished ones awaiting deletion by
    // discovery's next tick. The record owns the fetches in both; callers hold
    // getLock() while they use either collection.
    std::set<UrlRetriever*>& getInFlightFetches() { return _inFlightFetches; }
    std::list<UrlRetriever*>& getFinishedFetches() { return _finishedFetches; }

    // The store lives as long as the record. Callers use it without holding
    // _lock: the store locks itself, and its parse resolves certificate
    // references through this record while holding its own lock, so taking
    // _lock around a store call would invert the lock order.
    CertStore* getCertStore();

  private:
    // _lock protects the following state.
    std::recursive_mutex _lock;
    std::set<UrlRetriever*> _inFlightFetches;
    std::list<UrlRetriever*> _finishedFetches;
    std::unique_ptr<CertStore> _certStore;
};

// Null before start-up creates the record and after it is deleted.
extern GlobalVars* globalVars;
