#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "server/links/IConnection.h"
#include "shared/ReferenceCountedObject.h"

// Every link of the server by its connection id, each entry holding one
// reference, and the counter that gives links their ids.
//
// Owned by "cvMainQ": only tasks running there change or look up the table.
// The count follows the table's size for readers on other threads, and ids
// may be drawn on any thread.
class LinkTable
{
  public:
    LinkTable() = default;
    LinkTable(const LinkTable&) = delete;
    LinkTable& operator=(const LinkTable&) = delete;

    // A new connection id (1, 2, 3 ...); any thread.
    uint64_t nextId() { return _nextId.fetch_add(1); }
    // Any thread.
    uint64_t count() const { return _count.load(); }

    // The link with this id, or null: the one way to look a link up.
    RefPtr<IConnection> find(uint64_t id) const;
    // Enters the link under its id, replacing one of the same id.
    void insert(const RefPtr<IConnection>& link);
    // Takes the link out of the table; null when the id is unknown.
    RefPtr<IConnection> remove(uint64_t id);
    // Empties the table and hands back every link it held.
    std::vector<RefPtr<IConnection>> removeAll();
    size_t size() const { return _links.size(); }
    // Calls f with every link; f must not change the table.
    template <typename F> void forEach(F f) const
    {
        for (const auto& entry : _links)
            f(*entry.second);
    }

  private:
    std::atomic<uint64_t> _nextId{1};
    std::atomic<uint64_t> _count{0};
    // Owned by "cvMainQ".
    std::unordered_map<uint64_t, RefPtr<IConnection>> _links;
};
