// The simulated host off Windows: there is no Direct3D to hook, and the winmm
// timer-resolution calls and ntdll's NtDelayExecution have stand-ins here,
// counted so that tests can see what Kadenzo asked for.

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "counters.h"
#include "kadenzo_sim.h"
#include "os.h"
#include "timer_requests.h"

namespace {
// The NTSTATUS values these calls can answer with.
constexpr long kStatusSuccess = 0;
constexpr long kStatusAlerted = 0x101;
constexpr long kStatusAccessViolation = static_cast<long>(0xC0000005u);
constexpr long kStatusNotImplemented = static_cast<long>(0xC0000002u);

enum class DelayModel : int { tick, nanosleep };
// A plain relative clock_nanosleep by default: what Linux gives, and what keeps a wait
// that the scheduler stretches short. "tick" is for predicting Windows figures.
constexpr DelayModel kDefaultDelayModel = DelayModel::nanosleep;
std::atomic<DelayModel> delay_model{kDefaultDelayModel};

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec to_timespec(int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// A waiting thread is woken by the timer interrupt: at the first tick at or after
// its due time, so a 1 us request lasts until the next tick.
int delay_to_next_tick(int64_t ns) {
    if (ns == 0) {
        // A zero delay only gives up the rest of the time slice.
        sched_yield();
        return 0;
    }
    const int64_t due = monotonic_ns() + ns;
    const int64_t tick = kadenzo_sim::resolution_ns();
    const timespec wake = to_timespec((due + tick - 1) / tick * tick);
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
}
}  // namespace

namespace kadenzo_sim {

bool install_present_hook() {
    return false;
}

bool timer_and_delay_counted() {
    return true;
}

// Every module calls the stand-ins by name, so none needs finding.
void follow_new_modules() {}

void reset_os_calls() {
    delay_model.store(kDefaultDelayModel);
    drop_requests(nullptr);
}

}  // namespace kadenzo_sim

using kadenzo_sim::Counter;
using kadenzo_sim::counter;

// Linux high-resolution timers need no resolution request; the calls are counted,
// and the requests held set the tick of the "tick" delay model.
unsigned kadenzo_sim_time_begin_period(unsigned period_ms) {
    return kadenzo_sim::begin_period(period_ms, nullptr);
}

unsigned kadenzo_sim_time_end_period(unsigned period_ms) {
    return kadenzo_sim::end_period(period_ms, nullptr);
}

long long kadenzo_sim_timer_resolution_ns(void) {
    return kadenzo_sim::resolution_ns();
}

int kadenzo_sim_set_delay_model(const char* model) {
    if (model != nullptr && strcmp(model, "tick") == 0) {
        delay_model.store(DelayModel::tick);
    } else if (model != nullptr && strcmp(model, "nanosleep") == 0) {
        delay_model.store(DelayModel::nanosleep);
    } else {
        return 0;
    }
    return 1;
}

const char* kadenzo_sim_delay_model(void) {
    return delay_model.load() == DelayModel::tick ? "tick" : "nanosleep";
}

long kadenzo_sim_delay_execution(int, const int64_t* interval_100ns) {
    ++counter(Counter::delay);
    if (interval_100ns == nullptr) {
        return kStatusAccessViolation;
    }
    const int64_t interval = *interval_100ns;
    if (interval > 0) {
        // An absolute wake-up time in Windows system time; nothing here asks for one.
        return kStatusNotImplemented;
    }
    // Longer than any run, and far enough from the limit that adding the time of
    // day cannot overflow.
    constexpr int64_t kLongestDelayNs = INT64_MAX / 4;
    const int64_t ns = interval < -(kLongestDelayNs / 100) ? kLongestDelayNs : -interval * 100;
    const int64_t start = monotonic_ns();
    int rc = 0;
    if (delay_model.load(std::memory_order_relaxed) == DelayModel::tick) {
        rc = delay_to_next_tick(ns);
    } else {
        const timespec request = to_timespec(ns);
        rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &request, nullptr);
    }
    counter(Counter::delay_ns) += monotonic_ns() - start;
    // There are no APCs here to alert a wait; a signal ends it early instead, which
    // callers see as a short delay, as they would a short timer tick on Windows.
    return rc == EINTR ? kStatusAlerted : kStatusSuccess;
}
