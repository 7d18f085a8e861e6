/*
 * Runs a blocking getaddrinfo on a detached thread and publishes the outcome under a lock that the
 * polling caller shares. The two reference counts let either side finish first. Results are
 * written before the state leaves pending, in the same locked section.
 */
#include "shared/AsyncAddressResolver.h"

#include <netdb.h>
#include <string.h>

#include <chrono>
#include <thread>

AsyncAddressResolver::AsyncAddressResolver(const std::string& host, const std::vector<int>& families)
    : _host(host), _families(families)
{
}

AsyncAddressResolver* AsyncAddressResolver::create(const std::string& host, const std::vector<int>& families)
{
    AsyncAddressResolver* resolver = new AsyncAddressResolver(host, families);
    // Both references are taken before the thread starts, because it may finish and release its
    // own before create returns.
    resolver->addRef(); // the caller's
    resolver->addRef(); // the lookup thread's
    try
    {
        std::thread(
            [resolver]()
            {
                resolver->resolve();
                resolver->release();
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        std::lock_guard<std::mutex> guard(resolver->_lock);
        resolver->_state = kFailed;
        // No thread exists to drop its reference, so it is dropped here. The caller's reference
        // keeps the object, and the held lock, alive.
        resolver->release();
    }
    return resolver;
}

void AsyncAddressResolver::resolve()
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    // One socket type avoids getting the same address once per type.
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* list = nullptr;
    int rc = getaddrinfo(_host.c_str(), nullptr, &hints, &list);

    // Locked only after the lookup, so getState does not block while the resolver is slow.
    std::lock_guard<std::mutex> guard(_lock);
    if (rc == 0)
    {
        // The outer loop makes the order of the families the order of the results: with IPv6
        // listed before IPv4, IPv6 addresses come first.
        for (int family : _families)
        {
            for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
            {
                if (ai->ai_family != family || ai->ai_addrlen > sizeof(sockaddr_storage))
                    continue;
                sockaddr_storage record;
                memset(&record, 0, sizeof(record));
                memcpy(&record, ai->ai_addr, ai->ai_addrlen);
                _results.push_back(record);
            }
        }
        freeaddrinfo(list);
    }
    _state = _results.empty() ? kFailed : kDone;
}

int AsyncAddressResolver::getState()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _state;
}

std::vector<sockaddr_storage> AsyncAddressResolver::getResults()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _results;
}

int AsyncAddressResolver::waitForCompletion(int maxPolls)
{
    for (int polls = 0;; ++polls)
    {
        int state = getState();
        // The state is read before the limit is tested, so 250 polls mean up to 251 reads and 250
        // sleeps, and a limit of 0 returns at once.
        if (state != kPending || polls >= maxPolls)
            return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    }
}
