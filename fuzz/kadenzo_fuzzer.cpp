// libFuzzer target: random sequences of what scripts and the game do to Kadenzo,
// played against the simulated host on virtual time, with the expected state kept
// alongside and compared after every step.
//
// An input first picks how the kernel delays (ticks as on Windows, or ending when
// asked as under Wine and Linux), how late they wake and how long a pause lasts.
// Then it is a list of steps: construct or destroy one of a few instances,
// set_target_fps with any int, set_hook_status, let the game work for a while,
// present a frame (optionally with a target change at a chosen instant within
// its wait), make the manager ready or not, and make the host's next register
// or unregister throw. After each step:
//   - every result and exception is the documented one;
//   - every live instance's interval is 1e9 / fps, or unchanged after a
//     negative rate;
//   - the host holds exactly the registration expected, its counters match, and
//     every timer request is given back by the instance that made it;
//   - a present runs exactly the registered instance's callback, and the frame
//     is let go at the first moment the wait tests the clock and finds one
//     interval (the one in force then) passed since that instance's previous
//     release: the moments of testing are the entry, the end of every kernel
//     delay and of every pause, as the virtual clock records them; a delay is
//     made only where more than 2 ms remain, a pause only where at most 2 ms do;
//   - the storage of destroyed instances is untouched (and poisoned for ASan),
//     so no callback has run after unregister.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "host_counts.h"
#include "interval.h"
#include "kadenzo_sim.h"
#include "kept_slot.h"
#include "platform/virtual_time.h"

namespace {

using kadenzo::Kadenzo;
using kadenzo_test::HostCounts;
using kadenzo_test::interval_for;
using kadenzo_test::KeptSlot;

namespace vt = kadenzo::virtual_time;

constexpr int kSlots = 4;
constexpr std::uint64_t kSpinThresholdNs = 2000000;
constexpr std::uint64_t kLongestWorkNs = 50000000;
constexpr std::uint64_t kPauseStepsNs[] = {20, 40, 100, 1000, 3000};
constexpr int kInterestingRates[] = {0,      1,          -1,         60,      144,    10000,
                                     100000, 1000000000, 1000000001, INT_MAX, INT_MIN};

[[noreturn]] void fail(const char* check, int line) {
    std::fprintf(stderr, "kadenzo_fuzzer: check failed at line %d: %s\n", line, check);
    std::abort();
}
#define CHECK(condition)                \
    do {                                \
        if (!(condition)) {             \
            fail(#condition, __LINE__); \
        }                               \
    } while (0)

enum class Pending { none, register_call, unregister_call };

// What the host and the instances should show.
struct Model {
    bool ready = true;
    bool inited = false;
    Pending pending = Pending::none;
    int owner = -1;     // the slot whose callback is registered, or -1
    HostCounts counts;  // the host's counters; `registered` is not used
    std::array<std::uint64_t, kSlots> interval{};
    // What each instance has taken: a registration of its own, and timer requests.
    std::array<bool, kSlots> holds{};
    std::array<long long, kSlots> requests{};
    // Each instance's last release, by the virtual clock when its callback
    // returned; 0 before its first.
    std::array<std::uint64_t, kSlots> released{};
    bool ticks = true;  // delays end on timer ticks (Windows)
    std::uint64_t pause_step_ns = 40;
};

void check_state(Model& m, std::array<KeptSlot, kSlots>& slots) {
    const HostCounts got = HostCounts::now();
    CHECK(got.init == m.counts.init);
    CHECK(got.register_calls == m.counts.register_calls);
    CHECK(got.unregister_calls == m.counts.unregister_calls);
    CHECK(got.timer_begin == m.counts.timer_begin);
    CHECK(got.timer_end == m.counts.timer_end);
    CHECK(got.timer_refused == 0);
    CHECK(got.present == m.counts.present);
    CHECK(got.callback == m.counts.callback);
    CHECK(kadenzo_sim_registered() == (m.owner >= 0 ? 1 : 0));
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].live()) {
            CHECK(slots[i].get().get_frame_interval_ns() == m.interval[i]);
        } else {
            CHECK(slots[i].untouched());
        }
    }
}

// What a switch gave back: its result, or that the host's exception passed out.
struct Switched {
    bool result = false;
    bool threw = false;
};

Switched switch_hook(Kadenzo& k, bool status) {
    Switched s;
    try {
        s.result = k.set_hook_status(status);
    } catch (const std::runtime_error&) {
        s.threw = true;
    }
    return s;
}

