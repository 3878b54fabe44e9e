// Frame pacing of kadenzo::Kadenzo::on_present and set_target_fps in the real
// build, driven directly on the test thread (no hook involved): what only the
// real steady clock, the host's kernel delay and a second thread can show.
// Exactly when a frame is let go, and what the pacer asks of the kernel, is
// tested on virtual time (tests/virtual).
//
// Timing assertions only use exact lower bounds (a release is never early) and
// bounds of a whole old interval or more on the other side, so that a loaded
// machine cannot make them fail. The release moment is only known to lie
// between the clock reads before and after the call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interval.h"
#include "kadenzo_sim.h"
#include "pacing/kadenzo.h"
#include "platform/platform.h"
#include "presenter.h"
#include "release_bound.h"

namespace {

using kadenzo::Kadenzo;
using kadenzo_test::interval_for;

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kSecond = 1000000000;

// The same clock the pacer promises to use: the steady clock in nanoseconds.
constexpr auto clock_ns = kadenzo_test::test_now_ns;

// Kernel delay calls made so far, by the host's count.
long long delays() {
    return kadenzo_sim_count("delay");
}

void present(Kadenzo& k) {
    k.on_present(nullptr, 0, 0);
}

// Holds a 1 ms timer resolution request, as switching the hook on does, so that
// each kernel delay lasts about 1 ms rather than a whole default tick. The host
// is fresh for every test (test_main.cpp).
class Pacing : public ::testing::Test {
  protected:
    void SetUp() override { kadenzo::platform::request_timer_resolution_1ms(); }
    void TearDown() override { kadenzo::platform::release_timer_resolution_1ms(); }
};

TEST_F(Pacing, StartsWithPacingOffAndNoReleases) {
    Kadenzo k;
    EXPECT_EQ(k.get_frame_interval_ns(), 0u);
    EXPECT_EQ(k.get_last_frame_ns(), 0u);
    EXPECT_EQ(k.get_prev_frame_ns(), 0u);
}

TEST_F(Pacing, FirstCallAfterConstructionNeverWaitsAndSecondWaitsForIt) {
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(1));
    const long long d0 = delays();
    const std::uint64_t before = clock_ns();
    present(k);
    const std::uint64_t after = clock_ns();

    // Waiting at all would have taken the whole second.
    EXPECT_LT(after - before, kSecond);
    EXPECT_EQ(delays(), d0);
    EXPECT_EQ(k.get_prev_frame_ns(), 0u);
    EXPECT_GE(k.get_last_frame_ns(), before);
    EXPECT_LE(k.get_last_frame_ns(), after);

    const std::uint64_t first = k.get_last_frame_ns();
    ASSERT_TRUE(k.set_target_fps(100));
    present(k);
    EXPECT_EQ(k.get_prev_frame_ns(), first);
    // The first frame was let go no earlier than `before`.
    EXPECT_GE(clock_ns(), before + interval_for(100));
}

TEST_F(Pacing, CallsWithIntervalZeroNeverWaitButMoveTheTimestamps) {
    Kadenzo k;
    // Long enough that a first paced frame measured from construction, rather
    // than from the call just before it, would not wait at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    const long long d0 = delays();
    std::uint64_t last = 0;
    std::uint64_t last_before = 0;
    for (int i = 0; i < 5; ++i) {
        last_before = clock_ns();
        present(k);
        const std::uint64_t after = clock_ns();
        EXPECT_EQ(k.get_prev_frame_ns(), last) << "call " << i;
        EXPECT_GE(k.get_last_frame_ns(), last_before) << "call " << i;
        EXPECT_LE(k.get_last_frame_ns(), after) << "call " << i;
        last = k.get_last_frame_ns();
    }
    EXPECT_EQ(delays(), d0);

    ASSERT_TRUE(k.set_target_fps(50));
    present(k);
    EXPECT_EQ(k.get_prev_frame_ns(), last);
    EXPECT_GE(clock_ns(), last_before + interval_for(50));
}

