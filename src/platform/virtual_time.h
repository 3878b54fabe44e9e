// Control of the virtual-time platform (platform_virtual.cpp), which
// kadenzo_core_virtual builds the pacer against: tests and the fuzzer set the
// clock, choose how kernel delays behave, run actions at chosen instants and read
// what the pacer asked for.
//
// Virtual time moves only when the pacer (or the caller) delays or pauses, and,
// if set_read_step_ns() says so, when the clock is read: by default reading the
// clock costs nothing. It is one process-wide clock with no lock;
// the pacer, the actions and the caller use it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kadenzo {
namespace virtual_time {

// How a delay() request turns into virtual time.
enum class DelayModel {
    // As on Windows: the thread wakes at the first tick boundary at or after
    // now + request; ticks fall on whole multiples of the timer resolution the
    // simulated host reports (1 ms while a 1 ms request is held, 15.625 ms
    // otherwise).
    tick,
    // As under Wine or Linux nanosleep: the thread wakes at now + request.
    nanosleep,
};

// One delay() call as the platform saw it.
struct Delay {
    std::int64_t request_100ns;  // as the caller passed it: negative, relative
    std::uint64_t start_ns;
    std::uint64_t end_ns;
};

// The state after load: time at kStartNs, pause step kDefaultPauseStepNs, reads
// that take no time, the tick model without lateness, no actions, no delays or
// pauses counted. Leaves the simulated host (and so the timer requests held) alone.
void reset();

// A real steady clock never reads 0, which the pacer takes for "no frame yet".
constexpr std::uint64_t kStartNs = 1000000000;
constexpr std::uint64_t kDefaultPauseStepNs = 40;

// Moves the clock to `ns`, forwards or back, without running any action.
void set_now_ns(std::uint64_t ns);
// Moves the clock on by `ns`, running the actions due on the way, as a delay does.
void advance_ns(std::uint64_t ns);
std::uint64_t now_ns();

// How far each pause_hint() moves the clock; with 0 a spin never ends.
void set_pause_step_ns(std::uint64_t ns);
// How far each platform::now_ns() moves the clock before it reads it, running
// the actions due on the way; 0 (the default) for a read that takes no time. A
// spin with no pause hint ends only with a step.
void set_read_step_ns(std::uint64_t ns);

// The model for the delays from now on, and how much later than the model says
// each delay wakes (the scheduler's wake-up latency).
void set_delay_model(DelayModel model, std::uint64_t lateness_ns = 0);

// Runs `action` once, when a delay, a pause or advance_ns() carries the clock to
// `at_ns` or past it: the clock stops at `at_ns` (or stays where it is, when that
// is already later), the action runs on the calling thread, then the clock goes
// on to where the delay or pause ends. The end of a delay is fixed when it starts,
// whatever the action changes. Actions due at the same instant run in the order
// they were scheduled.
void schedule_at(std::uint64_t at_ns, std::function<void()> action);
// Actions scheduled and not yet run.
std::size_t pending_actions();

// Every delay() call since reset(), in order, and how many pause_hint() calls.
const std::vector<Delay>& delays();
std::uint64_t pauses();

}  // namespace virtual_time
}  // namespace kadenzo
