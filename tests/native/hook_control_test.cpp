// Switching kadenzo::Kadenzo's Present hook on and off against the simulated
// hooks library: the exact calls made, failures thrown by the library, and the
// callbacks a present then runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host_counts.h"
#include "kadenzo_sim.h"
#include "pacing/kadenzo.h"
#include "presenter.h"

namespace {

using kadenzo::Kadenzo;
using Ovalix::Native::Hooks::HookmanagerD3D;

// Totals of {init, register, unregister, timer_begin, timer_end, registered}.
using Calls = kadenzo_test::HostCounts;

constexpr long long kOneMillisecondTick = 1000000;
constexpr long long kDefaultTick = 15625000;

// The totals so far; no timer release refused, as an object releases only the
// period it requested, and no more often than it holds a request; and the 1 ms
// resolution in force exactly while requests are held.
void expect_calls(const Calls& expected, const std::string& where) {
    const Calls got = Calls::now();
    EXPECT_EQ(got.init, expected.init) << where << ": " << got;
    EXPECT_EQ(got.register_calls, expected.register_calls) << where << ": " << got;
    EXPECT_EQ(got.unregister_calls, expected.unregister_calls) << where << ": " << got;
    EXPECT_EQ(got.registered, expected.registered) << where << ": " << got;
    EXPECT_EQ(got.timer_begin, expected.timer_begin) << where << ": " << got;
    EXPECT_EQ(got.timer_end, expected.timer_end) << where << ": " << got;
    EXPECT_EQ(got.timer_refused, 0) << where << ": " << got;
    EXPECT_EQ(kadenzo_sim_timer_resolution_ns(),
              expected.timer_begin > expected.timer_end ? kOneMillisecondTick : kDefaultTick)
        << where << ": " << got;
}

int present_once() {
    return kadenzo_sim_present(nullptr, 0, 0);
}

// Each test starts on a freshly reset host (test_main.cpp).
using HookFixture = ::testing::Test;

// --- Switch sequences -------------------------------------------------------

enum class Op {
    on,               // set_hook_status(true)
    off,              // set_hook_status(false)
    destroy,          // the object goes away
    ready_manager,    // someone else initialises the hook manager
    not_ready,        // the manager cannot initialise from now on
    ready,            // the manager can initialise again
    fail_unregister,  // the next unregister throws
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
            case Op::fail_unregister:
                kadenzo_sim_fail_next("unregister");
                break;
        }
        expect_calls(step.expected, where);
    }
}