void switch_on(Model& m, Kadenzo& k, int slot) {
    ++m.counts.init;
    m.inited = m.inited || m.ready;
    const Switched got = switch_hook(k, true);
    if (m.inited) {
        ++m.counts.register_calls;
        if (m.pending == Pending::register_call) {
            // Passes out before anything is registered or requested.
            m.pending = Pending::none;
            CHECK(got.threw);
            return;
        }
        m.owner = slot;  // a repeated name replaces the registration
        m.holds[slot] = true;
    }
    // True exactly when the manager is ready and took the callback.
    CHECK(!got.threw && got.result == m.inited);
    ++m.counts.timer_begin;
    ++m.requests[slot];
}

// Everything the instance in `slot` took is given back.
void release_requests(Model& m, int slot) {
    m.counts.timer_end += m.requests[slot];
    m.requests[slot] = 0;
}

void switch_off(Model& m, Kadenzo& k, int slot) {
    const Switched got = switch_hook(k, false);
    if (m.inited && m.holds[slot]) {
        ++m.counts.unregister_calls;
        if (m.pending == Pending::unregister_call) {
            // Passes out with the registration and the timer requests kept.
            m.pending = Pending::none;
            CHECK(got.threw);
            return;
        }
        m.owner = -1;  // by name: whichever instance registered last
        m.holds[slot] = false;
    }
    CHECK(!got.threw && got.result == m.inited);
    release_requests(m, slot);
}

void destroy(Model& m, std::array<KeptSlot, kSlots>& slots, int slot) {
    slots[slot].destroy();  // the destructor must let nothing out
    if (m.inited && m.holds[slot]) {
        ++m.counts.unregister_calls;
        if (m.pending == Pending::unregister_call) {
            m.pending = Pending::none;
            ++m.counts.unregister_calls;  // retried once
        }
        m.owner = -1;
        m.holds[slot] = false;
    }
    release_requests(m, slot);
}

// The interval in force at virtual instant `t`: `before` until `change_at` (0: no
// change), `after` from then on.
struct IntervalPlan {
    std::uint64_t before;
    std::uint64_t after;
    std::uint64_t change_at;
    std::uint64_t at(std::uint64_t t) const {
        return change_at != 0 && t >= change_at ? after : before;
    }
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0);
}

// Checks one paced frame against the virtual clock's record of it: entered at
// `entry`, previous release `prev`, let go at `release`, with `delays` and
// `pauses` made meanwhile. Walks the moments at which the wait tests the clock,
// each one a delay's or a pause's end, and requires the release at the first
// that finds its interval passed.
void check_wait(const Model& m, const IntervalPlan& plan, std::uint64_t prev, std::uint64_t entry,
                std::uint64_t release, const vt::Delay* delays, std::size_t delay_count,
                std::uint64_t pauses) {
    std::uint64_t t = entry;
    std::size_t d = 0;
    std::uint64_t pauses_seen = 0;
    for (;;) {
        const std::uint64_t interval = plan.at(t);
        if (t - prev >= interval) {
            CHECK(release == t);
            CHECK(d == delay_count);
            CHECK(pauses_seen == pauses);
            return;
        }
        CHECK(t < release);
        if (interval - (t - prev) > kSpinThresholdNs) {
            // A delay, and only here; its length is the kernel's (the model's).
            CHECK(d < delay_count && delays[d].start_ns == t);
            const std::int64_t request = delays[d].request_100ns;
            CHECK(m.ticks ? request == -10 : (request <= -10 && request >= -10000));
            t = delays[d++].end_ns;
            continue;
        }
        // A spin: the clock is tested after every pause. With the interval as it
        // stands, the spin ends at the first pause past the deadline; a change due
        // before that is seen at the first pause that reaches it.
        CHECK(d == delay_count || delays[d].start_ns > t);
        std::uint64_t steps = ceil_div(prev + interval - t, m.pause_step_ns);
        if (plan.change_at > t) {
            steps = std::min(steps, ceil_div(plan.change_at - t, m.pause_step_ns));
        }
        t += steps * m.pause_step_ns;
        pauses_seen += steps;
    }
}

