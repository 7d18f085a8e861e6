/*
 * Checks the intrusive reference count and RefPtr, the handle that owns one reference. Two helper
 * types make the end of an object visible: one counts its deletions and notes the thread, the
 * other overrides onLastRelease and so is not deleted. The tests cover racing releases, a release
 * past zero, and the count after copies, moves and handovers.
 */
#include <gtest/gtest.h>

#include "shared/ReferenceCountedObject.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace
{

struct Tracked : ReferenceCountedObject
{
    // The counters live outside the object, so they can still be read after it is deleted.
    explicit Tracked(std::atomic<int>& deletions, std::thread::id* deletedOn = nullptr)
        : _deletions(deletions), _deletedOn(deletedOn)
    {
    }
    ~Tracked() override
    {
        _deletions.fetch_add(1);
        if (_deletedOn != nullptr)
            *_deletedOn = std::this_thread::get_id();
    }
    std::atomic<int>& _deletions;
    std::thread::id* _deletedOn;
};

// Returns itself to a "pool" instead of being deleted, as pooled buffers do.
struct Recycled : ReferenceCountedObject
{
    void onLastRelease() override { ++recycled; }
    int recycled = 0;
};

} // namespace

TEST(ReferenceCount, LastOfManyThreadsDeletesOnceOnItsOwnThread)
{
    constexpr int kThreads = 8;
    constexpr int kRefsPerThread = 1000;
    for (int round = 0; round < 20; ++round)
    {
        std::atomic<int> deletions{0};
        std::thread::id deletedOn;
        Tracked* object = new Tracked(deletions, &deletedOn);
        // A new object starts with no references, so the creator takes its own first.
        object->addRef();
        // The 8000 references are taken before any worker runs, so the object cannot vanish while
        // a worker still has releases to do.
        for (int t = 0; t < kThreads * kRefsPerThread; ++t)
            object->addRef();

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // Sized in advance, so a worker writes only its own element and the vector does not move.
        std::vector<std::thread::id> ids(kThreads);
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    ids[t] = std::this_thread::get_id();
                    while (!go.load())
                        std::this_thread::yield();
                    // One addRef and two releases lose one reference a pass, so 1000 passes use up
                    // a worker's share.
                    for (int n = 0; n < kRefsPerThread; ++n)
                    {
                        object->addRef();
                        object->release();
                        object->release();
                    }
                });
        }
        go = true;
        // Dropped while the workers run, so this thread may be the last one too; the check below
        // allows for that.
        object->release(); // the creator's reference
        for (std::thread& t : threads)
            t.join();

        EXPECT_EQ(1, deletions.load());
        const bool onAWorker =
            std::find(ids.begin(), ids.end(), deletedOn) != ids.end() || deletedOn == std::this_thread::get_id();
        EXPECT_TRUE(onAWorker);
    }
}

TEST(ReferenceCount, PooledObjectIsRecycledInsteadOfDeletedAndReleaseAtZeroCallsNothing)
{
    // May live on the stack because its onLastRelease only counts and does not delete.
    Recycled object;
    object.addRef();
    object.addRef();
    object.release();
    EXPECT_EQ(0, object.recycled);
    object.release();
    EXPECT_EQ(1, object.recycled);
    EXPECT_EQ(0, object.getRefCount());

    // The count goes from 0 to -1, and only reaching exactly zero makes the callback run.
    object.release();
    EXPECT_EQ(1, object.recycled);
    EXPECT_EQ(-1, object.getRefCount());
}

TEST(OwningHandle, EveryPathReleasesExactlyOnce)
{
    std::atomic<int> deletions{0};
    {
        RefPtr<Tracked> a = makeRef<Tracked>(deletions);
        EXPECT_EQ(1, a->getRefCount());

        RefPtr<Tracked> copy = a;
        EXPECT_EQ(2, a->getRefCount());
        // A move hands the reference over: the source becomes empty and the count stays at 2.
        RefPtr<Tracked> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(2, a->getRefCount());

        RefPtr<ReferenceCountedObject> base = a;
        EXPECT_EQ(3, a->getRefCount());
        base = base; // self-assignment keeps the reference
        EXPECT_EQ(3, a->getRefCount());
        base.reset();
        base.reset();
        EXPECT_EQ(2, a->getRefCount());

        // The handle already held this object, so one reference is gained and one given up.
        moved = a;
        EXPECT_EQ(2, a->getRefCount());

        // A reference handed across threads travels as a raw pointer and is
        // adopted on the other side.
        Tracked* handedOver = RefPtr<Tracked>(a).detach();
        // The temporary copy raised the count from 2 to 3, and detach left that reference with the
        // raw pointer.
        EXPECT_EQ(3, a->getRefCount());
        // adopt takes over the reference without adding one, so the handle's end on that thread
        // brings the count back to 2.
        std::thread([handedOver] { RefPtr<Tracked> adopted = RefPtr<Tracked>::adopt(handedOver); }).join();
        EXPECT_EQ(2, a->getRefCount());

        moved = nullptr;
        EXPECT_EQ(1, a->getRefCount());
        EXPECT_EQ(0, deletions.load());
    }
    EXPECT_EQ(1, deletions.load());

    // Reassigning a handle releases the object it held.
    std::atomic<int> first{0}, second{0};
    RefPtr<Tracked> h = makeRef<Tracked>(first);
    h = makeRef<Tracked>(second);
    EXPECT_EQ(1, first.load());
    EXPECT_EQ(0, second.load());
    h = RefPtr<Tracked>();
    EXPECT_EQ(1, second.load());
}
