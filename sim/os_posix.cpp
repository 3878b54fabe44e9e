// Stand-ins for the winmm timer-resolution calls and ntdll's NtDelayExecution,
// counted so that tests can see what Kadenzo asked for.

#include <errno.h>
#include <time.h>

#include "counters.h"
#include "kadenzo_sim.h"

namespace {
// The NTSTATUS values these calls can answer with.
constexpr long kStatusSuccess = 0;
constexpr long kStatusAlerted = 0x101;
constexpr long kStatusAccessViolation = static_cast<long>(0xC0000005u);
constexpr long kStatusNotImplemented = static_cast<long>(0xC0000002u);
}  // namespace

// Linux high-resolution timers need no resolution request; only the calls are kept.
unsigned kadenzo_sim_time_begin_period(unsigned) {
    ++kadenzo_sim::counters().timer_begin;
    return 0;
}

unsigned kadenzo_sim_time_end_period(unsigned) {
    ++kadenzo_sim::counters().timer_end;
    return 0;
}

long kadenzo_sim_delay_execution(int, const int64_t* interval_100ns) {
    ++kadenzo_sim::counters().delay;
    if (interval_100ns == nullptr) {
        return kStatusAccessViolation;
    }
    const int64_t interval = *interval_100ns;
    if (interval > 0) {
        // An absolute wake-up time in Windows system time; nothing here asks for one.
        return kStatusNotImplemented;
    }
    const int64_t ns = -interval * 100;
    timespec request{};
    request.tv_sec = static_cast<time_t>(ns / 1000000000);
    request.tv_nsec = static_cast<long>(ns % 1000000000);
    // There are no APCs here to alert a wait; a signal ends it early instead, which
    // callers see as a short delay, as they would a short timer tick on Windows.
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &request, nullptr);
    return rc == EINTR ? kStatusAlerted : kStatusSuccess;
}
