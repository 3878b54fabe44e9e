#include "timer_requests.h"

#include <atomic>

#include "counters.h"

namespace kadenzo_sim {
namespace {

// Far beyond any resolution a program asks for; winmm grants longer periods, up
// to a maximum of its own, which nothing here relies on.
constexpr unsigned kLongestPeriodMs = 1000;
// A request of a coarser period than the default tick changes nothing.
constexpr unsigned kCoarsestFinerPeriodMs = 15;

// Requests held, by period in ms.
std::atomic<int> held_periods[kLongestPeriodMs + 1];

bool trackable(unsigned period_ms) {
    return period_ms >= 1 && period_ms <= kLongestPeriodMs;
}

unsigned ask(PeriodCall system, unsigned period_ms) {
    return system != nullptr ? system(period_ms) : kTimerNoError;
}

}  // namespace

unsigned begin_period(unsigned period_ms, PeriodCall system) {
    ++counter(Counter::timer_begin);
    if (!trackable(period_ms)) {
        return kTimerNoCanDo;
    }
    const unsigned result = ask(system, period_ms);
    if (result == kTimerNoError) {
        ++held_periods[period_ms];
    }
    return result;
}

unsigned end_period(unsigned period_ms, PeriodCall system) {
    ++counter(Counter::timer_end);
    if (trackable(period_ms)) {
        int held = held_periods[period_ms].load();
        while (held > 0 && !held_periods[period_ms].compare_exchange_weak(held, held - 1)) {
        }
        if (held > 0) {
            return ask(system, period_ms);
        }
    }
    // Nothing of this period to release: winmm refuses and changes nothing.
    ++counter(Counter::timer_refused);
    return kTimerNoCanDo;
}

long long resolution_ns() {
    for (unsigned period = 1; period <= kCoarsestFinerPeriodMs; ++period) {
        if (held_periods[period].load(std::memory_order_relaxed) > 0) {
            return static_cast<long long>(period) * 1000000;
        }
    }
    return kDefaultTickNs;
}

void drop_requests(PeriodCall system) {
    for (unsigned period = 1; period <= kLongestPeriodMs; ++period) {
        for (int held = held_periods[period].exchange(0); held > 0; --held) {
            (void)ask(system, period);
        }
    }
}

}  // namespace kadenzo_sim