TEST_F(Pacing, SetTargetFpsLeavesTheTimestampsAlone) {
    Kadenzo k;
    present(k);
    present(k);
    const std::uint64_t last = k.get_last_frame_ns();
    const std::uint64_t prev = k.get_prev_frame_ns();
    for (int fps : {60, 0, -1, 1}) {
        k.set_target_fps(fps);
        EXPECT_EQ(k.get_last_frame_ns(), last) << fps;
        EXPECT_EQ(k.get_prev_frame_ns(), prev) << fps;
    }
}

struct FpsCase {
    int fps;
    bool result;
    std::uint64_t interval_ns;
};

constexpr std::uint64_t kInterval60 = 16666666;

class SetTargetFps : public Pacing, public ::testing::WithParamInterface<FpsCase> {};

TEST_P(SetTargetFps, GivesResultAndInterval) {
    const FpsCase& c = GetParam();
    Kadenzo k;
    // A rate already set shows whether a rejected rate left it alone.
    ASSERT_TRUE(k.set_target_fps(60));
    ASSERT_EQ(k.get_frame_interval_ns(), kInterval60);
    EXPECT_EQ(k.set_target_fps(c.fps), c.result);
    EXPECT_EQ(k.get_frame_interval_ns(), c.interval_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SetTargetFps,
    ::testing::Values(FpsCase{-1, false, kInterval60}, FpsCase{-5, false, kInterval60},
                      FpsCase{INT_MIN, false, kInterval60}, FpsCase{0, true, 0},
                      FpsCase{1, true, 1000000000}, FpsCase{30, true, 33333333},
                      FpsCase{60, true, kInterval60}, FpsCase{144, true, 6944444},
                      FpsCase{1000, true, 1000000}, FpsCase{1000000000, true, 1},
                      FpsCase{1000000001, true, 0}, FpsCase{INT_MAX, true, 0}),
    [](const ::testing::TestParamInfo<FpsCase>& info) {
        const int fps = info.param.fps;
        return fps < 0 ? "minus" + std::to_string(-static_cast<long long>(fps))
                       : std::to_string(fps);
    });

struct SpacingCase {
    int fps;
    int work_ms;  // the frame's own work between two presents
};

class ReleaseSpacing : public Pacing, public ::testing::WithParamInterface<SpacingCase> {};

TEST_P(ReleaseSpacing, EachReleaseComesAtLeastOneIntervalAfterThePrevious) {
    const SpacingCase& c = GetParam();
    const std::uint64_t interval = interval_for(c.fps);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(c.fps));

    std::uint64_t last = 0;
    std::uint64_t first_before = 0;
    std::uint64_t previous_before = 0;
    for (int i = 0; i < 6; ++i) {
        if (c.work_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.work_ms));
        }
        const std::uint64_t before = clock_ns();
        present(k);
        const std::uint64_t after = clock_ns();
        // The recorded release is a real moment inside this call.
        EXPECT_GE(k.get_last_frame_ns(), before) << "frame " << i;
        EXPECT_LE(k.get_last_frame_ns(), after) << "frame " << i;
        EXPECT_EQ(k.get_prev_frame_ns(), last) << "frame " << i;
        if (i == 0) {
            first_before = before;
        } else {
            // Frame i-1 was let go at or after previous_before, and frame i at or
            // before `after`, so a release one interval after the previous one
            // shows as after - previous_before >= interval. The previous `after`
            // proves nothing: the thread may have been held up between that
            // release and the clock read. The bound is loose by the whole previous
            // wait; from the first frame, which does not wait, i intervals must
            // have passed, which is tight to within the frames' lateness.
            EXPECT_GE(after - previous_before, interval) << "frame " << i;
            EXPECT_GE(after - first_before, static_cast<std::uint64_t>(i) * interval)
                << "frame " << i;
        }
        previous_before = before;
        last = k.get_last_frame_ns();
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ReleaseSpacing,
                         ::testing::Values(SpacingCase{200, 0}, SpacingCase{100, 0},
                                           SpacingCase{50, 0}, SpacingCase{100, 3},
                                           SpacingCase{50, 12}),
                         [](const ::testing::TestParamInfo<SpacingCase>& info) {
                             return std::to_string(info.param.fps) + "fps_work" +
                                    std::to_string(info.param.work_ms) + "ms";
                         });

