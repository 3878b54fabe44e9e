// Frame pacing of kadenzo::Kadenzo::on_present on virtual time (kadenzo_core_virtual):
// the clock moves only when the pacer delays or pauses, so each check below is
// exact. The test's own clock is that virtual clock: a frame's release is the
// clock read after on_present returned, its entry the read before the call. The
// kernel delays are the platform's record of each call the pacer made.
//
// Expected figures come from the delay models (virtual_time.h), worked out here:
//   tick       a delay wakes at the first tick boundary at or after now + request
//   nanosleep  a delay wakes at now + request
// each `lateness` later.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "platform/virtual_time.h"

namespace {

using kadenzo::Kadenzo;
using kadenzo_test::interval_for;
namespace vt = kadenzo::virtual_time;
using Model = vt::DelayModel;

constexpr std::uint64_t kUs = 1000;
constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kSecond = 1000000000;
// Kernel delays are made only while more than this remains of the interval.
constexpr std::uint64_t kSpinThresholdNs = 2 * kMs;
// 1 us, relative, in the kernel's 100-ns units.
constexpr std::int64_t kOneMicrosecond = -10;
constexpr std::uint64_t kTick1ms = 1 * kMs;
// Windows' tick with no timer request held.
constexpr std::uint64_t kDefaultTick = 15625000;
// Every tick boundary, at 1 ms and at the default tick.
constexpr std::uint64_t kStart = vt::kStartNs;
static_assert(kStart % kTick1ms == 0 && kStart % kDefaultTick == 0, "start on a tick");

// The first multiple of `tick` at or after `ns`.
std::uint64_t tick_at_or_after(std::uint64_t ns, std::uint64_t tick) {
    return (ns + tick - 1) / tick * tick;
}

// One call of on_present as the test saw it.
struct Frame {
    std::uint64_t entry_ns = 0;
    std::uint64_t release_ns = 0;
    std::vector<vt::Delay> delays;
    std::uint64_t pauses = 0;
};

Frame present(Kadenzo& k) {
    Frame f;
    const std::size_t delays_before = vt::delays().size();
    const std::uint64_t pauses_before = vt::pauses();
    f.entry_ns = vt::now_ns();
    k.on_present(nullptr, 0, 0);
    f.release_ns = vt::now_ns();
    f.delays.assign(vt::delays().begin() + static_cast<std::ptrdiff_t>(delays_before),
                    vt::delays().end());
    f.pauses = vt::pauses() - pauses_before;
    return f;
}

// Every kernel delay of the frame began with strictly more than the spin
// threshold left before `deadline`.
void expect_delays_only_above_threshold(const Frame& f, std::uint64_t deadline) {
    for (std::size_t i = 0; i < f.delays.size(); ++i) {
        EXPECT_LT(f.delays[i].start_ns, deadline) << "delay " << i;
        EXPECT_GT(deadline - f.delays[i].start_ns, kSpinThresholdNs) << "delay " << i;
    }
}

// The host (fresh for every test, test_main.cpp) with a 1 ms timer request
// held, as a switched-on cap holds one, and virtual time at kStart with the tick
// model.
class VirtualPacing : public ::testing::Test {
  protected:
    void SetUp() override {
        vt::reset();
        kadenzo::platform::request_timer_resolution_1ms();
    }
    void TearDown() override { vt::reset(); }
};

// --- The virtual platform itself: the tests below rely on it -----------------

struct ModelCase {
    const char* name;
    Model model;
    bool hold_1ms_request;
    std::uint64_t lateness_ns;
    std::uint64_t start_ns;
    std::int64_t request_100ns;
    std::uint64_t wakes_at_ns;
};

class VirtualDelay : public VirtualPacing, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(VirtualDelay, WakesWhereTheModelSays) {
    const ModelCase& c = GetParam();
    if (!c.hold_1ms_request) {
        kadenzo::platform::release_timer_resolution_1ms();
    }
    vt::set_delay_model(c.model, c.lateness_ns);
    vt::set_now_ns(c.start_ns);
    kadenzo::platform::delay(c.request_100ns);
    EXPECT_EQ(vt::now_ns(), c.wakes_at_ns);
    ASSERT_EQ(vt::delays().size(), 1u);
    EXPECT_EQ(vt::delays()[0].request_100ns, c.request_100ns);
    EXPECT_EQ(vt::delays()[0].start_ns, c.start_ns);
    EXPECT_EQ(vt::delays()[0].end_ns, c.wakes_at_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Models, VirtualDelay,
    ::testing::Values(ModelCase{"TickMidTick", Model::tick, true, 0, kStart + 300 * kUs, -10,
                                kStart + kMs},
                      ModelCase{"TickDueOnABoundary", Model::tick, true, 0, kStart + kMs - kUs, -10,
                                kStart + kMs},
                      ModelCase{"TickJustPastABoundary", Model::tick, true, 0,
                                kStart + kMs - kUs + 1, -10, kStart + 2 * kMs},
                      ModelCase{"TickLate", Model::tick, true, 70 * kUs, kStart + 300 * kUs, -10,
                                kStart + kMs + 70 * kUs},
                      ModelCase{"TickLongRequest", Model::tick, true, 0, kStart + 300 * kUs, -25000,
                                kStart + 3 * kMs},
                      ModelCase{"TickWithoutRequest", Model::tick, false, 0, kStart + 300 * kUs,
                                -10, kStart + kDefaultTick},
                      ModelCase{"Nanosleep", Model::nanosleep, true, 0, kStart + 300 * kUs, -10,
                                kStart + 301 * kUs},
                      ModelCase{"NanosleepLate", Model::nanosleep, true, 60 * kUs,
                                kStart + 300 * kUs, -7777, kStart + 300 * kUs + 777700 + 60 * kUs}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualPacing, PauseMovesTheClockOneStepAndReadingItNothing) {
    vt::set_pause_step_ns(7);
    kadenzo::platform::pause_hint();
    kadenzo::platform::pause_hint();
    EXPECT_EQ(kadenzo::platform::now_ns(), kStart + 14);
    EXPECT_EQ(kadenzo::platform::now_ns(), kStart + 14);
    EXPECT_EQ(vt::pauses(), 2u);
}

// An action due inside a delay runs with the clock stopped at its instant; the
// delay still ends where it was due, even when the action changes the tick.
TEST_F(VirtualPacing, ActionRunsAtItsInstantInsideADelay) {
    std::vector<std::uint64_t> ran_at;
    vt::schedule_at(kStart + 600 * kUs, [&] {
        ran_at.push_back(vt::now_ns());
        kadenzo::platform::release_timer_resolution_1ms();
    });
    vt::schedule_at(kStart + 400 * kUs, [&] { ran_at.push_back(vt::now_ns()); });
    vt::schedule_at(kStart + 2 * kMs, [&] { ran_at.push_back(vt::now_ns()); });
    vt::set_now_ns(kStart + 300 * kUs);
    kadenzo::platform::delay(kOneMicrosecond);
    EXPECT_EQ(vt::now_ns(), kStart + kMs);
    EXPECT_EQ(ran_at, (std::vector<std::uint64_t>{kStart + 400 * kUs, kStart + 600 * kUs}));
    EXPECT_EQ(vt::pending_actions(), 1u);

    // The action that is left is due at a pause's end: it runs there.
    vt::set_pause_step_ns(kMs);
    kadenzo::platform::pause_hint();
    EXPECT_EQ(ran_at.back(), kStart + 2 * kMs);
    EXPECT_EQ(vt::pending_actions(), 0u);
}

// --- Pacing ---------------------------------------------------------------------

struct ReleaseCase {
    const char* name;
    int fps;
    Model model;
    std::uint64_t lateness_ns;
    std::uint64_t pause_step_ns;
    std::uint64_t work_ns;  // between a release and the next present
};

class ReleaseTiming : public VirtualPacing, public ::testing::WithParamInterface<ReleaseCase> {};

// Each frame is let go one interval after the previous release, within one pause
// step and never before, however much of the interval the frame's own work used.
TEST_P(ReleaseTiming, ComesOneIntervalAfterThePreviousRelease) {
    const ReleaseCase& c = GetParam();
    const std::uint64_t interval = interval_for(c.fps);
    vt::set_delay_model(c.model, c.lateness_ns);
    vt::set_pause_step_ns(c.pause_step_ns);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(c.fps));
    std::uint64_t previous = present(k).release_ns;
    for (int i = 1; i <= 6; ++i) {
        vt::advance_ns(c.work_ns);
        const Frame f = present(k);
        EXPECT_GE(f.release_ns, previous + interval) << "frame " << i;
        EXPECT_LT(f.release_ns, previous + interval + c.pause_step_ns) << "frame " << i;
        expect_delays_only_above_threshold(f, previous + interval);
        previous = f.release_ns;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ReleaseTiming,
    ::testing::Values(
        ReleaseCase{"Tick60fps", 60, Model::tick, 0, 40, 0},
        ReleaseCase{"Tick60fpsWork3ms", 60, Model::tick, 0, 40, 3 * kMs},
        ReleaseCase{"Tick60fpsLateWakeups", 60, Model::tick, 150 * kUs, 40, 700 * kUs},
        ReleaseCase{"Tick144fpsWork1500us", 144, Model::tick, 0, 40, 1500 * kUs},
        ReleaseCase{"Tick30fpsWork12ms", 30, Model::tick, 90 * kUs, 40, 12 * kMs},
        // Spins start on a 1 ms tick and the deadline's last digits are ...666, so
        // 5 ns steps land one nanosecond before it.
        ReleaseCase{"Tick60fpsStepsLandJustBeforeTheDeadline", 60, Model::tick, 0, 5, 0},
        ReleaseCase{"Tick60fpsLongPauses", 60, Model::tick, 0, 3 * kUs, 0},
        ReleaseCase{"Nanosleep60fps", 60, Model::nanosleep, 75 * kUs, 40, 0},
        ReleaseCase{"Nanosleep60fpsWork5ms", 60, Model::nanosleep, 60 * kUs, 40, 5 * kMs},
        ReleaseCase{"Nanosleep144fpsWine", 144, Model::nanosleep, 500, 40, 0},
        ReleaseCase{"Tick1000fpsSpinsOnly", 1000, Model::tick, 0, 40, 0},
        ReleaseCase{"Tick499fps", 499, Model::tick, 0, 40, 0}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

struct ThresholdCase {
    const char* name;
    Model model;
    std::uint64_t remaining_ns;  // of the 20 ms interval, on entry
    std::size_t delays;
};

class SpinThreshold : public VirtualPacing, public ::testing::WithParamInterface<ThresholdCase> {};

// A kernel delay can overshoot by a whole tick, so none is made unless strictly
// more than 2 ms remain.
TEST_P(SpinThreshold, DelaysOnlyWhileMoreThanTwoMillisecondsRemain) {
    const ThresholdCase& c = GetParam();
    const std::uint64_t interval = interval_for(50);
    vt::set_delay_model(c.model);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(50));
    const std::uint64_t first = present(k).release_ns;
    vt::set_now_ns(first + interval - c.remaining_ns);
    const Frame f = present(k);
    EXPECT_EQ(f.delays.size(), c.delays);
    expect_delays_only_above_threshold(f, first + interval);
    EXPECT_GE(f.release_ns, first + interval);
    EXPECT_LT(f.release_ns, first + interval + vt::kDefaultPauseStepNs);
}

// The first frame is let go on a 1 ms tick, and the tick model's 1 us delay wakes
// at the first tick after entry + 1 us: with 3,000,001 ns left on entry, the
// delay wakes with exactly 2 ms left, which must be spun.
INSTANTIATE_TEST_SUITE_P(
    Remaining, SpinThreshold,
    ::testing::Values(ThresholdCase{"TickExactlyTwoMs", Model::tick, 2000000, 0},
                      ThresholdCase{"TickOneNanosecondLess", Model::tick, 1999999, 0},
                      ThresholdCase{"TickOneNanosecondMore", Model::tick, 2000001, 1},
                      ThresholdCase{"TickWakesWithExactlyTwoMsLeft", Model::tick, 3000001, 1},
                      ThresholdCase{"TickWakesWithThreeMsLeft", Model::tick, 3001001, 2},
                      ThresholdCase{"NanosleepExactlyTwoMs", Model::nanosleep, 2000000, 0},
                      ThresholdCase{"NanosleepOneNanosecondMore", Model::nanosleep, 2000001, 1}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) {
        return std::string(info.param.name);
    });

// An interval of exactly 2 ms entered at once leaves exactly 2 ms: spun.
TEST_F(VirtualPacing, TwoMillisecondIntervalIsSpunWithoutDelay) {
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(500));
    std::uint64_t previous = present(k).release_ns;
    for (int i = 1; i <= 3; ++i) {
        const Frame f = present(k);
        EXPECT_TRUE(f.delays.empty()) << "frame " << i;
        EXPECT_EQ(f.release_ns, previous + 2 * kMs) << "frame " << i;
        previous = f.release_ns;
    }
}

struct TickCase {
    const char* name;
    int fps;
    bool hold_1ms_request;
    std::uint64_t lateness_ns;
    std::uint64_t entry_phase_ns;  // where in a tick each frame is presented
};

class TickModelDelays : public VirtualPacing, public ::testing::WithParamInterface<TickCase> {};

// As on Windows: every delay asks for 1 us, and the first wakes at the first tick
// after entry + 1 us, each later one a whole tick after the one before (lateness
// is below a tick). The delays stop at the first wake with no more than 2 ms left:
// at or after deadline - 2 ms.
std::size_t tick_model_delays(std::uint64_t entry, std::uint64_t deadline, std::uint64_t tick,
                              std::uint64_t lateness, std::uint64_t* last_wake) {
    *last_wake = entry;
    if (entry >= deadline || deadline - entry <= kSpinThresholdNs) {
        return 0;
    }
    const std::uint64_t stop = deadline - kSpinThresholdNs;
    const std::uint64_t first = tick_at_or_after(entry + kUs, tick) / tick;
    const std::uint64_t last = std::max(first, tick_at_or_after(stop - lateness, tick) / tick);
    *last_wake = last * tick + lateness;
    return static_cast<std::size_t>(last - first + 1);
}

TEST_P(TickModelDelays, OneMicrosecondRequestsAsManyAsTheTicksToTheSpin) {
    const TickCase& c = GetParam();
    const std::uint64_t interval = interval_for(c.fps);
    const std::uint64_t tick = c.hold_1ms_request ? kTick1ms : kDefaultTick;
    if (!c.hold_1ms_request) {
        kadenzo::platform::release_timer_resolution_1ms();
    }
    vt::set_delay_model(Model::tick, c.lateness_ns);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(c.fps));
    std::uint64_t previous = present(k).release_ns;
    std::vector<std::size_t> counts;
    for (int i = 1; i <= 8; ++i) {
        const std::uint64_t now = vt::now_ns();
        std::uint64_t entry = now - now % tick + c.entry_phase_ns;
        if (entry < now) {
            entry += tick;
        }
        vt::set_now_ns(entry);
        const Frame f = present(k);
        const std::uint64_t deadline = previous + interval;
        std::uint64_t last_wake = 0;
        const std::size_t expected =
            tick_model_delays(entry, deadline, tick, c.lateness_ns, &last_wake);
        EXPECT_EQ(f.delays.size(), expected) << "frame " << i;
        for (const vt::Delay& d : f.delays) {
            EXPECT_EQ(d.request_100ns, kOneMicrosecond) << "frame " << i;
        }
        const std::uint64_t release = std::max(deadline, last_wake);
        EXPECT_GE(f.release_ns, release) << "frame " << i;
        EXPECT_LT(f.release_ns, release + vt::kDefaultPauseStepNs) << "frame " << i;
        if (expected > 0 && last_wake >= deadline) {
            // The clock read after the last delay finds the interval passed: the
            // frame goes right there, with no pause.
            EXPECT_EQ(f.release_ns, last_wake) << "frame " << i;
            EXPECT_EQ(f.pauses, 0u) << "frame " << i;
        }
        counts.push_back(f.delays.size());
        previous = f.release_ns;
    }
    std::string figures;
    for (std::size_t n : counts) {
        figures += (figures.empty() ? "" : " ") + std::to_string(n);
    }
    RecordProperty("delays_per_frame", figures);
}

// A frame presented less than 1 us before a tick waits for the tick after it; one
// just after a tick waits most of a tick. Without the 1 ms request a 60 fps frame
// can wake past its deadline and is late, and a 32 fps frame's second delay ends
// on its deadline: 31.25 ms, two default ticks.
INSTANTIATE_TEST_SUITE_P(
    Phases, TickModelDelays,
    ::testing::Values(TickCase{"At60fpsOnATick", 60, true, 0, 0},
                      TickCase{"At60fpsHalfATickIn", 60, true, 0, 500 * kUs},
                      TickCase{"At60fpsLessThan1usBeforeATick", 60, true, 0, kMs - 500},
                      TickCase{"At60fpsJustBeforeATickLate", 60, true, 50 * kUs, 900 * kUs},
                      TickCase{"At60fpsLateWakeups", 60, true, 300 * kUs, 100 * kUs},
                      TickCase{"At144fps", 144, true, 20 * kUs, 250 * kUs},
                      TickCase{"At30fps", 30, true, 0, 750 * kUs},
                      TickCase{"At60fpsDefaultTickOnATick", 60, false, 0, 0},
                      TickCase{"At60fpsDefaultTickLateIntoATick", 60, false, 0, 5 * kMs},
                      TickCase{"At32fpsDefaultTickLastDelayEndsOnTheDeadline", 32, false, 0, 0}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

// --- Kernels that end delays when asked -----------------------------------------

// A delay sized by the cap: what is left before the spin, rounded up to 100 ns,
// between 1 us and 1 ms; as a request in 100-ns units.
std::int64_t sized_request(std::uint64_t left_before_spin_ns) {
    const std::uint64_t units = (left_before_spin_ns + 99) / 100;
    return -static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(units, 10), 10000));
}

// Sized delays on the nanosleep model: `left` (ns before the spin) shrinks by
// 1 ms + lateness for each whole 1 ms delay while more than 1 ms is left, and one
// more delay covers the rest, if any.
std::size_t sized_delays(std::uint64_t left, std::uint64_t lateness) {
    const std::uint64_t step = kMs + lateness;
    const std::uint64_t whole = left > kMs ? (left - kMs + step - 1) / step : 0;
    return static_cast<std::size_t>(whole + (left > whole * step ? 1 : 0));
}

struct UnquantisedCase {
    const char* name;
    int fps;
    std::uint64_t lateness_ns;
    std::uint64_t work_ns;
    bool seen;  // whether a 1 us delay (1 us + lateness) comes back within 250 us
};

class UnquantisedDelays : public VirtualPacing,
                          public ::testing::WithParamInterface<UnquantisedCase> {};

// The first paced frame probes with two 1 us delays; once both came back within a
// quarter of a millisecond, every later delay (in that frame and the frames after
// it) asks for what is left before the spin, at most 1 ms and at least 1 us.
TEST_P(UnquantisedDelays, AskForTheRestBeforeTheSpinOnceTwoShortDelaysAreSeen) {
    const UnquantisedCase& c = GetParam();
    const std::uint64_t interval = interval_for(c.fps);
    const std::uint64_t probe_ns = kUs + c.lateness_ns;
    vt::set_delay_model(Model::nanosleep, c.lateness_ns);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(c.fps));
    std::uint64_t previous = present(k).release_ns;
    std::string figures;
    for (int i = 1; i <= 6; ++i) {
        vt::advance_ns(c.work_ns);
        const Frame f = present(k);
        const std::uint64_t deadline = previous + interval;
        const std::uint64_t left = deadline - f.entry_ns - kSpinThresholdNs;
        std::size_t expected = 0;
        std::size_t probes = 0;
        if (!c.seen) {
            expected = static_cast<std::size_t>((left + probe_ns - 1) / probe_ns);
            probes = expected;
        } else if (i == 1) {
            ASSERT_GT(left, 2 * probe_ns) << "the case leaves no room for the probes";
            probes = 2;
            expected = 2 + sized_delays(left - 2 * probe_ns, c.lateness_ns);
        } else {
            expected = sized_delays(left, c.lateness_ns);
        }
        EXPECT_EQ(f.delays.size(), expected) << "frame " << i;
        for (std::size_t j = 0; j < f.delays.size(); ++j) {
            const vt::Delay& d = f.delays[j];
            const std::int64_t request =
                j < probes ? kOneMicrosecond
                           : sized_request(deadline - d.start_ns - kSpinThresholdNs);
            EXPECT_EQ(d.request_100ns, request) << "frame " << i << ", delay " << j;
        }
        EXPECT_GE(f.release_ns, deadline) << "frame " << i;
        EXPECT_LT(f.release_ns, deadline + vt::kDefaultPauseStepNs) << "frame " << i;
        figures += (figures.empty() ? "" : " ") + std::to_string(f.delays.size());
        previous = f.release_ns;
    }
    RecordProperty("delays_per_frame", figures);
}

// Lateness from under 2 us (Wine) to about 100 us (Linux's plain nanosleep) spans
// what docs/how-it-waits.md reports of real kernels; 400 us is a loaded machine.
// A 1 us delay of exactly 250 us is not short.
INSTANTIATE_TEST_SUITE_P(
    Kernels, UnquantisedDelays,
    ::testing::Values(UnquantisedCase{"Linux60fpsLate50us", 60, 50 * kUs, 0, true},
                      UnquantisedCase{"Linux60fpsLate75us", 60, 75 * kUs, 0, true},
                      UnquantisedCase{"Linux60fpsLate100us", 60, 100 * kUs, 0, true},
                      UnquantisedCase{"Linux60fpsLate75usWork4ms", 60, 75 * kUs, 4 * kMs, true},
                      UnquantisedCase{"Linux144fpsLate60us", 144, 60 * kUs, 0, true},
                      UnquantisedCase{"Linux30fpsLate80usWork10ms", 30, 80 * kUs, 10 * kMs, true},
                      UnquantisedCase{"Wine60fps", 60, 500, 0, true},
                      UnquantisedCase{"OnTime60fps", 60, 0, 0, true},
                      UnquantisedCase{"JustUnderAQuarterMs", 60, 248999, 0, true},
                      UnquantisedCase{"AQuarterMs", 60, 249000, 0, false},
                      UnquantisedCase{"Loaded60fpsLate400us", 60, 400 * kUs, 0, false}),
    [](const ::testing::TestParamInfo<UnquantisedCase>& info) {
        return std::string(info.param.name);
    });

// Once delays are sized, a frame with just over 2 ms left still asks for 1 us,
// not for the nanosecond that is left.
TEST_F(VirtualPacing, SizedDelayIsNeverShorterThanOneMicrosecond) {
    vt::set_delay_model(Model::nanosleep, 60 * kUs);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(50));
    present(k);
    const std::uint64_t previous = present(k).release_ns;
    ASSERT_EQ(vt::delays().front().request_100ns, kOneMicrosecond);
    ASSERT_NE(vt::delays().back().request_100ns, kOneMicrosecond) << "delays were not sized";
    vt::set_now_ns(previous + 20 * kMs - 2000001);
    const Frame f = present(k);
    ASSERT_EQ(f.delays.size(), 1u);
    EXPECT_EQ(f.delays[0].request_100ns, kOneMicrosecond);
}