// Totals are {init, register, unregister, timer_begin, timer_end, registered}.
// An object gives back only what it took: no unregister without a registration
// of its own, and no more timer releases than its requests.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SwitchSequence,
    ::testing::Values(
        Sequence{"DestroyNeverSwitchedOnManagerNotInitialised",
                 {{Op::destroy, kNoResult, {0, 0, 0, 0, 0, 0}}}},
        Sequence{"DestroyNeverSwitchedOnManagerReady",
                 {{Op::ready_manager, kNoResult, {1, 0, 0, 0, 0, 0}},
                  {Op::destroy, kNoResult, {1, 0, 0, 0, 0, 0}}}},
        Sequence{"OnThenDestroy",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}}, {Op::destroy, kNoResult, {1, 1, 1, 1, 1, 0}}}},
        Sequence{"OnTwiceThenOff",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}},
                  {Op::on, 1, {2, 2, 0, 2, 0, 1}},
                  {Op::off, 1, {2, 2, 1, 2, 2, 0}},
                  {Op::destroy, kNoResult, {2, 2, 1, 2, 2, 0}}}},
        Sequence{"OffWithoutOnManagerNotInitialised",
                 {{Op::off, 0, {0, 0, 0, 0, 0, 0}}, {Op::destroy, kNoResult, {0, 0, 0, 0, 0, 0}}}},
        Sequence{"OffWithoutOnManagerReady",
                 {{Op::ready_manager, kNoResult, {1, 0, 0, 0, 0, 0}},
                  {Op::off, 1, {1, 0, 0, 0, 0, 0}},
                  {Op::destroy, kNoResult, {1, 0, 0, 0, 0, 0}}}},
        Sequence{"OffTwiceThenOnThenDestroy",
                 {{Op::off, 0, {0, 0, 0, 0, 0, 0}},
                  {Op::off, 0, {0, 0, 0, 0, 0, 0}},
                  {Op::on, 1, {1, 1, 0, 1, 0, 1}},
                  {Op::destroy, kNoResult, {1, 1, 1, 1, 1, 0}}}},
        Sequence{"ManagerNotReadyOnThenOff",
                 {{Op::not_ready, kNoResult, {0, 0, 0, 0, 0, 0}},
                  {Op::on, 0, {1, 0, 0, 1, 0, 0}},
                  {Op::off, 0, {1, 0, 0, 1, 1, 0}},
                  {Op::destroy, kNoResult, {1, 0, 0, 1, 1, 0}}}},
        Sequence{"ManagerNotReadyOnThenDestroy",
                 {{Op::not_ready, kNoResult, {0, 0, 0, 0, 0, 0}},
                  {Op::on, 0, {1, 0, 0, 1, 0, 0}},
                  {Op::destroy, kNoResult, {1, 0, 0, 1, 1, 0}}}},
        Sequence{"ManagerReadyOnlyOnSecondSwitchOn",
                 {{Op::not_ready, kNoResult, {0, 0, 0, 0, 0, 0}},
                  {Op::on, 0, {1, 0, 0, 1, 0, 0}},
                  {Op::ready, kNoResult, {1, 0, 0, 1, 0, 0}},
                  {Op::on, 1, {2, 1, 0, 2, 0, 1}},
                  {Op::off, 1, {2, 1, 1, 2, 2, 0}}}},
        Sequence{"OnOffOnOff",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}},
                  {Op::off, 1, {1, 1, 1, 1, 1, 0}},
                  {Op::on, 1, {2, 2, 1, 2, 1, 1}},
                  {Op::off, 1, {2, 2, 2, 2, 2, 0}},
                  {Op::destroy, kNoResult, {2, 2, 2, 2, 2, 0}}}},
        Sequence{"OffTwiceAfterOn",
                 {{Op::on, 1, {1, 1, 0, 1, 0, 1}},
                  {Op::off, 1, {1, 1, 1, 1, 1, 0}},
                  {Op::off, 1, {1, 1, 1, 1, 1, 0}}}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

// --- What the game holds ----------------------------------------------------

// Every script sequence, run while "the game" holds a 1 ms timer request of its
// own, as many games do for their whole run. Requests are counted per period for
// the whole process, so a release beyond the object's own would cancel the
// game's. Checked by the host's counts: releases balance requests, none is
// refused, and the game's resolution is still in force at the end.
enum class Manager { ready, not_ready };

struct Balance {
    const char* name;
    std::vector<Op> ops;  // on, off, destroy, fail_unregister (the next off throws)
};

class GameTimerRequest : public HookFixture,
                         public ::testing::WithParamInterface<std::tuple<Balance, Manager>> {};

TEST_P(GameTimerRequest, StaysInForceAndEveryObjectBalances) {
    const Balance& balance = std::get<0>(GetParam());
    const bool ready = std::get<1>(GetParam()) == Manager::ready;
    if (ready) {
        HookmanagerD3D::instance().init();
    } else {
        kadenzo_sim_set_ready(0);
    }
    ASSERT_EQ(kadenzo_sim_time_begin_period(1), 0u);  // the game's own request
    const long long begin0 = kadenzo_sim_count("timer_begin");
    const long long end0 = kadenzo_sim_count("timer_end");

    std::unique_ptr<Kadenzo> k(new Kadenzo);
    bool fail_next_off = false;
    for (Op op : balance.ops) {
        switch (op) {
            case Op::on:
                EXPECT_EQ(k->set_hook_status(true), ready);
                break;
            case Op::off:
                if (fail_next_off && ready) {
                    EXPECT_THROW(k->set_hook_status(false), std::runtime_error);
                } else {
                    EXPECT_EQ(k->set_hook_status(false), ready);
                }
                fail_next_off = false;
                break;
            case Op::destroy:
                k.reset();
                break;
            case Op::fail_unregister:
                kadenzo_sim_fail_next("unregister");
                fail_next_off = true;
                break;
            default:
                FAIL() << "no such step here";
        }
        EXPECT_EQ(kadenzo_sim_count("timer_refused"), 0);
        EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), kOneMillisecondTick)
            << "the game's request is gone";
    }
    kadenzo_sim_fail_next(nullptr);
    ASSERT_EQ(k, nullptr) << "every sequence ends with the object gone";
    EXPECT_EQ(kadenzo_sim_count("timer_end") - end0, kadenzo_sim_count("timer_begin") - begin0);
    EXPECT_EQ(kadenzo_sim_registered(), 0);

    // The game's own release is still matched, and then nothing is held.
    EXPECT_EQ(kadenzo_sim_time_end_period(1), 0u);
    EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), kDefaultTick);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, GameTimerRequest,
    ::testing::Combine(
        ::testing::Values(
            Balance{"OnOffDrop", {Op::on, Op::off, Op::destroy}},
            Balance{"OffDrop", {Op::off, Op::destroy}}, Balance{"DropNeverOn", {Op::destroy}},
            Balance{"OnOnOffDrop", {Op::on, Op::on, Op::off, Op::destroy}},
            Balance{"OffOffOnDrop", {Op::off, Op::off, Op::on, Op::destroy}},
            Balance{"OnOffOnOffDrop", {Op::on, Op::off, Op::on, Op::off, Op::destroy}},
            Balance{"FailedOffThenOff",
                    {Op::on, Op::fail_unregister, Op::off, Op::off, Op::destroy}},
            Balance{"FailedOffThenDrop",
                    {Op::on, Op::on, Op::fail_unregister, Op::off, Op::destroy}}),
        ::testing::Values(Manager::ready, Manager::not_ready)),
    [](const ::testing::TestParamInfo<std::tuple<Balance, Manager>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Manager::ready ? "_ManagerReady" : "_ManagerNotReady");
    });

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
}

