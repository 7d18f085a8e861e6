#include "server/links/LinksSettingUp.h"

#include <algorithm>

LinksSettingUp::Entry LinksSettingUp::oldest(size_t linksInTable)
{
    // Only the front is looked at: behind a link still setting up, stale
    // entries wait their turn. Each entry is dropped once, so an accept costs
    // amortised constant time however many links are setting up.
    while (!_entries.empty() && !_stillSettingUp(_entries.front()))
        _entries.pop_front();
    // The entries still setting up are links of the table: a list longer
    // than twice the table is more than half stale, and sweeping it costs at
    // most twice what it drops. So the list stays within a bound of the table
    // even while a link at its front waits for its deadline.
    if (_entries.size() > 2 * linksInTable + kSweepSlack)
    {
        _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                                      [this](const Entry& entry) { return !_stillSettingUp(entry); }),
                       _entries.end());
    }
    return _entries.empty() ? Entry() : _entries.front();
}
