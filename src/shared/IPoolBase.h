#pragma once

#include <cstdint>
#include <string>

// A snapshot of a pool's limits and counters. The percentages are relative to
// allocated and are all 0 while nothing has been allocated.
struct PoolStats
{
    uint64_t maxPoolBytes = 0;
    uint64_t maxPooled = 0;
    uint64_t maxActive = 0;
    uint64_t allocated = 0;
    uint64_t released = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t denied = 0;
    uint64_t pooledCount = 0;
    uint64_t pooledBytes = 0;
    int64_t active = 0;
    float hitPercent = 0.0f;
    float missPercent = 0.0f;
    float deniedPercent = 0.0f;
};

// Longest statistics line a pool produces, without its terminator.
constexpr size_t kPoolStatsTextMax = 255;

// Limits and counters shared by every pool. A limit of 0 means no limit;
// active is allocated minus released. The base keeps no lock: each concrete
// pool guards these members with its own mutex and overrides the setters and
// getStats so that they run under it.
class IPoolBase
{
  public:
    IPoolBase() = default;
    IPoolBase(const IPoolBase&) = delete;
    IPoolBase& operator=(const IPoolBase&) = delete;
    virtual ~IPoolBase() = default;

    // One line: "ALC:..., RLS:..., DEN:... (x.xx%), MPL:..., PLD:..., ACT:...,
    // MAC:..., HIT:... (x.xx%), MIS:... (x.xx%), PB:...".
    virtual std::string getStatsText() = 0;
    virtual void setMaxPoolBytes(uint64_t bytes) { _maxPoolBytes = bytes; }
    virtual void setMaxPooled(uint64_t count) { _maxPooled = count; }
    virtual void setMaxActive(uint64_t count) { _maxActive = count; }
    // Unlocked in the base; the concrete pools lock.
    virtual void getStats(PoolStats& stats) { fillStats(stats); }
    // Periodic maintenance hook, called by housekeeping once a second.
    virtual void tick() = 0;

  protected:
    // Callers hold the concrete pool's mutex.
    void fillStats(PoolStats& stats) const;
    std::string formatStatsText() const;
    // Whether a released object of this footprint must be destroyed rather
    // than kept: a byte limit, when set, replaces the count limit, and a total
    // exactly at the byte limit is still kept.
    bool mustDiscard(uint64_t footprint) const;
    bool activeLimitReached() const { return _maxActive != 0 && _allocated - _released >= _maxActive; }

    uint64_t _maxPooled = 0;
    uint64_t _maxPoolBytes = 0;
    uint64_t _maxActive = 0;
    uint64_t _allocated = 0; // hits plus misses
    uint64_t _released = 0;  // kept or destroyed
    uint64_t _hits = 0;
    uint64_t _misses = 0;
    uint64_t _denied = 0;
    uint64_t _pooledBytes = 0; // sum of the footprints of the pooled objects
    uint64_t _pooledCount = 0;
};