// The real build's coarse wait goes through the host's kernel delay. Which delays
// are made, and when, is tested on virtual time.
TEST_F(Pacing, LongWaitMakesKernelDelaysThroughTheHost) {
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(20));
    const std::uint64_t before = clock_ns();
    present(k);
    const long long d0 = delays();
    present(k);
    EXPECT_GT(delays() - d0, 0);
    EXPECT_GE(clock_ns(), before + interval_for(20));
}

// A target change from another thread while on_present is waiting, judged by
// the test's own clock reads around the two calls and the host's delay count.
//
// In the coarse phase the change is made 30 ms into a wait of 100 ms or more. The
// fine phase lasts at most 2 ms, too short to tell a prompt release from a
// descheduled thread on a loaded machine; so there the wait starts as a 2 ms spin,
// is stretched by a longer rate 0.5 ms in, and the rate under test is set well
// into the stretched wait.
enum class Phase { coarse, fine };

struct ChangeCase {
    const char* name;
    Phase phase;
    int from_fps;
    int stretch_fps;  // fine phase only: the longer rate that stretches the spin; 0 for none
    int to_fps;       // the rate under test
};

constexpr std::uint64_t kCoarseChangeAtNs = 30 * kMs;
constexpr std::uint64_t kStretchAtNs = kMs / 2;
constexpr std::uint64_t kStretchedChangeAtNs = 100 * kMs;
// How long a thread may be kept off the processor on a loaded machine.
constexpr std::uint64_t kDescheduledNs = 50 * kMs;

// One run, by the test's clock: reads right before the first call and right
// after each call returned, and around the rate changes (0: not made).
struct ChangeRun {
    std::uint64_t first_entry = 0;
    std::uint64_t first_return = 0;
    std::uint64_t second_return = 0;
    std::uint64_t stretched_at = 0;  // just after the stretching rate was stored
    std::uint64_t storing_at = 0;    // just before the rate under test was stored
    std::uint64_t stored_at = 0;     // and just after
    long long delays_before_store = 0;
    long long delays_at_end = 0;

    // The first frame was let go after first_entry and the second before
    // second_return, so the second was held no longer than this after the first:
    // a figure below an interval proves it let go early. The first call does not
    // wait, so the bound is tight to within the time the test's thread takes.
    std::uint64_t held_at_most() const { return second_return - first_entry; }
};

void sleep_then_spin_until(std::uint64_t at) {
    const std::uint64_t now = clock_ns();
    if (at > now + 3 * kMs) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(at - now - 3 * kMs));
    }
    while (clock_ns() < at) {
    }
}

// Lets a first frame go, then holds a second one while another thread changes the
// rate as the case says.
ChangeRun run_change(const ChangeCase& c) {
    const std::uint64_t from_interval = interval_for(c.from_fps);
    Kadenzo k;
    k.set_target_fps(c.from_fps);

    std::atomic<bool> changer_started{false};
    std::atomic<std::uint64_t> first_entry{0};
    std::atomic<std::uint64_t> first_return{0};
    std::atomic<std::uint64_t> stretched_at{0};
    std::atomic<std::uint64_t> storing_at{0};
    std::atomic<std::uint64_t> stored_at{0};
    std::atomic<long long> delays_before_store{0};

    std::thread changer([&] {
        changer_started = true;
        // Spinning, so that it runs at once when the first frame is let go.
        const std::uint64_t give_up = clock_ns() + 10 * kSecond;
        std::uint64_t first = 0;
        while ((first = first_return.load()) == 0) {
            if (clock_ns() > give_up) {
                return;
            }
        }
        if (c.phase == Phase::coarse) {
            sleep_then_spin_until(first + kCoarseChangeAtNs);
        } else {
            sleep_then_spin_until(first + kStretchAtNs);
            if (clock_ns() >= first_entry.load() + from_interval) {
                return;  // the frame may be gone already: a lost attempt, cut short
            }
            if (c.stretch_fps != 0) {
                k.set_target_fps(c.stretch_fps);
                stretched_at = clock_ns();
                sleep_then_spin_until(first + kStretchedChangeAtNs);
            }
        }
        delays_before_store = delays();
        storing_at = clock_ns();
        k.set_target_fps(c.to_fps);
        stored_at = clock_ns();
    });
    // The thread runs before the first frame, so that its start-up (slow under
    // Wine) does not eat into the fine phase's 2 ms.
    while (!changer_started) {
        std::this_thread::yield();
    }
    ChangeRun run;
    run.first_entry = clock_ns();
    first_entry = run.first_entry;
    present(k);
    run.first_return = clock_ns();
    first_return = run.first_return;
    present(k);
    run.second_return = clock_ns();
    changer.join();

    run.stretched_at = stretched_at;
    run.storing_at = storing_at;
    run.stored_at = stored_at;
    run.delays_before_store = delays_before_store;
    run.delays_at_end = delays();
    return run;
}

