// The simulated host's own promises, as a script's author relies on them beyond
// what Kadenzo calls: several registrations side by side, the timer periods at
// both ends of the range, each kernel delay model's length on the test's clock,
// and each counter moved by its own event only.
//
// Timing assertions: lower bounds exact, upper bounds whole seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kadenzo_sim.h"
#include "ovalix_native_hooks.h"
#include "release_bound.h"

#include "windows_calls.h"

namespace {

using kadenzo_test::test_now_ns;
using Ovalix::Native::Hooks::HookmanagerD3D;
using Ovalix::Native::Hooks::HookPlace;

constexpr long long kMs = 1000000;
constexpr long long kDefaultTick = 15625000;
constexpr std::uint64_t kSecond = 1000000000;
constexpr unsigned kNoError = 0;
constexpr unsigned kNoCanDo = 97;

HookPlace place(int value) {
    return static_cast<HookPlace>(value);
}

// --- Several registrations --------------------------------------------------

struct Registration {
    const char* name;
    int place;
};

struct RegistryCase {
    const char* label;
    std::vector<Registration> registrations;
    std::vector<int> unregister_order;  // indices into registrations
};

class SeveralRegistrations : public ::testing::TestWithParam<RegistryCase> {};

// Each registration is called in every present with the present's arguments, and
// each unregister removes its own and no other.
TEST_P(SeveralRegistrations, EachIsCalledAndEachRemovedByItsOwnUnregister) {
    const RegistryCase& c = GetParam();
    auto& manager = HookmanagerD3D::instance();
    ASSERT_TRUE(manager.init());
    const std::size_t n = c.registrations.size();
    std::vector<int> calls(n, 0);
    std::vector<bool> wrong_arguments(n, false);
    auto* const chain = reinterpret_cast<IDXGISwapChain*>(std::uintptr_t{0x5000});
    for (std::size_t i = 0; i < n; ++i) {
        const Registration& r = c.registrations[i];
        ASSERT_TRUE(manager.IDXGISwapChain_Present_register(
            r.name, place(r.place),
            [&calls, &wrong_arguments, chain, i](IDXGISwapChain* sc, unsigned si, unsigned f) {
                ++calls[i];
                wrong_arguments[i] = wrong_arguments[i] || sc != chain || si != 3 || f != 9;
            }))
            << r.name << "@" << r.place;
    }
    EXPECT_EQ(kadenzo_sim_registered(), static_cast<int>(n));
    EXPECT_EQ(kadenzo_sim_present(chain, 3, 9), static_cast<int>(n));

    std::vector<bool> removed(n, false);
    int presents = 1;
    for (int index : c.unregister_order) {
        const Registration& r = c.registrations[index];
        EXPECT_TRUE(manager.IDXGISwapChain_Present_unregister(r.name, place(r.place)))
            << r.name << "@" << r.place;
        removed[index] = true;
        // Removed once: a second unregister finds nothing.
        EXPECT_FALSE(manager.IDXGISwapChain_Present_unregister(r.name, place(r.place)))
            << r.name << "@" << r.place;
        int left = 0;
        for (std::size_t i = 0; i < n; ++i) {
            left += removed[i] ? 0 : 1;
        }
        EXPECT_EQ(kadenzo_sim_registered(), left);
        EXPECT_EQ(kadenzo_sim_present(chain, 3, 9), left);
        ++presents;
        for (std::size_t i = 0; i < n; ++i) {
            // A registration is called in every present up to its removal.
            int expected = presents;
            if (removed[i]) {
                expected = 0;
                for (std::size_t k = 0; k < c.unregister_order.size(); ++k) {
                    if (c.unregister_order[k] == static_cast<int>(i)) {
                        expected = static_cast<int>(k) + 1;
                        break;
                    }
                }
            }
            EXPECT_EQ(calls[i], expected)
                << c.registrations[i].name << "@" << c.registrations[i].place
                << " after unregistering " << r.name << "@" << r.place;
            EXPECT_FALSE(wrong_arguments[i]) << c.registrations[i].name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registry, SeveralRegistrations,
    ::testing::Values(
        RegistryCase{"ThreeNamesAtOnePlace", {{"a", 0}, {"b", 0}, {"c", 0}}, {1, 0, 2}},
        RegistryCase{"OneNameAtThreePlaces", {{"a", 0}, {"a", 1}, {"a", 2}}, {0, 2, 1}},
        RegistryCase{"TwoNamesAtTwoPlaces", {{"a", 0}, {"b", 0}, {"a", 1}, {"b", 1}}, {3, 0, 2, 1}},
        RegistryCase{"NamesThatStartAlike", {{"kadenzo", 0}, {"kadenzo2", 0}, {"", 0}}, {0, 2, 1}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Registrations, TheSameNameAndPlaceReplacesAndTheOthersStay) {
    auto& manager = HookmanagerD3D::instance();
    ASSERT_TRUE(manager.init());
    int first = 0, second = 0, other = 0;
    ASSERT_TRUE(manager.IDXGISwapChain_Present_register(
        "a", place(0), [&](IDXGISwapChain*, unsigned, unsigned) { ++first; }));
    ASSERT_TRUE(manager.IDXGISwapChain_Present_register(
        "a", place(1), [&](IDXGISwapChain*, unsigned, unsigned) { ++other; }));
    ASSERT_TRUE(manager.IDXGISwapChain_Present_register(
        "a", place(0), [&](IDXGISwapChain*, unsigned, unsigned) { ++second; }));
    EXPECT_EQ(kadenzo_sim_registered(), 2);
    EXPECT_EQ(kadenzo_sim_present(nullptr, 0, 0), 2);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(other, 1);
    EXPECT_TRUE(manager.IDXGISwapChain_Present_unregister("a", place(0)));
    EXPECT_TRUE(manager.IDXGISwapChain_Present_unregister("a", place(1)));
    EXPECT_EQ(kadenzo_sim_present(nullptr, 0, 0), 0);
}

// --- Timer periods at both ends ----------------------------------------------

unsigned timer_call(bool begin, unsigned period_ms) {
#ifdef _WIN32
    // The program's own winmm calls, which the host counts on their way.
    return begin ? timeBeginPeriod(period_ms) : timeEndPeriod(period_ms);
#else
    return begin ? kadenzo_sim_time_begin_period(period_ms)
                 : kadenzo_sim_time_end_period(period_ms);
#endif
}

struct PeriodCase {
    const char* label;
    unsigned period_ms;
    unsigned answer;          // of the request, and of its first release
    long long resolution_ns;  // while it is held
};

class TimerPeriod : public ::testing::TestWithParam<PeriodCase> {};

// A period the host grants is held until one release, then refused; one it
// refuses holds nothing, so its release is refused as well. Either way only a
// period of 1 to 15 ms changes the tick.
TEST_P(TimerPeriod, IsHeldOrRefusedAsWinmmDoes) {
    const PeriodCase& c = GetParam();
    EXPECT_EQ(timer_call(true, c.period_ms), c.answer);
    EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), c.resolution_ns);
    EXPECT_EQ(timer_call(false, c.period_ms), c.answer);
    EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), kDefaultTick);
    EXPECT_EQ(timer_call(false, c.period_ms), kNoCanDo);
    EXPECT_EQ(kadenzo_sim_count("timer_begin"), 1);
    EXPECT_EQ(kadenzo_sim_count("timer_end"), 2);
    EXPECT_EQ(kadenzo_sim_count("timer_refused"), c.answer == kNoError ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, TimerPeriod,
    ::testing::Values(PeriodCase{"Zero", 0, kNoCanDo, kDefaultTick},
                      PeriodCase{"Finest1", 1, kNoError, 1 * kMs},
                      PeriodCase{"Next2", 2, kNoError, 2 * kMs},
                      PeriodCase{"Coarsest15", 15, kNoError, 15 * kMs},
                      PeriodCase{"JustCoarserThanTheTick16", 16, kNoError, kDefaultTick},
                      PeriodCase{"Longest1000", 1000, kNoError, kDefaultTick},
                      PeriodCase{"PastTheLongest1001", 1001, kNoCanDo, kDefaultTick},
                      PeriodCase{"Largest", UINT_MAX, kNoCanDo, kDefaultTick}),
    [](const auto& info) { return std::string(info.param.label); });

// The finest held period is in force, whatever the order of requests.
TEST(TimerPeriods, TheFinestHeldIsInForce) {
    const unsigned periods[] = {15, 3, 1000, 1, 7};
    const long long finest_after[] = {15 * kMs, 3 * kMs, 3 * kMs, 1 * kMs, 1 * kMs};
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(timer_call(true, periods[i]), kNoError);
        EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), finest_after[i]) << periods[i];
    }
    const unsigned releases[] = {1, 3, 7, 15, 1000};
    const long long after_release[] = {3 * kMs, 7 * kMs, 15 * kMs, kDefaultTick, kDefaultTick};
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(timer_call(false, releases[i]), kNoError);
        EXPECT_EQ(kadenzo_sim_timer_resolution_ns(), after_release[i]) << releases[i];
    }
}

