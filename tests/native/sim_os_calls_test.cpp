// What the simulated host counts of the timer requests and kernel delays the
// process makes, and how it answers them: per period for the whole process, as
// winmm counts them. Off Windows the calls are the host's stand-ins; on Windows
// they are this program's own calls of winmm and ntdll, made through its import
// table, which the host leads through its counting on their way to the system.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host_counts.h"
#include "kadenzo_sim.h"
#include "release_bound.h"

#include "windows_calls.h"

namespace {

using kadenzo_test::HostCounts;

constexpr long long kMs = 1000000;
constexpr long long kDefaultTick = 15625000;
constexpr unsigned kNoError = 0;
constexpr unsigned kNoCanDo = 97;

enum class Call { begin, end };

// One of the process's own timer calls: winmm's, through this program's imports,
// on Windows.
unsigned process_timer_call(Call call, unsigned period_ms) {
#ifdef _WIN32
    return call == Call::begin ? timeBeginPeriod(period_ms) : timeEndPeriod(period_ms);
#else
    return call == Call::begin ? kadenzo_sim_time_begin_period(period_ms)
                               : kadenzo_sim_time_end_period(period_ms);
#endif
}

struct TimerStep {
    Call call;
    unsigned period_ms;
    unsigned result;
    long long timer_begin;  // totals afterwards
    long long timer_end;
    long long timer_refused;
    long long resolution_ns;
};

// Each test starts on a freshly reset host (test_main.cpp).
TEST(ProcessTimerRequests, AreCountedPerPeriodAndAReleaseWithNoneHeldIsRefused) {
    const TimerStep steps[] = {
        {Call::begin, 1, kNoError, 1, 0, 0, 1 * kMs},
        {Call::begin, 5, kNoError, 2, 0, 0, 1 * kMs},
        {Call::begin, 1, kNoError, 3, 0, 0, 1 * kMs},
        {Call::end, 1, kNoError, 3, 1, 0, 1 * kMs},
        {Call::end, 1, kNoError, 3, 2, 0, 5 * kMs},
        // Nothing of these periods is held: refused, and nothing changes.
        {Call::end, 1, kNoCanDo, 3, 3, 1, 5 * kMs},
        {Call::end, 2, kNoCanDo, 3, 4, 2, 5 * kMs},
        {Call::end, 5, kNoError, 3, 5, 2, kDefaultTick},
        {Call::begin, 0, kNoCanDo, 4, 5, 2, kDefaultTick},
        // Coarser than the default tick: held, and the tick stays.
        {Call::begin, 16, kNoError, 5, 5, 2, kDefaultTick},
        {Call::end, 16, kNoError, 5, 6, 2, kDefaultTick},
    };
    int index = 0;
    for (const TimerStep& step : steps) {
        const std::string where = "step " + std::to_string(index++);
        EXPECT_EQ(process_timer_call(step.call, step.period_ms), step.result) << where;
        const HostCounts got = HostCounts::now();
        EXPECT_EQ(got.timer_begin, step.timer_begin) << where << ": " << got;
        EXPECT_EQ(got.timer_end, step.timer_end) << where << ": " << got;
        EXPECT_EQ(got.timer_refused, step.timer_refused) << where << ": " << got;
        EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), step.resolution_ns) << where;
    }
}

// A reset drops the requests held, whoever made them (on Windows giving each back
// to winmm), so that none outlives the test that made it.
TEST(ProcessTimerRequests, ResetDropsTheRequestsHeld) {
    ASSERT_EQ(process_timer_call(Call::begin, 1), kNoError);
    ASSERT_EQ(process_timer_call(Call::begin, 1), kNoError);
    kadenzo_sim_reset();
    EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), kDefaultTick);
    EXPECT_EQ(process_timer_call(Call::end, 1), kNoCanDo);
    EXPECT_EQ(kadenzo_sim_count("timer_refused"), 1);
}

#ifdef _WIN32

LONG delay_100ns(LONGLONG request) {
    LARGE_INTEGER interval;
    interval.QuadPart = request;
    return NtDelayExecution(FALSE, &interval);
}

// Counted, and really made: the host's reads of its length lie within this
// test's, and the kernel does not end a 1 ms delay sooner.
TEST(ProcessKernelDelays, AreCountedAndWaitAsAsked) {
    const std::uint64_t before = kadenzo_test::test_now_ns();
    EXPECT_EQ(delay_100ns(-10000), 0);
    const std::uint64_t took = kadenzo_test::test_now_ns() - before;
    EXPECT_EQ(kadenzo_sim_count("delay"), 1);
    EXPECT_GE(took, static_cast<std::uint64_t>(kMs));
    EXPECT_GE(kadenzo_sim_count("delay_ns"), kMs);
    EXPECT_LE(kadenzo_sim_count("delay_ns"), static_cast<long long>(took));
}

// A request of 0 or more is an absolute time, which returns at once; asking for
// one is a fault of the caller, and the run stops with a message saying so.
class ProcessKernelDelaysDeathTest : public ::testing::TestWithParam<LONGLONG> {};

TEST_P(ProcessKernelDelaysDeathTest, NotRelativeStopsTheRun) {
    EXPECT_DEATH(delay_100ns(GetParam()), "not a relative delay");
}

INSTANTIATE_TEST_SUITE_P(Requests, ProcessKernelDelaysDeathTest,
                         ::testing::Values(0, 10, 133000000000000000LL),
                         [](const ::testing::TestParamInfo<LONGLONG>& info) {
                             return info.param == 0    ? std::string("Zero")
                                    : info.param == 10 ? std::string("OneMicrosecondAbsolute")
                                                       : std::string("AbsoluteTimeInThePast");
                         });

#endif  // _WIN32

}  // namespace
