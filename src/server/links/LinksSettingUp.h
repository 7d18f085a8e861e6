#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

class Connection;

// Accepted TLS links in accept order that had not delivered their first frame
// when last looked at: the front one is the link a full table closes to make
// room.
//
// An entry goes stale when its link leaves the table or delivers a frame,
// which the caller's test tells. Finding the oldest costs amortised constant
// time however many links are setting up, and after it the list holds at
// most twice the table's links and kSweepSlack more.
//
// Owned by "cvMainQ".
class LinksSettingUp
{
  public:
    struct Entry
    {
        uint64_t id = 0;
        // Used only while id is in the link table, which holds the link.
        Connection* link = nullptr;
    };
    // Whether the entry's link is still in the table and still before its
    // first frame.
    using StillSettingUp = std::function<bool(const Entry&)>;
    // The whole list is swept for stale entries once it holds more than
    // twice the table's links and this many.
    static constexpr size_t kSweepSlack = 64;

    explicit LinksSettingUp(StillSettingUp stillSettingUp) : _stillSettingUp(std::move(stillSettingUp)) {}

    // link was accepted after every link added before it.
    void add(uint64_t id, Connection* link) { _entries.push_back({id, link}); }
    // The oldest link still setting up; an id of 0 when there is none.
    // linksInTable: the links in the table now, every one still setting up
    // among them.
    Entry oldest(size_t linksInTable);
    size_t size() const { return _entries.size(); }
    void clear() { _entries.clear(); }

  private:
    // Constant after construction.
    const StillSettingUp _stillSettingUp;
    std::deque<Entry> _entries;
};
