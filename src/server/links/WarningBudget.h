#pragma once

#include <atomic>
#include <cstdint>

// Warnings a far end can cause at will (unknown capabilities, refused
// registrations, tokens it does not hold), counted per link so that one
// client cannot flood the log: at most kWarningsPerWindow in each window of
// kWindowMs; the first one over the budget is replaced by one line saying so.
//
// Any thread: the counts are atomic. Two threads starting a new window at
// once may let a warning or two more through, never fewer.
class WarningBudget
{
  public:
    static constexpr uint32_t kWarningsPerWindow = 10;
    static constexpr int64_t kWindowMs = 60000;

    // True when the caller logs its warning; link names the link in the
    // line about suppressed warnings.
    bool admit(const void* link, int64_t nowMs);

  private:
    std::atomic<int64_t> _windowStartMs{-kWindowMs};
    std::atomic<uint32_t> _used{0};
};
