#include "counters.h"

namespace kadenzo_sim {
namespace {

constexpr std::size_t kCounters = static_cast<std::size_t>(Counter::count_of_counters);

// In the order of Counter: the one list of the names tests and tools see.
constexpr const char* kNames[kCounters] = {
    "init",        "register",  "unregister",    "present", "callback",
    "timer_begin", "timer_end", "timer_refused", "delay",   "delay_ns",
};

std::atomic<long long>* counters() {
    static auto* const values = new std::atomic<long long>[kCounters]();
    return values;
}

}  // namespace

std::atomic<long long>& counter(Counter which) {
    return counters()[static_cast<std::size_t>(which)];
}

const char* counter_name(std::size_t index) {
    return index < kCounters ? kNames[index] : nullptr;
}

void reset_counters() {
    for (std::size_t i = 0; i < kCounters; ++i) {
        counters()[i].store(0);
    }
}

}  // namespace kadenzo_sim
