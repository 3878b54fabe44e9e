// The platform layer off Windows: the delay and the timer requests go to the
// simulated host, which stands in for ntdll and winmm there and counts them.

#include "platform/platform.h"

#include "kadenzo_sim.h"

namespace kadenzo {
namespace platform {

void delay(std::int64_t interval_100ns) noexcept {
    // A relative clock_nanosleep on CLOCK_MONOTONIC inside the host; a 1 us
    // request on Linux wakes after tens of microseconds, not at a 1 ms tick.
    (void)kadenzo_sim_delay_execution(0, &interval_100ns);
}

bool request_timer_resolution_1ms() noexcept {
    return kadenzo_sim_time_begin_period(1) == 0;
}

void release_timer_resolution_1ms() noexcept {
    (void)kadenzo_sim_time_end_period(1);
}

}  // namespace platform
}  // namespace kadenzo
