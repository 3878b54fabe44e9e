// Allocation failures during the switches. This program replaces the global
// operator new, which then serves every allocation in the process, the hooks
// library's included, and can make the n-th allocation from a given moment fail.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "kadenzo_sim.h"
#include "kept_slot.h"

namespace {

// Allocations this thread may still make before one fails; negative: no limit.
thread_local long allocations_left = -1;

void* allocate(std::size_t size) {
    if (allocations_left == 0) {
        throw std::bad_alloc();
    }
    if (allocations_left > 0) {
        --allocations_left;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Lets `n` more allocations on this thread succeed and fails the next ones until
// the object goes out of scope.
class AllocationLimit {
  public:
    explicit AllocationLimit(long n) { allocations_left = n; }
    ~AllocationLimit() { allocations_left = -1; }
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using kadenzo_test::KeptSlot;
using Ovalix::Native::Hooks::HookmanagerD3D;

class AllocationFailure : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(HookmanagerD3D::instance().init()); }
};

// Fails the first, then the second, ... allocation of a switch-on until one
// succeeds. Each failure must pass out as std::bad_alloc (MemoryError in Python)
// with nothing registered and no timer request made, and leave an object that
// switches off and on normally.
TEST_F(AllocationFailure, AtEachAllocationOfSwitchOnPassesOutAndLeavesNothing) {
    long failures = 0;
    bool succeeded = false;
    for (long allowed = 0; allowed < 64 && !succeeded; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        KeptSlot slot;
        kadenzo::Kadenzo& k = slot.create();
        const long long begins = kadenzo_sim_count("timer_begin");
        bool threw = false;
        {
            AllocationLimit limit(allowed);
            try {
                succeeded = k.set_hook_status(true);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        if (threw) {
            ++failures;
            EXPECT_EQ(kadenzo_sim_registered(), 0);
            EXPECT_EQ(kadenzo_sim_count("timer_begin"), begins);
            EXPECT_TRUE(k.set_hook_status(false));
            EXPECT_TRUE(k.set_hook_status(true));
            EXPECT_EQ(kadenzo_sim_registered(), 1);
        } else {
            EXPECT_TRUE(succeeded);
            EXPECT_EQ(kadenzo_sim_registered(), 1);
        }
        slot.destroy();
        EXPECT_EQ(kadenzo_sim_registered(), 0);
        EXPECT_TRUE(slot.untouched());
    }
    EXPECT_TRUE(succeeded);
    // Otherwise nothing was failed and this test showed nothing.
    EXPECT_GT(failures, 0);
    std::printf("a switch-on makes %ld allocation(s)\n", failures);
}

// Switching off and destroying must not depend on memory: a destructor that
// cannot unregister would leave the hooks library calling into freed memory.
TEST_F(AllocationFailure, NoneIsNeededToSwitchOffOrDestroy) {
    KeptSlot slot;
    kadenzo::Kadenzo& k = slot.create();
    ASSERT_TRUE(k.set_hook_status(true));
    {
        AllocationLimit limit(0);
        EXPECT_TRUE(k.set_hook_status(false));
    }
    EXPECT_EQ(kadenzo_sim_registered(), 0);

    ASSERT_TRUE(k.set_hook_status(true));
    {
        AllocationLimit limit(0);
        slot.destroy();
    }
    EXPECT_EQ(kadenzo_sim_registered(), 0);
    EXPECT_EQ(kadenzo_sim_count("timer_begin"), kadenzo_sim_count("timer_end"));
    EXPECT_TRUE(slot.untouched());
}

}  // namespace