class TargetChangeDuringWait : public Pacing, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(TargetChangeDuringWait, AppliesToTheWaitInProgress) {
    const ChangeCase& c = GetParam();
    const std::uint64_t from_interval = interval_for(c.from_fps);
    const std::uint64_t old_interval =
        c.stretch_fps != 0 ? interval_for(c.stretch_fps) : from_interval;
    const std::uint64_t to_interval = interval_for(c.to_fps);
    const bool shorter = to_interval < old_interval;

    // A changing thread that the machine held back can miss the wait; that run
    // tells nothing and is repeated. Misses cost a few milliseconds in the fine
    // phase. Each run ends within a second; a wait that never ends fails.
    const int attempts = c.phase == Phase::fine ? 30 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const kadenzo_test::Watchdog watchdog(std::chrono::seconds(10), "a target change run");
        const ChangeRun run = run_change(c);
        // Under the rate in force the frame is not let go before first_entry +
        // its interval, so a change stored before then applies to it. A shorter
        // rate lets it go at the wait's next test, which a thread descheduled
        // after the change may make late: that run needs room for it.
        const std::uint64_t earliest_old_release = run.first_entry + old_interval;
        const bool stretched =
            c.stretch_fps == 0 ||
            (run.stretched_at != 0 && run.stretched_at < run.first_entry + from_interval);
        const bool in_time = stretched && run.stored_at != 0 &&
                             run.stored_at + (shorter ? kDescheduledNs : 0) < earliest_old_release;
        if (!in_time) {
            continue;
        }
        EXPECT_GE(run.held_at_most(), to_interval) << "let go early for the new rate";
        EXPECT_GT(run.second_return, run.storing_at)
            << "let go before the change was made, while the old rate still held it";
        if (shorter) {
            EXPECT_LT(run.held_at_most(), old_interval) << "held for the old rate";
        }
        if (c.to_fps == 0 && c.phase == Phase::coarse) {
            // Let go at the next test: at most the delay under way when the rate
            // changed and one started on the strength of the old rate.
            EXPECT_LE(run.delays_at_end - run.delays_before_store, 2);
        }
        return;
    }
    GTEST_SKIP() << "in " << attempts << " runs the changing thread never changed the rate in "
                 << "time, by its own clock: the machine held it back";
}

INSTANTIATE_TEST_SUITE_P(Changes, TargetChangeDuringWait,
                         ::testing::Values(ChangeCase{"CoarseShorter", Phase::coarse, 4, 0, 50},
                                           ChangeCase{"CoarseToZero", Phase::coarse, 4, 0, 0},
                                           ChangeCase{"CoarseLonger", Phase::coarse, 10, 0, 4},
                                           ChangeCase{"FineLonger", Phase::fine, 500, 0, 5},
                                           ChangeCase{"FineShorter", Phase::fine, 500, 2, 8},
                                           ChangeCase{"FineToZero", Phase::fine, 500, 2, 0}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             return info.param.name;
                         });

}  // namespace
