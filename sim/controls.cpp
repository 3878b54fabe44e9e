// The kadenzo_sim_* C interface: what tests, the demo and mod developers use to
// play the game's side of the hooks library and to read what Kadenzo asked of it.
// The timer and delay calls it declares are each platform's: os_posix.cpp,
// os_windows_imports.cpp.

#include <cstring>

#include "counters.h"
#include "kadenzo_sim.h"
#include "os.h"
#include "registry.h"

namespace {

using kadenzo_sim::Counter;

bool counted_here(Counter which) {
    switch (which) {
        case Counter::timer_begin:
        case Counter::timer_end:
        case Counter::timer_refused:
        case Counter::delay:
        case Counter::delay_ns:
            return kadenzo_sim::timer_and_delay_counted();
        default:
            return true;
    }
}

}  // namespace

int kadenzo_sim_present(void* swap_chain, unsigned sync_interval, unsigned flags) {
    return kadenzo_sim::run_present_callbacks(static_cast<IDXGISwapChain*>(swap_chain),
                                              sync_interval, flags);
}

void kadenzo_sim_set_ready(int ready) {
    kadenzo_sim::set_ready(ready != 0);
}

void kadenzo_sim_fail_next(const char* operation) {
    using kadenzo_sim::Failure;
    Failure failure = Failure::none;
    if (operation != nullptr && std::strcmp(operation, "register") == 0) {
        failure = Failure::register_call;
    } else if (operation != nullptr && std::strcmp(operation, "unregister") == 0) {
        failure = Failure::unregister_call;
    }
    kadenzo_sim::fail_next(failure);
}

long long kadenzo_sim_count(const char* what) {
    if (what == nullptr) {
        return -1;
    }
    for (std::size_t i = 0; const char* name = kadenzo_sim::counter_name(i); ++i) {
        const auto which = static_cast<Counter>(i);
        if (std::strcmp(name, what) == 0) {
            return counted_here(which) ? kadenzo_sim::counter(which).load() : -1;
        }
    }
    return -1;
}

const char* kadenzo_sim_counter_name(int index) {
    return index < 0 ? nullptr : kadenzo_sim::counter_name(static_cast<std::size_t>(index));
}

int kadenzo_sim_registered(void) {
    return kadenzo_sim::registered_callbacks();
}

void kadenzo_sim_reset(void) {
    kadenzo_sim::reset_registry();
    kadenzo_sim::reset_counters();
    kadenzo_sim::reset_os_calls();
}
