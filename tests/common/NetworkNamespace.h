#pragma once

// Network namespaces made by a test for itself: traffic inside never leaves
// the machine, and multicast has interfaces of its own.

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace NetworkNamespace
{

// Runs body on a thread of its own inside a new network namespace, once the
// shell command setup has prepared it there. Answers false when namespaces
// are not permitted here or setup fails.
inline bool run(const char* setup, const std::function<void()>& body, std::string& why)
{
    bool permitted = false;
    std::thread t(
        [&]
        {
            if (unshare(CLONE_NEWNET) != 0)
            {
                why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
                return;
            }
            if (system(setup) != 0)
            {
                why = std::string("could not prepare the namespace (iproute2): ") + setup;
                return;
            }
            permitted = true;
            body();
        });
    t.join();
    return permitted;
}

// As run, with a veth pair v0 (10.77.0.1) and v1
// (10.77.0.2).
inline bool runWithVethPair(const std::function<void()>& body, std::string& why)
{
    return run("ip link set lo up && ip link add v0 type veth peer name v1 && "
               "ip addr add 10.77.0.1/24 dev v0 && ip addr add 10.77.0.2/24 dev v1 && "
               "ip link set v0 up && ip link set v1 up && "
               // Both ends live in this one namespace: let each take
               // datagrams whose source is the other, local, address.
               "for f in all/accept_local v0/accept_local v1/accept_local; do "
               "echo 1 > /proc/sys/net/ipv4/conf/$f; done && "
               "for f in all/rp_filter default/rp_filter v0/rp_filter v1/rp_filter; do "
               "echo 0 > /proc/sys/net/ipv4/conf/$f; done",
               body, why);
}

} // namespace NetworkNamespace