// --- Callbacks --------------------------------------------------------------

TEST_F(HookFixture, EachPresentRunsOneCallbackWhileOnAndNoneAfterwards) {
    Kadenzo k;
    EXPECT_EQ(present_once(), 0);
    EXPECT_EQ(k.get_last_frame_ns(), 0u);

    ASSERT_TRUE(k.set_hook_status(true));
    EXPECT_EQ(present_once(), 1);
    const std::uint64_t first = k.get_last_frame_ns();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(present_once(), 1);
    EXPECT_EQ(k.get_prev_frame_ns(), first);
    EXPECT_EQ(kadenzo_sim_count("callback"), 2);

    ASSERT_TRUE(k.set_hook_status(false));
    const std::uint64_t last = k.get_last_frame_ns();
    EXPECT_EQ(present_once(), 0);
    EXPECT_EQ(k.get_last_frame_ns(), last);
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
    EXPECT_EQ(a.get_last_frame_ns(), 0u) << "the replaced callback ran";
    EXPECT_NE(b.get_last_frame_ns(), 0u);

    EXPECT_TRUE(a.set_hook_status(false));
    EXPECT_EQ(kadenzo_sim_registered(), 0);
    EXPECT_EQ(present_once(), 0);
    EXPECT_TRUE(b.set_hook_status(false));
}

// A spare object, one that holds no registration because it was never switched
// on or was switched off before the live one came on, shares the hook name with
// the live one; dropping it or switching it off must leave the live one hooked.
enum class Spare { never_on, switched_off_earlier };
enum class SpareEnd { dropped, switched_off };

class SpareInstance : public HookFixture,
                      public ::testing::WithParamInterface<std::tuple<Spare, SpareEnd>> {};

