// libFuzzer target: random sequences of what scripts and the game do to Kadenzo,
// played against the simulated host, with the expected state kept alongside and
// compared after every step.
//
// Each input is a list of steps: construct or destroy one of a few instances,
// set_target_fps with any int, set_hook_status, present a frame, make the
// manager ready or not, and make the host's next register or unregister throw.
// After each step:
//   - every result and exception is the documented one;
//   - every live instance's interval is 1e9 / fps, or unchanged after a
//     negative rate;
//   - the host holds exactly the registration expected, its counters match, and
//     a present runs exactly the registered instance's callback, which lets the
//     frame go no earlier than one interval after the previous one;
//   - the storage of destroyed instances is untouched (and poisoned for ASan),
//     so no callback has run after unregister.
// Frames are presented only when the wait would be short, to keep runs fast.

#include <fuzzer/FuzzedDataProvider.h>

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
#include "platform/platform.h"

namespace {

using kadenzo::Kadenzo;
using kadenzo_test::HostCounts;
using kadenzo_test::interval_for;
using kadenzo_test::KeptSlot;

constexpr int kSlots = 4;
// A present whose wait would be longer than this is skipped.
constexpr std::uint64_t kLongestWaitNs = 200000;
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
            CHECK(slots[i].get().interval_ns() == m.interval[i]);
        } else {
            CHECK(slots[i].untouched());
        }
    }
}

void switch_on(Model& m, Kadenzo& k, int slot) {
    ++m.counts.init;
    m.inited = m.inited || m.ready;
    bool result = false;
    bool threw = false;
    try {
        result = k.set_hook_status(true);
    } catch (const std::runtime_error&) {
        threw = true;
    }
    if (m.inited) {
        ++m.counts.register_calls;
        if (m.pending == Pending::register_call) {
            // Passes out before anything is registered or requested.
            m.pending = Pending::none;
            CHECK(threw);
            return;
        }
        m.owner = slot;  // a repeated name replaces the registration
        m.holds[slot] = true;
    }
    // True exactly when the manager is ready and took the callback.
    CHECK(!threw && result == m.inited);
    ++m.counts.timer_begin;
    ++m.requests[slot];
}

// Everything the instance in `slot` took is given back.
void release_requests(Model& m, int slot) {
    m.counts.timer_end += m.requests[slot];
    m.requests[slot] = 0;
}

void switch_off(Model& m, Kadenzo& k, int slot) {
    bool result = false;
    bool threw = false;
    try {
        result = k.set_hook_status(false);
    } catch (const std::runtime_error&) {
        threw = true;
    }
    if (m.inited && m.holds[slot]) {
        ++m.counts.unregister_calls;
        if (m.pending == Pending::unregister_call) {
            // Passes out with the registration and the timer requests kept.
            m.pending = Pending::none;
            CHECK(threw);
            return;
        }
        m.owner = -1;  // by name: whichever instance registered last
        m.holds[slot] = false;
    }
    CHECK(!threw && result == m.inited);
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

void present(Model& m, std::array<KeptSlot, kSlots>& slots) {
    std::array<std::uint64_t, kSlots> before{};
    for (int i = 0; i < kSlots; ++i) {
        before[i] = slots[i].live() ? slots[i].get().last_release_ns() : 0;
    }
    if (m.owner >= 0) {
        const Kadenzo& k = slots[m.owner].get();
        const std::uint64_t interval = k.interval_ns();
        const std::uint64_t since = kadenzo::platform::now_ns() - k.last_release_ns();
        if (k.last_release_ns() != 0 && since < interval && interval - since > kLongestWaitNs) {
            return;
        }
    }
    const int ran = kadenzo_sim_present(nullptr, 0, 0);
    ++m.counts.present;
    CHECK(ran == (m.owner >= 0 ? 1 : 0));
    m.counts.callback += ran;
    for (int i = 0; i < kSlots; ++i) {
        if (!slots[i].live()) {
            continue;
        }
        const Kadenzo& k = slots[i].get();
        if (i != m.owner) {
            CHECK(k.last_release_ns() == before[i]);
            continue;
        }
        CHECK(k.previous_release_ns() == before[i]);
        CHECK(k.last_release_ns() != 0);
        if (k.previous_release_ns() != 0 && k.interval_ns() != 0) {
            CHECK(k.last_release_ns() - k.previous_release_ns() >= k.interval_ns());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    kadenzo_sim_reset();
    Model m;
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
            case 5:
                present(m, slots);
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
