// The simulated host's kernel delay, which the tests, the demo and the benchmarks
// pace with off Windows: how long a 1 us delay blocks under each delay model, and
// how a model is chosen.
//
// Timing assertions are lower bounds, exact because the host's clock is the one
// read here; the upper bounds are whole seconds, for a loaded machine.

#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kadenzo_sim.h"
#include "platform/platform.h"

namespace {

using kadenzo::platform::now_ns;

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kSecond = 1000000000;
constexpr std::int64_t kOneMicrosecond = -10;

struct TickCase {
    const char* name;
    unsigned held_period_ms;  // 0: no request held
    std::uint64_t tick_ns;
};

// Each test starts on a freshly reset host (test_main.cpp).
class TickModel : public ::testing::TestWithParam<TickCase> {};

// A 1 us delay ends at the first tick at or after its due time, never before, as
// NtDelayExecution does on Windows.
TEST_P(TickModel, OneMicrosecondLastsUntilTheNextTick) {
    const TickCase& c = GetParam();
    ASSERT_EQ(kadenzo_sim_set_delay_model("tick"), 1);
    if (c.held_period_ms != 0) {
        kadenzo_sim_time_begin_period(c.held_period_ms);
    }
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t start = now_ns();
        const std::int64_t request = kOneMicrosecond;
        EXPECT_EQ(kadenzo_sim_delay_execution(0, &request), 0);
        const std::uint64_t end = now_ns();
        const std::uint64_t next_tick = (start + 1000 + c.tick_ns - 1) / c.tick_ns * c.tick_ns;
        EXPECT_GE(end, next_tick) << "delay " << i;
        EXPECT_LT(end - start, 2 * kSecond) << "delay " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ticks, TickModel,
                         ::testing::Values(TickCase{"NoRequest", 0, 15625000},
                                           TickCase{"Request1ms", 1, 1 * kMs},
                                           TickCase{"Request5ms", 5, 5 * kMs}),
                         [](const auto& info) { return std::string(info.param.name); });

// A released request no longer shortens the tick: back to Windows' 15.625 ms.
TEST(TickModelRequests, ReleasedRequestRestoresTheDefaultTick) {
    ASSERT_EQ(kadenzo_sim_set_delay_model("tick"), 1);
    kadenzo_sim_time_begin_period(1);
    kadenzo_sim_time_end_period(1);
    const std::uint64_t start = now_ns();
    const std::int64_t request = kOneMicrosecond;
    kadenzo_sim_delay_execution(0, &request);
    EXPECT_GE(now_ns(), (start + 1000 + 15625000 - 1) / 15625000 * 15625000);
}

struct SelectCase {
    const char* name;
    const char* model;  // handed to kadenzo_sim_set_delay_model
    int accepted;
    const char* in_force;  // afterwards, starting from "tick"
};

class DelayModelSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(DelayModelSelection, KnownNamesSwitchAndOthersChangeNothing) {
    const SelectCase& c = GetParam();
    EXPECT_STREQ(kadenzo_sim_delay_model(), "nanosleep");
    ASSERT_EQ(kadenzo_sim_set_delay_model("tick"), 1);
    EXPECT_EQ(kadenzo_sim_set_delay_model(c.model), c.accepted);
    EXPECT_STREQ(kadenzo_sim_delay_model(), c.in_force);
    kadenzo_sim_reset();
    EXPECT_STREQ(kadenzo_sim_delay_model(), "nanosleep");
}

INSTANTIATE_TEST_SUITE_P(Names, DelayModelSelection,
                         ::testing::Values(SelectCase{"Tick", "tick", 1, "tick"},
                                           SelectCase{"Nanosleep", "nanosleep", 1, "nanosleep"},
                                           SelectCase{"Unknown", "windows", 0, "tick"},
                                           SelectCase{"WrongCase", "Tick", 0, "tick"},
                                           SelectCase{"Empty", "", 0, "tick"},
                                           SelectCase{"Null", nullptr, 0, "tick"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#endif  // _WIN32