TEST_P(SpareInstance, LeavesTheLiveOneHookedAndPacing) {
    const Spare history = std::get<0>(GetParam());
    const SpareEnd end = std::get<1>(GetParam());
    std::unique_ptr<Kadenzo> spare(new Kadenzo);
    if (history == Spare::switched_off_earlier) {
        ASSERT_TRUE(spare->set_hook_status(true));
        ASSERT_TRUE(spare->set_hook_status(false));
    }
    Kadenzo live;
    constexpr int kFps = 50;
    ASSERT_TRUE(live.set_target_fps(kFps));
    ASSERT_TRUE(live.set_hook_status(true));

    if (end == SpareEnd::dropped) {
        spare.reset();
    } else {
        EXPECT_TRUE(spare->set_hook_status(false));
    }
    EXPECT_EQ(kadenzo_sim_registered(), 1);

    // Still pacing, by this test's clock: the first frame is let go after the
    // first call begins and the second before the second call returns, so the
    // two calls span at least one interval.
    const auto first_called = std::chrono::steady_clock::now();
    ASSERT_EQ(present_once(), 1);
    ASSERT_EQ(present_once(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - first_called,
              std::chrono::nanoseconds(1000000000 / kFps));
    EXPECT_TRUE(live.set_hook_status(false));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpareInstance,
    ::testing::Combine(::testing::Values(Spare::never_on, Spare::switched_off_earlier),
                       ::testing::Values(SpareEnd::dropped, SpareEnd::switched_off)),
    [](const ::testing::TestParamInfo<std::tuple<Spare, SpareEnd>>& info) {
        return std::string(std::get<0>(info.param) == Spare::never_on ? "NeverOn"
                                                                      : "SwitchedOffEarlier") +
               (std::get<1>(info.param) == SpareEnd::dropped ? "_Dropped" : "_SwitchedOff");
    });

// Switching off, or dropping the object, while the presenting thread is held in a
// 2 fps frame: the script's call must not wait out the frame, although the hooks
// library's unregister waits for the callback in progress.
enum class Release { switch_off, destroy };

class ReleaseDuringHeldFrame : public HookFixture, public ::testing::WithParamInterface<Release> {};

TEST_P(ReleaseDuringHeldFrame, ReturnsWellWithinTheFrame) {
    using Clock = std::chrono::steady_clock;
    // Far below the 500 ms frame, far above a kernel delay, and generous for a
    // loaded machine.
    constexpr auto kPrompt = std::chrono::milliseconds(100);
    constexpr int kFps = 2;
    const auto interval = std::chrono::nanoseconds(1000000000 / kFps);
    const kadenzo_test::Watchdog watchdog(std::chrono::seconds(20), "ReleaseDuringHeldFrame");

    std::unique_ptr<Kadenzo> k(new Kadenzo);
    ASSERT_TRUE(k->set_target_fps(kFps));
    ASSERT_TRUE(k->set_hook_status(true));
    std::atomic<Clock::rep> first_called{0};
    std::atomic<bool> holding{false};
    std::thread game([&] {
        first_called = Clock::now().time_since_epoch().count();
        present_once();  // the first frame is not held
        holding = true;
        present_once();
    });
    while (!holding) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well into the frame
    const auto start = Clock::now();
    if (GetParam() == Release::switch_off) {
        EXPECT_TRUE(k->set_hook_status(false));
    } else {
        k.reset();
    }
    const auto took = Clock::now() - start;
    game.join();
    // The held frame is let go one interval after the first, which was let go
    // after its call began: not before first_called + interval. A call that
    // waited out the frame would return within kPrompt when it began later than
    // kPrompt before that.
    const auto natural_end = Clock::time_point(Clock::duration(first_called.load())) + interval;
    if (start > natural_end - kPrompt) {
        GTEST_SKIP() << "the switch-off began too close to the frame's end to tell, by this "
                        "test's clock: this thread was held back";
    }
    EXPECT_LT(took, kPrompt) << "took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
    EXPECT_EQ(kadenzo_sim_registered(), 0);

    if (GetParam() == Release::switch_off) {
        // The script's rate survives: switched on again, frames are held as before.
        ASSERT_TRUE(k->set_hook_status(true));
        const auto first_called_again = Clock::now();
        present_once();
        present_once();
        EXPECT_GE(Clock::now() - first_called_again, interval);
        EXPECT_TRUE(k->set_hook_status(false));
    }
}

INSTANTIATE_TEST_SUITE_P(During2FpsFrame, ReleaseDuringHeldFrame,
                         ::testing::Values(Release::switch_off, Release::destroy),
                         [](const ::testing::TestParamInfo<Release>& info) {
                             return info.param == Release::switch_off ? "SwitchOff" : "Destroy";
                         });

TEST_F(HookFixture, DestroyingWhileAnotherThreadPresentsStopsTheCallbacks) {
    std::unique_ptr<Kadenzo> k(new Kadenzo);
    ASSERT_TRUE(k->set_target_fps(200));
    ASSERT_TRUE(k->set_hook_status(true));

    kadenzo_test::Presenter game;
    ASSERT_TRUE(game.wait_for_callbacks(3));
    k.reset();  // waits for a callback in progress on the game thread
    const long long callbacks = kadenzo_sim_count("callback");
    ASSERT_TRUE(game.wait_for_presents(game.presents() + 3));
    game.stop();
    EXPECT_EQ(kadenzo_sim_count("callback"), callbacks);
    EXPECT_EQ(kadenzo_sim_registered(), 0);
}

}  // namespace