#ifdef _WIN32
// The range the host grants lies within what the system reports it can do, and
// starts where the system's does: a period the host grants, Windows grants.
TEST(TimerPeriods, TheHostsRangeLiesWithinTheSystems) {
    TIMECAPS caps{};
    ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_EQ(caps.wPeriodMin, 1u);
    EXPECT_GE(caps.wPeriodMax, 1000u);
}
#endif

// --- The kernel delay's length, off Windows ---------------------------------

#ifndef _WIN32

struct DelayCase {
    const char* label;
    const char* model;
    unsigned held_period_ms;  // 0: none
    std::int64_t request_100ns;
};

class DelayLength : public ::testing::TestWithParam<DelayCase> {};

// A delay never ends before its due time; under "tick" not before the first
// tick at or after it, ticks falling on whole multiples of the period held.
TEST_P(DelayLength, LastsAtLeastWhatTheModelPromises) {
    const DelayCase& c = GetParam();
    ASSERT_EQ(kadenzo_sim_set_delay_model(c.model), 1);
    if (c.held_period_ms != 0) {
        ASSERT_EQ(kadenzo_sim_time_begin_period(c.held_period_ms), kNoError);
    }
    const std::uint64_t request_ns = static_cast<std::uint64_t>(-c.request_100ns) * 100;
    const std::uint64_t tick_ns = c.held_period_ms == 0   ? kDefaultTick
                                  : c.held_period_ms > 15 ? kDefaultTick
                                                          : c.held_period_ms * kMs;
    for (int i = 0; i < 3; ++i) {
        const long long delay_ns_before = kadenzo_sim_count("delay_ns");
        const std::uint64_t start = test_now_ns();
        EXPECT_EQ(kadenzo_sim_delay_execution(0, &c.request_100ns), 0);
        const std::uint64_t end = test_now_ns();
        std::uint64_t earliest = start + request_ns;
        if (std::string(c.model) == "tick" && request_ns > 0) {
            earliest = (earliest + tick_ns - 1) / tick_ns * tick_ns;
        }
        EXPECT_GE(end, earliest) << "delay " << i;
        EXPECT_LT(end - start, 2 * kSecond) << "delay " << i;
        // The host's own record of the delay lies within the test's reads.
        const long long recorded = kadenzo_sim_count("delay_ns") - delay_ns_before;
        EXPECT_LE(recorded, static_cast<long long>(end - start)) << "delay " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, DelayLength,
    ::testing::Values(DelayCase{"NanosleepOneMicrosecond", "nanosleep", 0, -10},
                      DelayCase{"NanosleepTwoAndAHalfMs", "nanosleep", 0, -25000},
                      DelayCase{"TickTwoAndAHalfMsOnTheDefaultTick", "tick", 0, -25000},
                      DelayCase{"TickTwoAndAHalfMsOn1ms", "tick", 1, -25000},
                      DelayCase{"TickOneMicrosecondOn15ms", "tick", 15, -10},
                      DelayCase{"TickOneMicrosecondOn16msIsTheDefault", "tick", 16, -10},
                      DelayCase{"TickZeroOnlyYields", "tick", 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Under "nanosleep" a held request changes nothing: a 1 us delay with 15 ms held
// does not wait for a 15 ms tick.
TEST(DelayLengthNanosleep, DoesNotWaitForATick) {
    ASSERT_EQ(kadenzo_sim_time_begin_period(15), kNoError);
    // The shortest of a few, so that one delay stretched by a busy machine does
    // not decide.
    std::uint64_t shortest = UINT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t request = -10;
        const std::uint64_t start = test_now_ns();
        kadenzo_sim_delay_execution(0, &request);
        shortest = std::min(shortest, test_now_ns() - start);
    }
    EXPECT_LT(shortest, static_cast<std::uint64_t>(15 * kMs));
}

// What the stand-in answers for what it does not delay: not a relative delay.
TEST(DelayAnswers, NonRelativeRequestsReturnAtOnceWithTheirStatus) {
    const std::int64_t absolute = 10;
    const std::uint64_t start = test_now_ns();
    EXPECT_EQ(kadenzo_sim_delay_execution(0, &absolute), static_cast<long>(0xC0000002u));
    EXPECT_EQ(kadenzo_sim_delay_execution(0, nullptr), static_cast<long>(0xC0000005u));
    EXPECT_LT(test_now_ns() - start, 2 * kSecond);
    EXPECT_EQ(kadenzo_sim_count("delay"), 2);
}

#endif  // _WIN32

// --- Each counter moved by its own event -------------------------------------

std::map<std::string, long long> all_counts() {
    std::map<std::string, long long> counts;
    for (int i = 0; const char* name = kadenzo_sim_counter_name(i); ++i) {
        counts[name] = kadenzo_sim_count(name);
    }
    return counts;
}

void delay_1ms() {
#ifdef _WIN32
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    (void)NtDelayExecution(FALSE, &interval);
#else
    const std::int64_t request = -10000;
    (void)kadenzo_sim_delay_execution(0, &request);
#endif
}

struct CounterCase {
    const char* label;
    void (*prepare)();  // before the counts are read
    void (*event)();
    std::map<std::string, long long> moved;  // by how much; delay_ns: at least
};

class CounterMovement : public ::testing::TestWithParam<CounterCase> {};

void nothing() {}
void make_ready() {
    (void)HookmanagerD3D::instance().init();
}
void register_a() {
    (void)HookmanagerD3D::instance().IDXGISwapChain_Present_register(
        "a", place(0), [](IDXGISwapChain*, unsigned, unsigned) {});
}
void ready_and_registered() {
    make_ready();
    register_a();
}
void unregister_a() {
    (void)HookmanagerD3D::instance().IDXGISwapChain_Present_unregister("a", place(0));
}
void present() {
    (void)kadenzo_sim_present(nullptr, 0, 0);
}
void hold_1ms() {
    (void)timer_call(true, 1);
}
void begin_1ms() {
    (void)timer_call(true, 1);
}
void end_1ms() {
    (void)timer_call(false, 1);
}

TEST_P(CounterMovement, OnlyTheNamedCountersMove) {
    const CounterCase& c = GetParam();
    c.prepare();
    const auto before = all_counts();
    const std::uint64_t start = test_now_ns();
    c.event();
    const std::uint64_t took = test_now_ns() - start;
    const auto after = all_counts();
    for (const auto& entry : before) {
        const std::string& name = entry.first;
        const long long value = entry.second;
        ASSERT_NE(value, -1) << name << " cannot be counted here";
        const auto expected = c.moved.find(name);
        const long long moved = after.at(name) - value;
        if (expected == c.moved.end()) {
            EXPECT_EQ(moved, 0) << name;
        } else if (name == "delay_ns") {
            EXPECT_GE(moved, expected->second) << name;
            EXPECT_LE(moved, static_cast<long long>(took)) << name;
        } else {
            EXPECT_EQ(moved, expected->second) << name;
        }
    }
    for (const auto& expected : c.moved) {
        EXPECT_TRUE(before.count(expected.first)) << "no counter " << expected.first;
    }
    kadenzo_sim_reset();
}

INSTANTIATE_TEST_SUITE_P(
    Events, CounterMovement,
    ::testing::Values(
        CounterCase{"Init", nothing, make_ready, {{"init", 1}}},
        CounterCase{
            "InitWhenNotReady", [] { kadenzo_sim_set_ready(0); }, make_ready, {{"init", 1}}},
        CounterCase{"Register", make_ready, register_a, {{"register", 1}}},
        CounterCase{"RegisterRefusedBeforeInit", nothing, register_a, {{"register", 1}}},
        CounterCase{"Unregister", ready_and_registered, unregister_a, {{"unregister", 1}}},
        CounterCase{"UnregisterOfNone", make_ready, unregister_a, {{"unregister", 1}}},
        CounterCase{"PresentWithNoCallback", nothing, present, {{"present", 1}}},
        CounterCase{"PresentWithOneCallback",
                    ready_and_registered,
                    present,
                    {{"present", 1}, {"callback", 1}}},
        CounterCase{"TimerBegin", nothing, begin_1ms, {{"timer_begin", 1}}},
        CounterCase{"TimerEnd", hold_1ms, end_1ms, {{"timer_end", 1}}},
        CounterCase{"TimerEndRefused", nothing, end_1ms, {{"timer_end", 1}, {"timer_refused", 1}}},
        CounterCase{"Delay", nothing, delay_1ms, {{"delay", 1}, {"delay_ns", 1 * kMs}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The names kadenzo_sim.h gives, in order, and nothing past them.
TEST(Counters, AreTheHeadersNamesAndUnknownNamesAreMinusOne) {
    const std::vector<std::string> names = {
        "init",        "register",  "unregister",    "present", "callback",
        "timer_begin", "timer_end", "timer_refused", "delay",   "delay_ns"};
    std::vector<std::string> listed;
    for (int i = 0; const char* name = kadenzo_sim_counter_name(i); ++i) {
        listed.push_back(name);
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(kadenzo_sim_counter_name(-1), nullptr);
    EXPECT_EQ(kadenzo_sim_count("presents"), -1);
    EXPECT_EQ(kadenzo_sim_count(""), -1);
    EXPECT_EQ(kadenzo_sim_count(nullptr), -1);
}

}  // namespace
