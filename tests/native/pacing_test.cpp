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
#include "release_bound.h"

namespace {

using kadenzo::Kadenzo;
using kadenzo_test::interval_for;

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kSecond = 1000000000;

// The same clock the pacer promises to use: the steady clock in nanoseconds.
constexpr auto clock_ns = kadenzo_test::test_now_ns;

// Kernel delay calls made so far, or -1 where they cannot be counted (on Windows
// they are the real NtDelayExecution).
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
    if (d0 >= 0) {
        EXPECT_EQ(delays(), d0);
    }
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
    if (d0 >= 0) {
        EXPECT_EQ(delays(), d0);
    }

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
    if (delays() < 0) {
        GTEST_SKIP() << "kernel delay calls cannot be counted on this platform";
    }
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(20));
    const std::uint64_t before = clock_ns();
    present(k);
    const long long d0 = delays();
    present(k);
    EXPECT_GT(delays() - d0, 0);
    EXPECT_GE(clock_ns(), before + interval_for(20));
}

// A target change from another thread while on_present is waiting.
//
// In the coarse phase the change is made once the wait has made its first kernel
// delay. The fine phase lasts at most 2 ms, too short to tell a prompt release from
// a descheduled thread on a loaded machine; so there the wait starts as a 2 ms
// spin, is stretched by a longer rate 0.5 ms in, and the rate under test is set well
// into the stretched spin.
enum class Phase { coarse, fine };

struct ChangeCase {
    const char* name;
    Phase phase;
    int from_fps;
    int stretch_fps;  // fine phase only: the longer rate that stretches the spin; 0 for none
    int to_fps;       // the rate under test
};

constexpr std::uint64_t kStretchedChangeAtNs = 100 * kMs;
// How long a thread may be kept off the processor on a loaded machine.
constexpr std::uint64_t kDescheduledNs = 50 * kMs;

struct ChangeRun {
    std::uint64_t prev_release = 0;
    std::uint64_t release = 0;
    // Clock reads just after the stretching rate was stored, and just before and
    // after the rate under test was.
    std::uint64_t stretched_at = 0;
    std::uint64_t storing_at = 0;
    std::uint64_t stored_at = 0;
    long long delays_before_store = -1;
    long long delays_at_end = -1;

    // Whether a change made by `at` came before the frame was let go. The wait
    // reads the interval after its last clock read, so such a change was seen.
    bool before_release(std::uint64_t at) const { return at != 0 && at < release; }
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

    std::atomic<std::uint64_t> first_release{0};
    std::atomic<long long> baseline{-1};
    std::atomic<std::uint64_t> stretched_at{0};
    std::atomic<std::uint64_t> storing_at{0};
    std::atomic<std::uint64_t> stored_at{0};
    std::atomic<long long> delays_before_store{-1};

    // Started before the first frame, and spinning until it is let go, so that the
    // thread's start-up does not eat into the fine phase's 2 ms.
    std::thread changer([&] {
        std::uint64_t prev = 0;
        while ((prev = first_release.load()) == 0) {
        }
        if (c.phase == Phase::coarse) {
            const std::uint64_t give_up = prev + 2 * from_interval;
            if (baseline >= 0) {
                while (delays() <= baseline && clock_ns() < give_up) {
                    std::this_thread::yield();
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        } else {
            sleep_then_spin_until(prev + kMs / 2);
            if (clock_ns() >= prev + from_interval) {
                return;  // too late for this frame: a lost attempt, cut short
            }
            if (c.stretch_fps != 0) {
                k.set_target_fps(c.stretch_fps);
                stretched_at = clock_ns();
                sleep_then_spin_until(prev + kStretchedChangeAtNs);
            }
        }
        delays_before_store = delays();
        storing_at = clock_ns();
        k.set_target_fps(c.to_fps);
        stored_at = clock_ns();
    });
    present(k);
    ChangeRun run;
    run.prev_release = k.get_last_frame_ns();
    baseline = delays();
    first_release = run.prev_release;
    present(k);
    changer.join();

    run.release = k.get_last_frame_ns();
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
    const std::uint64_t stretch_interval = interval_for(c.stretch_fps);
    const std::uint64_t old_interval =
        c.stretch_fps != 0 ? stretch_interval : interval_for(c.from_fps);
    const std::uint64_t to_interval = interval_for(c.to_fps);

    // A badly delayed changer thread can miss the wait altogether; that run tells
    // nothing and is repeated. Misses cost a few milliseconds in the fine phase.
    const int attempts = c.phase == Phase::fine ? 30 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const ChangeRun run = run_change(c);
        const std::uint64_t held = run.release - run.prev_release;
        // The recorded release is the wait's last clock read, and its last read of
        // the interval follows it, later by as long as the thread was descheduled
        // in between. So a change that ended before the release was seen for sure;
        // one that began up to kDescheduledNs after it may have been.
        const bool may_have_seen = run.storing_at != 0 &&
                                   run.storing_at < run.release + kDescheduledNs &&
                                   run.stored_at + kDescheduledNs < run.prev_release + old_interval;
        const bool change_seen =
            to_interval < old_interval ? may_have_seen : run.before_release(run.stored_at);
        if (change_seen) {
            EXPECT_GE(held, to_interval);
            if (to_interval < old_interval) {
                EXPECT_LT(held, old_interval);
            }
            if (c.to_fps == 0 && c.phase == Phase::coarse && run.delays_before_store >= 0) {
                // Let go at the next test: at most the delay under way when the rate
                // changed and one started on the strength of the old rate.
                EXPECT_LE(run.delays_at_end - run.delays_before_store, 2);
            }
            return;
        }
        if (run.before_release(run.stretched_at) && !may_have_seen) {
            // Only the stretch came in time; the spin must still have honoured it.
            EXPECT_GE(held, stretch_interval);
            return;
        }
    }
    GTEST_SKIP() << "the changing thread never ran inside the wait; machine too loaded";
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
