// What the simulated host has been asked so far, read in one go, for tests to
// compare with what they expect.
#pragma once

#include <ostream>

#include "kadenzo_sim.h"

namespace kadenzo_test {

// The host's counters (-1 for any that cannot be counted) and the number of
// callbacks registered now. The first six come first so that a table can
// give just those: {init, register, unregister, timer_begin, timer_end,
// registered}.
struct HostCounts {
    long long init = 0;
    long long register_calls = 0;
    long long unregister_calls = 0;
    long long timer_begin = 0;
    long long timer_end = 0;
    int registered = 0;
    long long present = 0;
    long long callback = 0;
    long long timer_refused = 0;
    long long delay = 0;

    static HostCounts now() {
        HostCounts c;
        c.init = kadenzo_sim_count("init");
        c.register_calls = kadenzo_sim_count("register");
        c.unregister_calls = kadenzo_sim_count("unregister");
        c.timer_begin = kadenzo_sim_count("timer_begin");
        c.timer_end = kadenzo_sim_count("timer_end");
        c.registered = kadenzo_sim_registered();
        c.present = kadenzo_sim_count("present");
        c.callback = kadenzo_sim_count("callback");
        c.timer_refused = kadenzo_sim_count("timer_refused");
        c.delay = kadenzo_sim_count("delay");
        return c;
    }
};

inline std::ostream& operator<<(std::ostream& os, const HostCounts& c) {
    return os << "{init " << c.init << ", register " << c.register_calls << ", unregister "
              << c.unregister_calls << ", timer_begin " << c.timer_begin << ", timer_end "
              << c.timer_end << ", registered " << c.registered << ", present " << c.present
              << ", callback " << c.callback << ", timer_refused " << c.timer_refused << ", delay "
              << c.delay << "}";
}

}  // namespace kadenzo_test
