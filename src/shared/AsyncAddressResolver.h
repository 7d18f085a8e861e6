#pragma once

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "shared/ReferenceCountedObject.h"

// Looks up one host name on a detached thread of its own while the caller
// polls. The creator holds one reference and the lookup thread another; the
// object deletes itself when both are gone, so a caller that gives up early
// never waits for a slow resolver.
class AsyncAddressResolver : public ReferenceCountedObject
{
  public:
    enum State : int
    {
        kPending = 0,
        kDone = 1,  // at least one address
        kFailed = 2 // the lookup failed or nothing matched the wanted families
    };

    // How often and how long callers poll (10 ms, at most 250 times: about 2.5 s).
    static constexpr int kPollIntervalMs = 10;
    static constexpr int kMaxPolls = 250;

    // Returns a resolver holding one reference for the caller, already resolving.
    static AsyncAddressResolver* create(const std::string& host, const std::vector<int>& families);

    int getState();
    std::vector<sockaddr_storage> getResults();

    // Polls every kPollIntervalMs, at most kMaxPolls times, until the lookup
    // ends. Returns the final state (kPending when the caller gave up).
    int waitForCompletion(int maxPolls = kMaxPolls);

  private:
    AsyncAddressResolver(const std::string& host, const std::vector<int>& families);
    ~AsyncAddressResolver() override = default;

    void resolve();

    const std::string _host;
    const std::vector<int> _families;

    // _lock protects the following state.
    std::mutex _lock;
    std::vector<sockaddr_storage> _results;
    int _state = kPending;
};