// Short delays count only in a row: a long one in between starts the count again.
// The model's lateness is changed by actions inside the first two delays.
TEST_F(VirtualPacing, ShortDelaysCountOnlyInARow) {
    vt::set_delay_model(Model::nanosleep, 0);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(60));
    const std::uint64_t first = present(k).release_ns;
    // Delay 0 runs [0, 1 us]: short; delay 1 [1 us, 302 us]: long; delays 2 and 3
    // are short again.
    vt::schedule_at(first + 500, [] { vt::set_delay_model(Model::nanosleep, 300 * kUs); });
    vt::schedule_at(first + 100 * kUs, [] { vt::set_delay_model(Model::nanosleep, 0); });
    const Frame f = present(k);
    ASSERT_GT(f.delays.size(), 5u);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(f.delays[j].request_100ns, kOneMicrosecond) << "delay " << j;
    }
    EXPECT_EQ(f.delays[4].request_100ns, -10000);
    EXPECT_EQ(f.delays[1].end_ns - f.delays[1].start_ns, 301 * kUs);
}

// On Windows' ticks a 1 us delay is short when it starts just before a tick. One
// that ends a coarse stretch, and one after a spin that the rate lowered mid-way,
// can both be short; they are not in a row, and every delay stays 1 us.
TEST_F(VirtualPacing, ShortDelaysAcrossASpinDoNotCount) {
    vt::set_delay_model(Model::tick, 0);
    Kadenzo k;
    // 2,994,011 ns: entered 0.95 ms into a tick, the first delay wakes 50 us later
    // at the tick, with less than 2 ms left.
    ASSERT_TRUE(k.set_target_fps(334));
    const std::uint64_t first = present(k).release_ns;
    vt::set_now_ns(first + 950 * kUs);
    vt::schedule_at(first + 1950 * kUs, [&] { k.set_target_fps(100); });
    const Frame f = present(k);
    ASSERT_GE(f.delays.size(), 3u);
    EXPECT_EQ(f.delays[0].end_ns - f.delays[0].start_ns, 50 * kUs);
    EXPECT_EQ(f.delays[1].start_ns, first + 1950 * kUs);
    EXPECT_EQ(f.delays[1].end_ns - f.delays[1].start_ns, 50 * kUs);
    for (std::size_t j = 0; j < f.delays.size(); ++j) {
        EXPECT_EQ(f.delays[j].request_100ns, kOneMicrosecond) << "delay " << j;
    }
    EXPECT_GE(f.release_ns, first + 10 * kMs);
    EXPECT_LT(f.release_ns, first + 10 * kMs + vt::kDefaultPauseStepNs);
}

