// Switching kadenzo::Kadenzo's Present hook on and off against the simulated
// hooks library: the exact calls made, failures thrown by the library, and the
// callbacks a present then runs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kadenzo_sim.h"
#include "pacing/kadenzo.h"

namespace {

using kadenzo::Kadenzo;
using Ovalix::Native::Hooks::HookmanagerD3D;

// What the hooks library and the timer have been asked so far, and how many
// callbacks are registered now.
struct Calls {
    long long init, reg, unreg, timer_begin, timer_end;
    int registered;

    static Calls now() {
        return Calls{kadenzo_sim_count("init"),       kadenzo_sim_count("register"),
                     kadenzo_sim_count("unregister"), kadenzo_sim_count("timer_begin"),
                     kadenzo_sim_count("timer_end"),  kadenzo_sim_registered()};
    }
};

std::ostream& operator<<(std::ostream& os, const Calls& c) {
    return os << "{init " << c.init << ", register " << c.reg << ", unregister " << c.unreg
              << ", timer_begin " << c.timer_begin << ", timer_end " << c.timer_end
              << ", registered " << c.registered << "}";
}

// Timer calls are the real winmm ones on Windows and cannot be counted there.
bool timer_countable() {
    return kadenzo_sim_count("timer_begin") >= 0;
}

void expect_calls(const Calls& expected, const std::string& where) {
    const Calls got = Calls::now();
    EXPECT_EQ(got.init, expected.init) << where << ": " << got;
    EXPECT_EQ(got.reg, expected.reg) << where << ": " << got;
    EXPECT_EQ(got.unreg, expected.unreg) << where << ": " << got;
    EXPECT_EQ(got.registered, expected.registered) << where << ": " << got;
    if (timer_countable()) {
        EXPECT_EQ(got.timer_begin, expected.timer_begin) << where << ": " << got;
        EXPECT_EQ(got.timer_end, expected.timer_end) << where << ": " << got;
    }
}

int present_once() {
    return kadenzo_sim_present(nullptr, 0, 0);
}

class HookFixture : public ::testing::Test {
  protected:
    void SetUp() override { kadenzo_sim_reset(); }
    void TearDown() override { kadenzo_sim_reset(); }

