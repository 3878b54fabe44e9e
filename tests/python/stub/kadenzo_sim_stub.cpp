// A stand-in for the simulated host's library with its C interface only, for the
// wrapper's tests (tests/python/test_sim_wrapper.py): every kadenzo_sim_*
// function writes one line of what it was handed to a log and returns what the
// test set, so that the test sees exactly what python/kadenzo_sim.py passes on
// and what it makes of each answer. Built from kadenzo_sim.h, so that each
// definition here is the header's own declaration.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kadenzo_sim.h"

// The stub's own controls, exported alongside the interface it stands in for.
KADENZO_SIM_API const char* kadenzo_stub_log(void);
KADENZO_SIM_API void kadenzo_stub_clear(void);
// What every function with a number for an answer returns from now on.
KADENZO_SIM_API void kadenzo_stub_set_result(long long result);
// How many counters kadenzo_sim_counter_name lists: "c0", "c1", ...
KADENZO_SIM_API void kadenzo_stub_set_counters(int count);
// What kadenzo_sim_delay_model returns (NULL included).
KADENZO_SIM_API void kadenzo_stub_set_delay_model_name(const char* name);

namespace {

std::string log_text;
long long result = 0;
int counters = 0;
std::string counter_names[64];
std::string delay_model_name = "nanosleep";
bool delay_model_null = false;

void add(const std::string& line) {
    log_text += line;
    log_text += '\n';
}

std::string text(const char* s) {
    return s == nullptr ? std::string("NULL") : "\"" + std::string(s) + "\"";
}

std::string number(unsigned long long n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%llu", n);
    return buffer;
}

std::string signed_number(long long n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", n);
    return buffer;
}

}  // namespace

const char* kadenzo_stub_log(void) {
    return log_text.c_str();
}

void kadenzo_stub_clear(void) {
    log_text.clear();
}

void kadenzo_stub_set_result(long long value) {
    result = value;
}

void kadenzo_stub_set_counters(int count) {
    counters = count < 0 ? 0 : count > 64 ? 64 : count;
    for (int i = 0; i < counters; ++i) {
        counter_names[i] = "c" + number(static_cast<unsigned>(i));
    }
}

void kadenzo_stub_set_delay_model_name(const char* name) {
    delay_model_null = name == nullptr;
    delay_model_name = name == nullptr ? "" : name;
}

int kadenzo_sim_present(void* swap_chain, unsigned sync_interval, unsigned flags) {
    add("present " + number(reinterpret_cast<std::uintptr_t>(swap_chain)) + " " +
        number(sync_interval) + " " + number(flags));
    return static_cast<int>(result);
}

void kadenzo_sim_set_ready(int ready) {
    add("set_ready " + signed_number(ready));
}

void kadenzo_sim_fail_next(const char* operation) {
    add("fail_next " + text(operation));
}

long long kadenzo_sim_count(const char* what) {
    add("count " + text(what));
    return result;
}

// Not logged: the wrapper lists the counters once, as it loads.
const char* kadenzo_sim_counter_name(int index) {
    return index >= 0 && index < counters ? counter_names[index].c_str() : nullptr;
}

int kadenzo_sim_registered(void) {
    add("registered");
    return static_cast<int>(result);
}

void kadenzo_sim_reset(void) {
    add("reset");
}

unsigned kadenzo_sim_time_begin_period(unsigned period_ms) {
    add("time_begin_period " + number(period_ms));
    return static_cast<unsigned>(result);
}

unsigned kadenzo_sim_time_end_period(unsigned period_ms) {
    add("time_end_period " + number(period_ms));
    return static_cast<unsigned>(result);
}

long long kadenzo_sim_timer_resolution_ns(void) {
    add("timer_resolution_ns");
    return result;
}

#ifndef _WIN32
long kadenzo_sim_delay_execution(int alertable, const int64_t* interval_100ns) {
    add("delay_execution " + signed_number(alertable) + " " +
        (interval_100ns == nullptr ? std::string("NULL") : signed_number(*interval_100ns)));
    return static_cast<long>(result);
}

int kadenzo_sim_set_delay_model(const char* model) {
    add("set_delay_model " + text(model));
    return static_cast<int>(result);
}

const char* kadenzo_sim_delay_model(void) {
    add("delay_model");
    return delay_model_null ? nullptr : delay_model_name.c_str();
}
#endif
