#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "shared/IPoolBase.h"
#include "shared/ReferencedBuffer.h"

// Recycles ReferencedBuffers last-in, first-out (the warmest first) so that
// steady traffic allocates nothing, within optional limits on the bytes and
// the number of buffers kept and on the buffers in flight.
//
// Any thread may allocate, and a buffer's last release may happen on any
// thread. The pool must outlive every buffer it handed out.
class BufferPool : public IPoolBase
{
  public:
    BufferPool() = default;
    ~BufferPool() override;

    // A buffer holding one reference, flags 0, side-buffer size 0, whose
    // payload holds a copy of data (or, with null data, len bytes of room to
    // fill); null when the active limit refuses, which is counted but not
    // logged.
    ReferencedBuffer* allocate(const void* data, size_t len);

    std::string getStatsText() override;
    void setMaxPoolBytes(uint64_t bytes) override;
    void setMaxPooled(uint64_t count) override;
    void setMaxActive(uint64_t count) override;
    void getStats(PoolStats& stats) override;
    void tick() override {}

  private:
    friend class ReferencedBuffer;

    // Takes back a buffer whose last reference went; keeps or destroys it.
    void release(ReferencedBuffer* buffer);

    // _lock protects the following state and every counter and limit of the base.
    std::mutex _lock;
    // Reference count 0, contents as left; the warmest at the back. A vector
    // and not a deque: a deque emptied and refilled by one element allocates
    // a node every time.
    std::vector<ReferencedBuffer*> _pooled;
};
