// The timer-resolution requests held in the process, per period, as winmm counts
// them for the whole process whoever makes them; and the counts of every request
// and release. Both platforms' timer calls go through here: off Windows nothing
// more happens, on Windows a call let through goes on to winmm. Uses only the
// counters.
#pragma once

namespace kadenzo_sim {

// winmm's answers.
constexpr unsigned kTimerNoError = 0;
constexpr unsigned kTimerNoCanDo = 97;

// Windows' timer tick while no request of a finer period is held (64 Hz).
constexpr long long kDefaultTickNs = 15625000;

// What the system does with a request or a release let through: winmm's own call
// on Windows. Off Windows there is none (nullptr), and the call succeeds.
using PeriodCall = unsigned (*)(unsigned period_ms);

// One timeBeginPeriod(period_ms), counted as "timer_begin". A period of 1 to
// 1000 ms goes on to `system`, and is held once granted; any other is refused
// with kTimerNoCanDo.
unsigned begin_period(unsigned period_ms, PeriodCall system);

// One timeEndPeriod(period_ms), counted as "timer_end". With a request of that
// period held, one is dropped and the release goes on to `system`. With none, it
// is refused with kTimerNoCanDo, counted as "timer_refused", and not passed on.
unsigned end_period(unsigned period_ms, PeriodCall system);

// The timer resolution the held requests ask for: the finest period held, or
// kDefaultTickNs when none finer than that is.
long long resolution_ns();

// Releases every request held, each through `system`, so that the system holds
// none of them any longer.
void drop_requests(PeriodCall system);

}  // namespace kadenzo_sim