// --- Target changes while a frame waits -----------------------------------------

enum class During { delay, spin };

struct ChangeCase {
    const char* name;
    Model model;
    std::uint64_t lateness_ns;
    int from_fps;
    int to_fps;
    std::uint64_t change_after_ns;  // after the previous release, which is on a tick
    During during;
    // After the previous release; kEndOfThatDelay: where the delay in progress at
    // the change ends.
    std::uint64_t release_after_ns;
};

constexpr std::uint64_t kEndOfThatDelay = 0;

class TargetChange : public VirtualPacing, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(TargetChange, AppliesToTheWaitInProgress) {
    const ChangeCase& c = GetParam();
    vt::set_delay_model(c.model, c.lateness_ns);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(c.from_fps));
    const std::uint64_t first = present(k).release_ns;
    const std::uint64_t change_at = first + c.change_after_ns;
    const std::uint64_t pauses_before = vt::pauses();
    std::uint64_t changed_at = 0;
    std::uint64_t pauses_at_change = 0;
    bool in_delay = false;
    vt::Delay in_progress{};
    vt::schedule_at(change_at, [&] {
        changed_at = vt::now_ns();
        pauses_at_change = vt::pauses();
        in_delay = !vt::delays().empty() && vt::delays().back().end_ns > changed_at;
        if (in_delay) {
            in_progress = vt::delays().back();
        }
        k.set_target_fps(c.to_fps);
    });
    const Frame f = present(k);
    ASSERT_EQ(changed_at, change_at) << "the change came after the frame was let go";
    if (c.during == During::delay) {
        ASSERT_TRUE(in_delay) << "no delay in progress at the change";
    } else {
        ASSERT_FALSE(in_delay) << "the change came in a delay, not in the spin";
        ASSERT_GT(pauses_at_change, pauses_before) << "the spin had not begun";
    }

    const std::uint64_t release =
        c.release_after_ns == kEndOfThatDelay ? in_progress.end_ns : first + c.release_after_ns;
    EXPECT_GE(f.release_ns, release);
    EXPECT_LT(f.release_ns, release + vt::kDefaultPauseStepNs);
    if (interval_for(c.to_fps) == 0) {
        // Switched off: let go once the delay under way ends, and none is longer
        // than 1 ms.
        EXPECT_LE(f.release_ns - change_at, kMs + c.lateness_ns);
    }
    // Whatever the new rate leaves, only its last 2 ms are spun, the pause that
    // saw the change aside.
    EXPECT_LE(f.pauses - (pauses_at_change - pauses_before),
              kSpinThresholdNs / vt::kDefaultPauseStepNs + 1);
    for (const vt::Delay& d : f.delays) {
        if (c.model == Model::tick) {
            EXPECT_EQ(d.request_100ns, kOneMicrosecond);
        }
        EXPECT_LE(d.request_100ns, kOneMicrosecond);
        EXPECT_GE(d.request_100ns, -10000) << "a delay of more than 1 ms";
    }
    // Delays begun after the change go by the new rate: none at rate 0, and
    // otherwise only while more than 2 ms of the new interval remain.
    const std::uint64_t new_interval = interval_for(c.to_fps);
    for (const vt::Delay& d : f.delays) {
        if (d.start_ns >= change_at) {
            ASSERT_NE(new_interval, 0u) << "a delay after the switch to rate 0";
            EXPECT_LT(d.start_ns, first + new_interval);
            EXPECT_GT(first + new_interval - d.start_ns, kSpinThresholdNs);
        }
    }
}

