// The simulated host's C interface: what a test, the demo or a mod developer uses
// (through ctypes, or directly from C or C++) to play the game's side of the hooks
// library and to watch what Kadenzo asked of it. C compiles it too
// (sim/include_from_c.c), so it includes no C++ header.
#pragma once

#include <stdint.h>

// Exported from the host's library as ovalix_native_hooks.h exports the hooks
// library's class, which is C++ and so not included here.
#if defined(_WIN32)
#if defined(OVALIX_NATIVE_HOOKS_BUILD)
#define KADENZO_SIM_EXPORT __declspec(dllexport)
#else
#define KADENZO_SIM_EXPORT __declspec(dllimport)
#endif
#else
#define KADENZO_SIM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KADENZO_SIM_API extern "C" KADENZO_SIM_EXPORT
#else
#define KADENZO_SIM_API KADENZO_SIM_EXPORT
#endif

// One Present as the game makes it: runs every registered callback, on the
// calling thread, with these arguments. Returns how many callbacks ran.
KADENZO_SIM_API int kadenzo_sim_present(void* swap_chain, unsigned sync_interval, unsigned flags);

// Whether init() can make the manager ready (non-zero, the default) or not.
// Clearing it does not undo a manager that is already ready.
KADENZO_SIM_API void kadenzo_sim_set_ready(int ready);

// The next call of the named operation, "register" or "unregister", throws
// std::runtime_error whose message names it, and does nothing else. Any other
// name (or NULL) clears a pending failure.
KADENZO_SIM_API void kadenzo_sim_fail_next(const char* operation);

// How many calls so far of "init", "register", "unregister", "present",
// "callback", "timer_begin", "timer_end" or "delay", how many of the
// "timer_end" calls were refused ("timer_refused"), or how long the delays
// lasted in all, in ns ("delay_ns"). The timer and delay counts take in every
// call the process's own modules make: of the stand-ins off Windows, and on
// Windows of winmm's and ntdll's calls, which the host counts on their way (see
// kadenzo_sim_time_begin_period). -1 for a name that is not known, or for those
// counts where they cannot be taken.
KADENZO_SIM_API long long kadenzo_sim_count(const char* what);

// The name of counter number `index` (0, 1, ...) as kadenzo_sim_count takes it,
// or NULL past the last: how tools list every counter without a copy of the
// names.
KADENZO_SIM_API const char* kadenzo_sim_counter_name(int index);

// How many callbacks are registered now.
KADENZO_SIM_API int kadenzo_sim_registered(void);

// Back to the state at load: not initialised, nothing registered, counters at
// zero, ready by default, no timer period requests held (on Windows each is
// given back to winmm) and, off Windows, the default delay model. Waits for
// callbacks in progress to return.
KADENZO_SIM_API void kadenzo_sim_reset(void);

// timeBeginPeriod and timeEndPeriod as the host sees them. Off Windows these are
// stand-ins, and Linux needs no request; on Windows every call of the process's
// own modules (the system's DLLs aside) is led through here on its way to winmm,
// and these two functions are those calls.
//
// As winmm does, requests are counted per period for the whole process, whoever
// makes them: a test may hold one of its own, as a game holds its own
// timeBeginPeriod(1) for its whole run, and any release of that period cancels
// one request, its own or another's. A release with no request of its period
// outstanding is refused with TIMERR_NOCANDO (97), changes nothing and is not
// passed on; so is a request of a period outside 1 to 1000 ms. Otherwise they
// return TIMERR_NOERROR (0), or on Windows what winmm answers.
KADENZO_SIM_API unsigned kadenzo_sim_time_begin_period(unsigned period_ms);
KADENZO_SIM_API unsigned kadenzo_sim_time_end_period(unsigned period_ms);

// The timer resolution the requests held ask for, in ns: the finest period with
// a request outstanding (1 to 15 ms), or Windows' default 15,625,000 when none
// is.
KADENZO_SIM_API long long kadenzo_sim_timer_resolution_ns(void);

#ifndef _WIN32
// Stand-in for NtDelayExecution, so that tests can count the delays: the same
// meaning (a negative interval is relative, in 100-ns units). On Windows the
// process's calls of NtDelayExecution itself are counted; one that asks for
// anything but a relative delay stops the run with a message.
KADENZO_SIM_API long kadenzo_sim_delay_execution(int alertable, const int64_t* interval_100ns);

// How long kadenzo_sim_delay_execution really blocks. Returns 1, or 0 for an
// unknown name (NULL included), which changes nothing. kadenzo_sim_reset goes
// back to "nanosleep".
//  "nanosleep" (the default): a plain relative clock_nanosleep of the requested
//    time, which on Linux wakes late by the kernel's wake-up time whatever the
//    request (docs/how-it-waits.md); period requests have no effect.
//  "tick": as on Windows, the thread wakes at the first timer tick
//    at or after the requested time. Ticks fall on whole multiples of the tick on
//    the monotonic clock: 1 ms while a kadenzo_sim_time_begin_period(1) request is
//    held (the finest held period, 1 to 15 ms), 15.625 ms while none is. A 1 us
//    delay thus lasts up to one tick, as players see it.
KADENZO_SIM_API int kadenzo_sim_set_delay_model(const char* model);

// The name of the delay model in force, "tick" or "nanosleep".
KADENZO_SIM_API const char* kadenzo_sim_delay_model(void);
#endif
