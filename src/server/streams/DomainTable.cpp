/*
 * Maps domain names to ids and decides by id whether a far end's domain is accepted. configure
 * interns the configured names and then swaps in the new sets; a check looks its name up without
 * adding it and tests the sets, the blocked one first. Names are upper-cased on both paths, so
 * "Example" and "EXAMPLE" share one id.
 */
#include "server/streams/DomainTable.h"

#include <algorithm>
#include <cctype>

void DomainTable::configure(const std::string& ownDomainName, const std::vector<std::string>& allowedDomains,
                            const std::vector<std::string>& blockedDomains)
{
    std::vector<DomainId> allowed;
    std::vector<DomainId> blocked;
    // Interning takes _namesLock, so it is finished here, before _setsLock is taken below.
    const DomainId own = internDomain(ownDomainName);
    for (const std::string& name : allowedDomains)
    {
        if (!name.empty())
            allowed.push_back(internDomain(name));
    }
    for (const std::string& name : blockedDomains)
    {
        if (!name.empty())
            blocked.push_back(internDomain(name));
    }

    // Held from the clearing to the last insert, so a check cannot see half-filled sets.
    std::lock_guard<std::mutex> guard(_setsLock);
    _ownDomain = own;
    _allowedDomains.clear();
    _blockedDomains.clear();
    if (own != kNoDomain)
        _allowedDomains.insert(own);
    _allowedDomains.insert(allowed.begin(), allowed.end());
    _blockedDomains.insert(blocked.begin(), blocked.end());
}

namespace
{

std::string upperCase(const std::string& name)
{
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

} // namespace

DomainId DomainTable::findDomain(const std::string& name)
{
    const std::string upper = upperCase(name);
    std::lock_guard<std::mutex> guard(_namesLock);
    auto found = _domainIds.find(upper);
    return found != _domainIds.end() ? found->second : kNoDomain;
}

DomainId DomainTable::internDomain(const std::string& name)
{
    if (name.empty())
        return kNoDomain;
    std::string upper = upperCase(name);

    std::lock_guard<std::mutex> guard(_namesLock);
    auto found = _domainIds.find(upper);
    if (found != _domainIds.end())
        return found->second;
    // Incremented before use: the first name gets 1, which leaves 0 free for kNoDomain.
    const DomainId id = static_cast<DomainId>(++_domainCounter);
    _domainIds.emplace(std::move(upper), id);
    return id;
}

bool DomainTable::isFarEndDomainAllowed(const std::string& name)
{
    // Read without _setsLock, which the atomic permits.
    if (_ownDomain.load() == kNoDomain)
        return true;
    if (name.empty())
        return false;
    // Looked up before the second lock is taken: the two are never held
    // together. A name never interned is neither allowed nor blocked.
    const DomainId id = findDomain(name);
    if (id == kNoDomain)
        return false;
    std::lock_guard<std::mutex> guard(_setsLock);
    // Tested first, so a domain in both sets is refused, even the own one.
    if (_blockedDomains.count(id) != 0)
        return false;
    return _allowedDomains.count(id) != 0;
}
