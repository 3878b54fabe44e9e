// Faults injected through the simulated host: a manager that cannot initialise,
// and register or unregister calls that throw. Each must give the documented
// result or exception, and leave no registration behind once the object is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>

#include "host_counts.h"
#include "kadenzo_sim.h"
#include "kept_slot.h"
#include "presenter.h"

namespace {

using kadenzo_test::KeptSlot;
using kadenzo_test::Presenter;
using kadenzo_test::Watchdog;
using Ovalix::Native::Hooks::HookmanagerD3D;

using kadenzo_test::HostCounts;

struct Counts {
    long long register_calls;
    long long unregister_calls;
    long long timer_begin;
    long long timer_end;
    int registered;
};

enum class Step { switch_on, switch_off, destroy };
enum class Outcome { returns_true, returns_false, throws, no_result };

struct FaultCase {
    const char* name;
    bool manager_ready;  // false: the manager never initialises
    bool on_before;      // switched on, without a fault, before the faulty step
    const char* fail;    // the host operation that throws next, or nullptr
    Step step;
    Outcome outcome;
    Counts change;  // what the step adds to the counts; `registered` is absolute
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

const FaultCase kCases[] = {
    // Not ready: the timer request is still made and given back, nothing is
    // registered or unregistered, and both switches report it.
    {"not_ready_at_switch_on",
     false,
     false,
     nullptr,
     Step::switch_on,
     Outcome::returns_false,
     {0, 0, 1, 0, 0}},
    {"not_ready_at_switch_off",
     false,
     true,
     nullptr,
     Step::switch_off,
     Outcome::returns_false,
     {0, 0, 0, 1, 0}},
    {"not_ready_at_destruction",
     false,
     true,
     nullptr,
     Step::destroy,
     Outcome::no_result,
     {0, 0, 0, 1, 0}},
    // An object that never took anything gives nothing back.
    {"ready_at_destruction_never_switched_on",
     true,
     false,
     nullptr,
     Step::destroy,
     Outcome::no_result,
     {0, 0, 0, 0, 0}},
    // A throwing register passes out before the timer request: the switch-on did
    // nothing, and an earlier registration stays as it was.
    {"register_throws", true, false, "register", Step::switch_on, Outcome::throws, {1, 0, 0, 0, 0}},
    {"register_throws_while_on",
     true,
     true,
     "register",
     Step::switch_on,
     Outcome::throws,
     {1, 0, 0, 0, 1}},
    // A throwing unregister passes out before the timer release: still on, and a
    // later switch-off (the check after every case) completes it.
    {"unregister_throws_at_switch_off",
     true,
     true,
     "unregister",
     Step::switch_off,
     Outcome::throws,
     {0, 1, 0, 0, 1}},
    // The destructor swallows it, unregisters once more and releases the timer.
    {"unregister_throws_at_destruction",
     true,
     true,
     "unregister",
     Step::destroy,
     Outcome::no_result,
     {0, 2, 0, 1, 0}},
    {"unregister_throws_at_destruction_never_switched_on",
     true,
     false,
     "unregister",
     Step::destroy,
     Outcome::no_result,
     {0, 0, 0, 0, 0}},
};

class HostFault : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        if (GetParam().manager_ready) {
            // As in the game, whose hooks library is up before any script runs.
            ASSERT_TRUE(HookmanagerD3D::instance().init());
        } else {
            kadenzo_sim_set_ready(0);
        }
    }
};

TEST_P(HostFault, GivesTheDocumentedResultAndLeavesNothingRegistered) {
    const FaultCase& c = GetParam();
    KeptSlot slot;
    kadenzo::Kadenzo& k = slot.create();
    if (c.on_before) {
        ASSERT_EQ(k.set_hook_status(true), c.manager_ready);
    }
    kadenzo_sim_fail_next(c.fail);
    const HostCounts before = HostCounts::now();

    bool result = false;
    std::string error;
    try {
        switch (c.step) {
            case Step::switch_on:
                result = k.set_hook_status(true);
                break;
            case Step::switch_off:
                result = k.set_hook_status(false);
                break;
            case Step::destroy:
                slot.destroy();
                break;
        }
    } catch (const std::runtime_error& e) {
        error = e.what();
    }

    switch (c.outcome) {
        case Outcome::returns_true:
        case Outcome::returns_false:
            EXPECT_EQ(error, "");
            EXPECT_EQ(result, c.outcome == Outcome::returns_true);
            break;
        case Outcome::throws:
            EXPECT_NE(error.find(c.fail), std::string::npos) << "caught: '" << error << "'";
            break;
        case Outcome::no_result:
            EXPECT_EQ(error, "");
            break;
    }
    const HostCounts after = HostCounts::now();
    EXPECT_EQ(after.register_calls - before.register_calls, c.change.register_calls);
    EXPECT_EQ(after.unregister_calls - before.unregister_calls, c.change.unregister_calls);
    EXPECT_EQ(after.timer_begin - before.timer_begin, c.change.timer_begin);
    EXPECT_EQ(after.timer_end - before.timer_end, c.change.timer_end);
    EXPECT_EQ(after.registered, c.change.registered);

    // The object still works: a switch-off reports the manager's state and
    // leaves nothing registered.
    if (slot.live()) {
        EXPECT_EQ(k.set_hook_status(false), c.manager_ready);
        EXPECT_EQ(kadenzo_sim_registered(), 0);
        slot.destroy();
    }
    // A registration left behind would hold this present in a destroyed object.
    ASSERT_EQ(kadenzo_sim_registered(), 0);
    EXPECT_EQ(kadenzo_sim_present(nullptr, 0, 0), 0);
    EXPECT_TRUE(slot.untouched());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// A destructor that meets a throwing unregister while frames are being presented
// on another thread must still retire the callback before the object goes.
TEST(HostFaultWhilePresenting, ThrowingUnregisterAtDestructionStopsTheCallbacks) {
    Watchdog watchdog(std::chrono::seconds(60), "the test");
    KeptSlot slot;
    kadenzo::Kadenzo& k = slot.create();
    ASSERT_TRUE(k.set_target_fps(2000));
    ASSERT_TRUE(k.set_hook_status(true));
    Presenter presenter;
    ASSERT_TRUE(presenter.wait_for_callbacks(20));
    kadenzo_sim_fail_next("unregister");
    slot.destroy();
    // The host counts a callback before it starts; none may start from here on.
    const long long at_destruction = kadenzo_sim_count("callback");
    ASSERT_TRUE(presenter.wait_for_presents(presenter.presents() + 20));
    presenter.stop();
    EXPECT_EQ(kadenzo_sim_count("callback"), at_destruction);
    EXPECT_EQ(kadenzo_sim_count("unregister"), 2);
    EXPECT_EQ(kadenzo_sim_registered(), 0);
    EXPECT_TRUE(slot.untouched());
}

}  // namespace
