/*
 * Keeps the id-to-link map and stores its size in an atomic after each change, so other threads
 * can read the count without touching the map.
 */
#include "server/links/LinkTable.h"

#include <utility>

RefPtr<IConnection> LinkTable::find(uint64_t id) const
{
    auto found = _links.find(id);
    if (found == _links.end())
        return RefPtr<IConnection>();
    return found->second;
}

void LinkTable::insert(const RefPtr<IConnection>& link)
{
    _links[link->getId()] = link;
    _count.store(_links.size());
}

RefPtr<IConnection> LinkTable::remove(uint64_t id)
{
    auto found = _links.find(id);
    if (found == _links.end())
        return RefPtr<IConnection>();
    // Moved out before the erase, so the table's reference passes to the caller instead of being
    // released.
    RefPtr<IConnection> link = std::move(found->second);
    _links.erase(found);
    _count.store(_links.size());
    return link;
}

std::vector<RefPtr<IConnection>> LinkTable::removeAll()
{
    std::vector<RefPtr<IConnection>> links;
    links.reserve(_links.size());
    for (auto& entry : _links)
        links.push_back(std::move(entry.second));
    _links.clear();
    _count.store(0);
    return links;
}