    // Skips after the checks that could be made, when the timer calls cannot be
    // counted.
    void skip_if_timer_uncounted() {
        if (!timer_countable()) {
            GTEST_SKIP() << "timer calls cannot be counted here; results and hook calls checked";
        }
    }
};

// --- Switch sequences -------------------------------------------------------

enum class Op {
    on,             // set_hook_status(true)
    off,            // set_hook_status(false)
    destroy,        // the object goes away
    ready_manager,  // someone else initialises the hook manager
    not_ready,      // the manager cannot initialise from now on
    ready,          // the manager can initialise again
};

constexpr int kNoResult = -1;

struct Step {
    Op op;
    int result;      // 0 / 1 for on and off, kNoResult otherwise
    Calls expected;  // totals after this step
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

class SwitchSequence : public HookFixture, public ::testing::WithParamInterface<Sequence> {};

TEST_P(SwitchSequence, MakesExactlyTheseCalls) {
    std::unique_ptr<Kadenzo> k(new Kadenzo);
    expect_calls(Calls{0, 0, 0, 0, 0, 0}, "after construction");

    int index = 0;
    for (const Step& step : GetParam().steps) {
        const std::string where = "step " + std::to_string(index++);
        switch (step.op) {
            case Op::on:
                EXPECT_EQ(k->set_hook_status(true), step.result == 1) << where;
                break;
            case Op::off:
                EXPECT_EQ(k->set_hook_status(false), step.result == 1) << where;
                break;
            case Op::destroy:
                k.reset();
                break;
            case Op::ready_manager:
                HookmanagerD3D::instance().init();
                break;
            case Op::not_ready:
                kadenzo_sim_set_ready(0);
                break;
            case Op::ready:
                kadenzo_sim_set_ready(1);
                break;
        }
        expect_calls(step.expected, where);
    }
    skip_if_timer_uncounted();
}

// Totals are {init, register, unregister, timer_begin, timer_end, registered}.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SwitchSequence,
    ::testing::Values(
        Sequence{"DestroyNeverSwitchedOnManagerNotInitialised",
                 {{Op::destroy, kNoResult, {0, 0, 0, 0, 1, 0}}}},
        Sequence{"DestroyNeverSwitchedOnManagerReady",
                 {{Op::ready_manager, kNoResult, {1, 0, 0, 0, 0, 0}},
                  {Op::destroy, kNoResult, {1, 0, 1, 0, 1, 0}}}},
        Sequence{"OnThenDestroy",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}}, {Op::destroy, kNoResult, {1, 1, 1, 1, 1, 0}}}},
        Sequence{"OnTwiceThenOff",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}},
                  {Op::on, 1, {2, 2, 0, 2, 0, 1}},
                  {Op::off, 1, {2, 2, 1, 2, 1, 0}},
                  {Op::destroy, kNoResult, {2, 2, 2, 2, 2, 0}}}},
        Sequence{"OffWithoutOnManagerNotInitialised",
                 {{Op::off, 0, {0, 0, 0, 0, 1, 0}}, {Op::destroy, kNoResult, {0, 0, 0, 0, 2, 0}}}},
        Sequence{"OffWithoutOnManagerReady",
                 {{Op::ready_manager, kNoResult, {1, 0, 0, 0, 0, 0}},
                  {Op::off, 1, {1, 0, 1, 0, 1, 0}},
                  {Op::destroy, kNoResult, {1, 0, 2, 0, 2, 0}}}},
        Sequence{"ManagerNotReadyOnThenOff",
                 {{Op::not_ready, kNoResult, {0, 0, 0, 0, 0, 0}},
                  {Op::on, 0, {1, 0, 0, 1, 0, 0}},
                  {Op::off, 0, {1, 0, 0, 1, 1, 0}},
                  {Op::destroy, kNoResult, {1, 0, 0, 1, 2, 0}}}},
        Sequence{"ManagerReadyOnlyOnSecondSwitchOn",
                 {{Op::not_ready, kNoResult, {0, 0, 0, 0, 0, 0}},
                  {Op::on, 0, {1, 0, 0, 1, 0, 0}},
                  {Op::ready, kNoResult, {1, 0, 0, 1, 0, 0}},
                  {Op::on, 1, {2, 1, 0, 2, 0, 1}},
                  {Op::off, 1, {2, 1, 1, 2, 1, 0}}}},
        Sequence{"OnOffOnOff",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}},
                  {Op::off, 1, {1, 1, 1, 1, 1, 0}},
                  {Op::on, 1, {2, 2, 1, 2, 1, 1}},
                  {Op::off, 1, {2, 2, 2, 2, 2, 0}},
                  {Op::destroy, kNoResult, {2, 2, 3, 2, 3, 0}}}},
        Sequence{"OffTwiceAfterOn",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}},
                  {Op::off, 1, {1, 1, 1, 1, 1, 0}},
                  {Op::off, 1, {1, 1, 2, 1, 2, 0}}}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

// --- Failures thrown by the hooks library -----------------------------------

