// Virtual-time side of the platform layer: the clock is a number that only
// delays and pauses move, so a test can tell to the nanosecond when the pacer
// lets a frame go and what it asked the kernel for. Timer requests go to the
// simulated host, whose resolution the tick model follows.

#include <algorithm>
#include <limits>
#include <utility>

#include "kadenzo_sim.h"
#include "platform/platform.h"
#include "platform/virtual_time.h"

namespace kadenzo {
namespace {

struct Action {
    std::uint64_t at_ns;
    std::uint64_t order;
    std::function<void()> run;
};

struct State {
    std::uint64_t now_ns = virtual_time::kStartNs;
    std::uint64_t pause_step_ns = virtual_time::kDefaultPauseStepNs;
    std::uint64_t read_step_ns = 0;
    virtual_time::DelayModel model = virtual_time::DelayModel::tick;
    std::uint64_t lateness_ns = 0;
    std::vector<Action> actions;
    std::uint64_t scheduled = 0;
    std::vector<virtual_time::Delay> delays;
    std::uint64_t pauses = 0;
};

State state;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Far-off instants saturate instead of wrapping round to the past.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return b > kMax - a ? kMax : a + b;
}

// Runs the actions due by `end_ns` in time order, each at its own instant, then
// leaves the clock at `end_ns`. An action may schedule another, which runs too if
// it is due by then.
void move_to(std::uint64_t end_ns) {
    for (;;) {
        auto due = state.actions.end();
        for (auto it = state.actions.begin(); it != state.actions.end(); ++it) {
            if (it->at_ns <= end_ns && (due == state.actions.end() || it->at_ns < due->at_ns ||
                                        (it->at_ns == due->at_ns && it->order < due->order))) {
                due = it;
            }
        }
        if (due == state.actions.end()) {
            break;
        }
        Action action = std::move(*due);
        state.actions.erase(due);
        state.now_ns = std::max(state.now_ns, action.at_ns);
        action.run();
    }
    state.now_ns = std::max(state.now_ns, end_ns);
}

std::uint64_t wake_ns(std::uint64_t start_ns, std::uint64_t request_ns) {
    const std::uint64_t due = add(start_ns, request_ns);
    if (state.model == virtual_time::DelayModel::nanosleep) {
        return due;
    }
    const auto tick = static_cast<std::uint64_t>(kadenzo_sim_timer_resolution_ns());
    if (due % tick == 0) {
        return due;
    }
    return add(due - due % tick, tick);
}

}  // namespace

namespace platform {

std::uint64_t now_ns() noexcept {
    if (state.read_step_ns != 0) {
        move_to(add(state.now_ns, state.read_step_ns));
    }
    return state.now_ns;
}

void delay(std::int64_t interval_100ns) noexcept {
    // Only relative delays are modelled; anything else returns at once (late by
    // the lateness), as the pacer never asks for one.
    std::uint64_t request_ns = 0;
    if (interval_100ns < 0) {
        const std::uint64_t units = 0 - static_cast<std::uint64_t>(interval_100ns);
        request_ns = units > kMax / 100 ? kMax : units * 100;
    }
    // The wake-up is fixed here, even if an action inside the delay changes the
    // timer resolution: on Windows a wait's due time is set when it starts, and
    // the pacer's 1 us request is due long before anything inside it can run, so
    // the thread wakes at the next timer interrupt, already set at the old rate.
    // Only a request longer than a tick could see the new rate, and the cap asks
    // for those only where delays do not wait for ticks at all.
    const std::uint64_t start = state.now_ns;
    const std::uint64_t end = add(wake_ns(start, request_ns), state.lateness_ns);
    state.delays.push_back(virtual_time::Delay{interval_100ns, start, end});
    move_to(end);
}

void pause_hint() noexcept {
    ++state.pauses;
    move_to(add(state.now_ns, state.pause_step_ns));
}

bool request_timer_resolution_1ms() noexcept {
    return kadenzo_sim_time_begin_period(1) == 0;
}

void release_timer_resolution_1ms() noexcept {
    (void)kadenzo_sim_time_end_period(1);
}

}  // namespace platform

namespace virtual_time {

void reset() {
    state = State{};
}

void set_now_ns(std::uint64_t ns) {
    state.now_ns = ns;
}

void advance_ns(std::uint64_t ns) {
    move_to(add(state.now_ns, ns));
}

std::uint64_t now_ns() {
    return state.now_ns;
}

void set_pause_step_ns(std::uint64_t ns) {
    state.pause_step_ns = ns;
}

void set_read_step_ns(std::uint64_t ns) {
    state.read_step_ns = ns;
}

void set_delay_model(DelayModel model, std::uint64_t lateness_ns) {
    state.model = model;
    state.lateness_ns = lateness_ns;
}

void schedule_at(std::uint64_t at_ns, std::function<void()> action) {
    state.actions.push_back(Action{at_ns, state.scheduled++, std::move(action)});
}

std::size_t pending_actions() {
    return state.actions.size();
}

const std::vector<Delay>& delays() {
    return state.delays;
}

std::uint64_t pauses() {
    return state.pauses;
}

}  // namespace virtual_time
}  // namespace kadenzo
