// Call counters shared by the simulated host's translation units.
#pragma once

#include <atomic>

namespace kadenzo_sim {

struct Counters {
    std::atomic<long long> init{0};
    std::atomic<long long> register_calls{0};
    std::atomic<long long> unregister_calls{0};
    std::atomic<long long> present{0};
    std::atomic<long long> callback{0};
    std::atomic<long long> timer_begin{0};
    std::atomic<long long> timer_end{0};
    std::atomic<long long> timer_refused{0};
    std::atomic<long long> delay{0};
};

// Lives until the process ends, so a present racing with exit stays safe.
Counters& counters();

#ifndef _WIN32
// Drops the timer period requests held and restores the default delay model.
void reset_os_stand_ins();
#endif

}  // namespace kadenzo_sim
