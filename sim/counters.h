// Call counters of the simulated host, which every part of it bumps and the C
// interface reads. Depends on nothing else in the host.
#pragma once

#include <atomic>
#include <cstddef>

namespace kadenzo_sim {

enum class Counter : std::size_t {
    init,
    register_calls,
    unregister_calls,
    present,
    callback,
    timer_begin,
    timer_end,
    timer_refused,
    delay,
    delay_ns,  // how long the kernel delays lasted, in all
    count_of_counters,
};

// Lives until the process ends, so that a present racing with exit stays safe.
std::atomic<long long>& counter(Counter which);

// The public name of each counter, as kadenzo_sim_count takes it; nullptr past
// the last one.
const char* counter_name(std::size_t index);

// Sets every counter back to zero.
void reset_counters();

}  // namespace kadenzo_sim
