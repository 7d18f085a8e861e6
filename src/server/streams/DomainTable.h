#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/links/IConnectionOwner.h"

// Domain names interned as small numbers, and the far-end domains this
// server accepts peers from. The one piece of relay state that link handlers
// read on the i/o threads.
//
// _namesLock protects _domainIds and _domainCounter; _setsLock protects the
// two sets. The two are never held together.
class DomainTable
{
  public:
    // 0 stands for "no domain".
    static constexpr DomainId kNoDomain = 0;
    // Longest domain name a far end may name (the longest DNS name): every
    // name interned stays for the life of the process, so a peer hello with
    // a longer one is refused before anything is interned.
    static constexpr size_t kMaxDomainNameLength = 253;

    // Clears the sets and fills them from the configuration: the own domain
    // is always allowed (unless also blocked); empty names are skipped.
    void configure(const std::string& ownDomainName, const std::vector<std::string>& allowedDomains,
                   const std::vector<std::string>& blockedDomains);

    // The id of the upper-cased name, given on first use (1, 2, 3 ...).
    DomainId internDomain(const std::string& name);
    // Every far end is allowed while no own domain is configured. Interns
    // nothing: a name never interned is in neither set.
    bool isFarEndDomainAllowed(const std::string& name);
    DomainId getOwnDomain() const { return _ownDomain.load(); }

  private:
    // The id of a name interned before, else kNoDomain.
    DomainId findDomain(const std::string& name);

    std::mutex _namesLock;
    std::unordered_map<std::string, DomainId> _domainIds;
    uint64_t _domainCounter = 0;

    std::atomic<DomainId> _ownDomain{kNoDomain};

    std::mutex _setsLock;
    std::set<DomainId> _allowedDomains;
    std::set<DomainId> _blockedDomains;
};