// Runs `call`, which must throw std::runtime_error with exactly `message`.
template <typename Call>
void expect_runtime_error(Call call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected \"" << message << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST_F(HookFixture, FailedRegisterPassesOutAndLeavesNothingBehind) {
    std::unique_ptr<Kadenzo> k(new Kadenzo);
    kadenzo_sim_fail_next("register");
    expect_runtime_error([&] { k->set_hook_status(true); },
                         "kadenzo_sim: injected failure in register");
    expect_calls(Calls{1, 1, 0, 0, 0, 0}, "after the failed switch-on");
    EXPECT_EQ(present_once(), 0);

    // The object is still usable.
    EXPECT_TRUE(k->set_hook_status(true));
    expect_calls(Calls{2, 2, 0, 1, 0, 1}, "after switching on again");
    k.reset();
    expect_calls(Calls{2, 2, 1, 1, 1, 0}, "after destruction");
    skip_if_timer_uncounted();
}

// After a failed switch-off the hook stays on, with its timer request held, until
// the next switch-off or the destruction releases both.
class FailedSwitchOff : public HookFixture, public ::testing::WithParamInterface<Op> {};

TEST_P(FailedSwitchOff, LeavesTheHookOnUntilReleasedLater) {
    std::unique_ptr<Kadenzo> k(new Kadenzo);
    ASSERT_TRUE(k->set_hook_status(true));
    kadenzo_sim_fail_next("unregister");
    expect_runtime_error([&] { k->set_hook_status(false); },
                         "kadenzo_sim: injected failure in unregister");
    expect_calls(Calls{1, 1, 1, 1, 0, 1}, "after the failed switch-off");
    EXPECT_EQ(present_once(), 1);

    if (GetParam() == Op::off) {
        EXPECT_TRUE(k->set_hook_status(false));
    } else {
        k.reset();
    }
    expect_calls(Calls{1, 1, 2, 1, 1, 0}, "after the release");
    EXPECT_EQ(present_once(), 0);
    skip_if_timer_uncounted();
}

INSTANTIATE_TEST_SUITE_P(Then, FailedSwitchOff, ::testing::Values(Op::off, Op::destroy),
                         [](const ::testing::TestParamInfo<Op>& info) {
                             return info.param == Op::off ? "SwitchOff" : "Destroy";
                         });

TEST_F(HookFixture, FailedUnregisterInDestructorIsRetriedAndNeverThrows) {
    std::unique_ptr<Kadenzo> k(new Kadenzo);
    ASSERT_TRUE(k->set_hook_status(true));
    kadenzo_sim_fail_next("unregister");
    EXPECT_NO_THROW(k.reset());
    // A registration left behind would call into the freed object on the next present.
    expect_calls(Calls{1, 1, 2, 1, 1, 0}, "after destruction");
    EXPECT_EQ(present_once(), 0);
    skip_if_timer_uncounted();
}

// --- Callbacks --------------------------------------------------------------

TEST_F(HookFixture, EachPresentRunsOneCallbackWhileOnAndNoneAfterwards) {
    Kadenzo k;
    EXPECT_EQ(present_once(), 0);
    EXPECT_EQ(k.last_release_ns(), 0u);

    ASSERT_TRUE(k.set_hook_status(true));
    EXPECT_EQ(present_once(), 1);
    const std::uint64_t first = k.last_release_ns();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(present_once(), 1);
    EXPECT_EQ(k.previous_release_ns(), first);
    EXPECT_EQ(kadenzo_sim_count("callback"), 2);

    ASSERT_TRUE(k.set_hook_status(false));
    const std::uint64_t last = k.last_release_ns();
    EXPECT_EQ(present_once(), 0);
    EXPECT_EQ(k.last_release_ns(), last);
    EXPECT_EQ(kadenzo_sim_count("callback"), 2);
}

// Every instance registers under the same hook name, so the hooks library keeps
// only the latest switch-on, and switching off any instance removes the hook.
TEST_F(HookFixture, TwoInstancesShareOneRegistration) {
    Kadenzo a;
    Kadenzo b;
    ASSERT_TRUE(a.set_hook_status(true));
    ASSERT_TRUE(b.set_hook_status(true));
    EXPECT_EQ(kadenzo_sim_registered(), 1);

    EXPECT_EQ(present_once(), 1);
    EXPECT_EQ(a.last_release_ns(), 0u) << "the replaced callback ran";
    EXPECT_NE(b.last_release_ns(), 0u);

    EXPECT_TRUE(a.set_hook_status(false));
    EXPECT_EQ(kadenzo_sim_registered(), 0);
    EXPECT_EQ(present_once(), 0);
    EXPECT_TRUE(b.set_hook_status(false));
}

TEST_F(HookFixture, DestroyingWhileAnotherThreadPresentsStopsTheCallbacks) {
    std::unique_ptr<Kadenzo> k(new Kadenzo);
    ASSERT_TRUE(k->set_target_fps(200));
    ASSERT_TRUE(k->set_hook_status(true));

    std::atomic<bool> stop{false};
    std::thread game([&] {
        while (!stop.load()) {
            present_once();
        }
    });
    while (kadenzo_sim_count("callback") < 3) {
        std::this_thread::yield();
    }
    k.reset();  // waits for a callback in progress on the game thread
    const long long callbacks = kadenzo_sim_count("callback");
    const long long presents = kadenzo_sim_count("present");
    while (kadenzo_sim_count("present") < presents + 3) {
        std::this_thread::yield();
    }
    stop = true;
    game.join();
    EXPECT_EQ(kadenzo_sim_count("callback"), callbacks);
    EXPECT_EQ(kadenzo_sim_registered(), 0);
}

}  // namespace
