/*
 * Turns a pool's raw counters into a snapshot or a one-line text, and decides whether a returned
 * object still fits. Percentages and the active count are derived on each call instead of being
 * stored, so a caller must hold the pool's mutex throughout to get figures that agree with each
 * other.
 */
#include "shared/IPoolBase.h"

#include <cstdio>

namespace
{

// Single precision on purpose: the status report has always shown these as
// floats, and the text rounds them to two decimals anyway.
float percentOf(uint64_t part, uint64_t whole)
{
    if (whole == 0)
        return 0.0f;
    return static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

} // namespace

void IPoolBase::fillStats(PoolStats& stats) const
{
    stats.maxPoolBytes = _maxPoolBytes;
    stats.maxPooled = _maxPooled;
    stats.maxActive = _maxActive;
    stats.allocated = _allocated;
    stats.released = _released;
    stats.hits = _hits;
    stats.misses = _misses;
    stats.denied = _denied;
    stats.pooledCount = _pooledCount;
    stats.pooledBytes = _pooledBytes;
    stats.active = static_cast<int64_t>(_allocated - _released);
    stats.hitPercent = percentOf(_hits, _allocated);
    stats.missPercent = percentOf(_misses, _allocated);
    // Refusals are not part of _allocated, so this can pass 100: 4 allocated and 6 denied give
    // 150.
    stats.deniedPercent = percentOf(_denied, _allocated);
}

std::string IPoolBase::formatStatsText() const
{
    char text[kPoolStatsTextMax + 1];
    // snprintf cuts a line that is too long and still terminates it, so only a negative result
    // needs handling.
    int n = std::snprintf(text, sizeof(text),
                          "ALC:%lu, RLS:%lu, DEN:%lu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, HIT:%lu (%.2f%%), "
                          "MIS:%lu (%.2f%%), PB:%lu",
                          static_cast<unsigned long>(_allocated), static_cast<unsigned long>(_released),
                          static_cast<unsigned long>(_denied), static_cast<double>(percentOf(_denied, _allocated)),
                          static_cast<size_t>(_maxPooled), static_cast<size_t>(_pooledCount),
                          static_cast<size_t>(_allocated - _released), static_cast<size_t>(_maxActive),
                          static_cast<unsigned long>(_hits), static_cast<double>(percentOf(_hits, _allocated)),
                          static_cast<unsigned long>(_misses), static_cast<double>(percentOf(_misses, _allocated)),
                          static_cast<unsigned long>(_pooledBytes));
    if (n < 0)
        return std::string();
    return std::string(text);
}

bool IPoolBase::mustDiscard(uint64_t footprint) const
{
    // The sum includes the incoming object: with a limit of 1000 and 900 pooled, a footprint of
    // 100 is kept and 101 is discarded.
    if (_maxPoolBytes != 0)
        return _pooledBytes + footprint > _maxPoolBytes;
    // The incoming object is not counted yet, hence >=: with a limit of 4, the fifth is discarded.
    if (_maxPooled != 0)
        return _pooledCount >= _maxPooled;
    return false;
}