void present(Model& m, std::array<KeptSlot, kSlots>& slots, FuzzedDataProvider& in) {
    std::array<std::uint64_t, kSlots> before{};
    for (int i = 0; i < kSlots; ++i) {
        before[i] = slots[i].live() ? slots[i].get().get_last_frame_ns() : 0;
    }
    const std::uint64_t entry = vt::now_ns();
    IntervalPlan plan{0, 0, 0};
    if (m.owner >= 0) {
        plan.before = m.interval[m.owner];
        plan.after = plan.before;
        // The script changes the rate at an instant that may fall inside the
        // wait, in a delay or in the spin; if the frame goes first, the change
        // happens while the game works on the next one.
        if (in.ConsumeBool()) {
            const int owner = m.owner;
            const int fps = in.ConsumeBool() ? in.PickValueInArray(kInterestingRates)
                                             : in.ConsumeIntegral<int>();
            plan.change_at =
                entry + 1 +
                in.ConsumeIntegralInRange<std::uint64_t>(
                    0, std::min<std::uint64_t>(plan.before, 1000000000) + 3 * kSpinThresholdNs);
            plan.after = interval_for(fps, plan.before);
            vt::schedule_at(plan.change_at, [&m, &slots, owner, fps] {
                CHECK(slots[owner].get().set_target_fps(fps) == (fps >= 0));
                m.interval[owner] = interval_for(fps, m.interval[owner]);
            });
        }
    }
    const std::size_t delays_before = vt::delays().size();
    const std::uint64_t pauses_before = vt::pauses();

    const int ran = kadenzo_sim_present(nullptr, 0, 0);
    ++m.counts.present;
    CHECK(ran == (m.owner >= 0 ? 1 : 0));
    m.counts.callback += ran;
    const std::uint64_t release = vt::now_ns();
    const std::size_t delay_count = vt::delays().size() - delays_before;
    const std::uint64_t pauses = vt::pauses() - pauses_before;

    if (m.owner >= 0) {
        const std::uint64_t prev = m.released[m.owner];
        if (prev == 0 || plan.at(entry) == 0) {
            // No previous frame, or no pacing: let go at once.
            CHECK(release == entry && delay_count == 0 && pauses == 0);
        } else {
            check_wait(m, plan, prev, entry, release, vt::delays().data() + delays_before,
                       delay_count, pauses);
        }
        m.released[m.owner] = release;
    } else {
        CHECK(release == entry && delay_count == 0 && pauses == 0);
    }
    if (plan.change_at > release) {
        vt::advance_ns(plan.change_at - release);
    }
    CHECK(vt::pending_actions() == 0);

    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].live() && i != m.owner) {
            CHECK(slots[i].get().get_last_frame_ns() == before[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    kadenzo_sim_reset();
    vt::reset();
    Model m;
    // The kernel does not change under a running game: one delay model a run.
    m.ticks = in.ConsumeBool();
    m.pause_step_ns = in.PickValueInArray(kPauseStepsNs);
    vt::set_delay_model(m.ticks ? vt::DelayModel::tick : vt::DelayModel::nanosleep,
                        in.ConsumeIntegralInRange<std::uint64_t>(0, 300000));
    vt::set_pause_step_ns(m.pause_step_ns);
    std::array<KeptSlot, kSlots> slots;

    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange(0, 7);
        const int i = in.ConsumeIntegralInRange(0, kSlots - 1);
        KeptSlot& slot = slots[i];
        switch (op) {
            case 0:
                if (!slot.live()) {
                    slot.create();
                    m.interval[i] = 0;
                    m.released[i] = 0;
                } else {
                    destroy(m, slots, i);
                }
                break;
            case 1: {
                if (!slot.live()) {
                    break;
                }
                const int fps = in.ConsumeBool() ? in.PickValueInArray(kInterestingRates)
                                                 : in.ConsumeIntegral<int>();
                CHECK(slot.get().set_target_fps(fps) == (fps >= 0));
                m.interval[i] = interval_for(fps, m.interval[i]);
                break;
            }
            case 2:
                if (slot.live()) {
                    switch_on(m, slot.get(), i);
                }
                break;
            case 3:
                if (slot.live()) {
                    switch_off(m, slot.get(), i);
                }
                break;
            case 4:
                // The game's own work between two frames.
                vt::advance_ns(in.ConsumeIntegralInRange<std::uint64_t>(0, kLongestWorkNs));
                break;
            case 5:
                present(m, slots, in);
                break;
            case 6:
                m.ready = in.ConsumeBool();
                kadenzo_sim_set_ready(m.ready ? 1 : 0);
                break;
            default: {
                static const char* const kOperations[] = {"register", "unregister", "none"};
                const int which = in.ConsumeIntegralInRange(0, 2);
                kadenzo_sim_fail_next(kOperations[which]);
                m.pending = which == 0   ? Pending::register_call
                            : which == 1 ? Pending::unregister_call
                                         : Pending::none;
                break;
            }
        }
        check_state(m, slots);
    }

    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].live()) {
            destroy(m, slots, i);
        }
    }
    check_state(m, slots);
    CHECK(m.counts.timer_begin == m.counts.timer_end);
    CHECK(kadenzo_sim_registered() == 0);
    CHECK(kadenzo_sim_present(nullptr, 0, 0) == 0);
    kadenzo_sim_fail_next(nullptr);
    return 0;
}