// On the tick model the first frame is let go on a tick and the second presented
// at once, so delays run from tick to tick: [5 ms, 6 ms] is in progress 5.5 ms in.
// At 60 fps the spin runs from 15 ms to 16.67 ms; at 144 fps from 5 ms to 6.94 ms.
INSTANTIATE_TEST_SUITE_P(
    Changes, TargetChange,
    ::testing::Values(
        ChangeCase{"DelayShorter", Model::tick, 0, 30, 60, 5500 * kUs, During::delay, 16666666},
        ChangeCase{"DelayShorterAlreadyOver", Model::tick, 0, 10, 100, 20500 * kUs, During::delay,
                   21 * kMs},
        ChangeCase{"DelayLonger", Model::tick, 0, 60, 30, 5500 * kUs, During::delay, 33333333},
        ChangeCase{"DelayToZero", Model::tick, 0, 60, 0, 5500 * kUs, During::delay, 6 * kMs},
        ChangeCase{"DelayAboveOneBillion", Model::tick, 0, 60, INT_MAX, 5500 * kUs, During::delay,
                   6 * kMs},
        ChangeCase{"SpinShorter", Model::tick, 0, 60, 100, 15500 * kUs, During::spin, 15500 * kUs},
        ChangeCase{"SpinLongerWithinTwoMs", Model::tick, 0, 60, 59, 15500 * kUs, During::spin,
                   16949152},
        ChangeCase{"SpinLongerByFarFrom144To10fps", Model::tick, 0, 144, 10, 6 * kMs, During::spin,
                   100 * kMs},
        ChangeCase{"SpinToZero", Model::tick, 0, 60, 0, 15500 * kUs, During::spin, 15500 * kUs},
        ChangeCase{"NanosleepDelayToZero", Model::nanosleep, 60 * kUs, 30, 0, 5500 * kUs,
                   During::delay, kEndOfThatDelay},
        ChangeCase{"NanosleepDelayShorterAlreadyOver", Model::nanosleep, 60 * kUs, 10, 100,
                   20500 * kUs, During::delay, kEndOfThatDelay},
        ChangeCase{"NanosleepDelayLonger", Model::nanosleep, 60 * kUs, 60, 30, 5500 * kUs,
                   During::delay, 33333333},
        ChangeCase{"NanosleepSpinLongerByFarFrom144To10fps", Model::nanosleep, 60 * kUs, 144, 10,
                   6 * kMs, During::spin, 100 * kMs}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// --- Switching off while a frame is held -----------------------------------------

// The script's switch-off, or its release of the object, comes while the frame is
// held in a delay, 100.5 ms into a 500 ms interval. The hooks library's unregister
// waits for the callback in progress to return, so the call can return only once
// the frame is let go: that must be at the end of the delay under way, not at the
// end of the interval. The call runs on a thread of its own, as the script's
// does; virtual time stands still until the host shows it inside unregister. That
// thread touches no virtual time.
enum class ScriptRelease { switch_off, destroy };

class ReleaseWhileHeld : public VirtualPacing,
                         public ::testing::WithParamInterface<ScriptRelease> {};

TEST_P(ReleaseWhileHeld, LetsTheFrameGoAtTheEndOfTheDelayUnderWay) {
    std::unique_ptr<Kadenzo> k(new Kadenzo);
    ASSERT_TRUE(k->set_target_fps(2));
    ASSERT_TRUE(k->set_hook_status(true));
    ASSERT_EQ(kadenzo_sim_present(nullptr, 0, 0), 1);  // the first frame is not held
    const std::uint64_t first = vt::now_ns();

    std::thread script;
    bool in_unregister = false;
    vt::Delay under_way{};
    vt::schedule_at(first + 100500 * kUs, [&] {
        ASSERT_FALSE(vt::delays().empty());
        under_way = vt::delays().back();
        const long long unregisters = kadenzo_sim_count("unregister");
        script = std::thread([&] {
            if (GetParam() == ScriptRelease::switch_off) {
                EXPECT_TRUE(k->set_hook_status(false));
            } else {
                k.reset();
            }
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(in_unregister = kadenzo_sim_count("unregister") > unregisters) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(kadenzo_sim_present(nullptr, 0, 0), 1);
    const std::uint64_t release = vt::now_ns();
    ASSERT_TRUE(script.joinable()) << "the switch-off never came; let go at " << release - first;
    script.join();
    ASSERT_TRUE(in_unregister) << "the script's call never reached unregister";
    EXPECT_GT(under_way.end_ns, first + 100500 * kUs);
    EXPECT_EQ(release, under_way.end_ns) << "let go " << release - first << " ns after the first";
    EXPECT_EQ(kadenzo_sim_registered(), 0);
    EXPECT_EQ(kadenzo_sim_present(nullptr, 0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(During2FpsFrame, ReleaseWhileHeld,
                         ::testing::Values(ScriptRelease::switch_off, ScriptRelease::destroy),
                         [](const ::testing::TestParamInfo<ScriptRelease>& info) {
                             return info.param == ScriptRelease::switch_off ? "SwitchOff"
                                                                            : "Destroy";
                         });

// --- Rates at the edges, the first frame, late frames ----------------------------

struct EdgeCase {
    const char* name;
    int fps;
    std::uint64_t first_at_ns;  // clock at the first present
    std::uint64_t work_ns;      // between a release and the next present
    std::uint64_t hold_ns;      // from one release to the next
};

class EdgeRates : public VirtualPacing, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeRates, HoldEachFrameAsTheRateSays) {
    const EdgeCase& c = GetParam();
    vt::set_now_ns(c.first_at_ns);
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(c.fps));
    const Frame first = present(k);
    EXPECT_EQ(first.release_ns, first.entry_ns) << "the first frame waited";
    EXPECT_TRUE(first.delays.empty());
    EXPECT_EQ(first.pauses, 0u);
    std::uint64_t previous = first.release_ns;
    for (int i = 1; i <= 3; ++i) {
        vt::advance_ns(c.work_ns);
        const Frame f = present(k);
        const std::uint64_t release = std::max(previous + c.hold_ns, f.entry_ns);
        EXPECT_GE(f.release_ns, release) << "frame " << i;
        EXPECT_LT(f.release_ns, release + vt::kDefaultPauseStepNs) << "frame " << i;
        if (f.entry_ns >= previous + c.hold_ns) {
            EXPECT_EQ(f.release_ns, f.entry_ns) << "frame " << i;
            EXPECT_EQ(f.pauses, 0u) << "frame " << i;
        }
        previous = f.release_ns;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EdgeRates,
    ::testing::Values(EdgeCase{"Zero", 0, kStart, 0, 0},
                      EdgeCase{"OneAboveOneBillion", 1000000001, kStart, 0, 0},
                      EdgeCase{"IntMax", INT_MAX, kStart, 0, 0},
                      EdgeCase{"OneBillionSpinsOnePause", 1000000000, kStart, 0, 1},
                      EdgeCase{"OneBillionWithWork", 1000000000, kStart, 5, 1},
                      // Clocks that read less than one interval at the first frame: it must not
                      // wait for the interval to pass since clock 0.
                      EdgeCase{"OneFirstAtAQuarterSecond", 1, kSecond / 4, 0, kSecond},
                      EdgeCase{"SixtyFirstAt1ms", 60, kMs, 0, 16666666},
                      EdgeCase{"SixtyFirstAtOnTheHour", 60, 3600 * kSecond, 4 * kMs, 16666666},
                      EdgeCase{"SixtyEveryFrameLate", 60, kStart, 20 * kMs, 16666666}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// A paced frame after unpaced ones counts from the last release, not from the
// switch to a rate nor from the first frame.
TEST_F(VirtualPacing, FirstPacedFrameCountsFromTheLastUnpacedRelease) {
    Kadenzo k;
    present(k);
    vt::advance_ns(30 * kMs);
    const std::uint64_t last = present(k).release_ns;
    vt::advance_ns(3 * kMs);
    ASSERT_TRUE(k.set_target_fps(50));
    const Frame f = present(k);
    EXPECT_GE(f.release_ns, last + 20 * kMs);
    EXPECT_LT(f.release_ns, last + 20 * kMs + vt::kDefaultPauseStepNs);
}

// A late frame goes at once and the next counts from it: no catching up.
TEST_F(VirtualPacing, LateFrameIsNotMadeUpFor) {
    Kadenzo k;
    ASSERT_TRUE(k.set_target_fps(50));
    present(k);
    vt::advance_ns(30 * kMs);
    const Frame late = present(k);
    EXPECT_EQ(late.release_ns, late.entry_ns);
    EXPECT_TRUE(late.delays.empty());
    const Frame next = present(k);
    EXPECT_GE(next.release_ns, late.release_ns + 20 * kMs);
    EXPECT_LT(next.release_ns, late.release_ns + 20 * kMs + vt::kDefaultPauseStepNs);
}

}  // namespace
