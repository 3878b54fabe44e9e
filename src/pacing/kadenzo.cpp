#include "pacing/kadenzo.h"

#include <algorithm>
#include <string>

#include "platform/platform.h"

namespace kadenzo {

using Ovalix::Native::Hooks::HookmanagerD3D;
using Ovalix::Native::Hooks::HookPlace;

namespace {
// The hooks library runs callbacks at this place before the original Present.
constexpr HookPlace kHookPlace = static_cast<HookPlace>(0);

// The delay to ask for where delays end when asked: what is left before the
// spin, rounded up to the kernel's 100-ns unit so that the delay does not end
// just short of the threshold and need another, and kept between kDelayRequest
// and kLongestDelayRequest, so that a new rate still takes effect within one
// such delay. A frame then makes about as many kernel calls as on Windows rather
// than thousands of short ones.
constexpr std::int64_t coarse_request(std::uint64_t remaining_ns) {
    const std::uint64_t units = (remaining_ns - Kadenzo::kSpinThresholdNs + 99) / 100;
    const auto shortest = static_cast<std::uint64_t>(-Kadenzo::kDelayRequest);
    const auto longest = static_cast<std::uint64_t>(-Kadenzo::kLongestDelayRequest);
    return -static_cast<std::int64_t>(std::clamp(units, shortest, longest));
}
}  // namespace

Kadenzo::Kadenzo()
    : frame_interval_ns(0),
      last_frame_ns(0),
      prev_frame_ns(0),
      sleep_request(0),
      hook_manager(HookmanagerD3D::instance()) {
    set_target_fps(0);
    sleep_request = kDelayRequest;
}

Kadenzo::~Kadenzo() {
    try {
        (void)disable_hook();
        return;
    } catch (...) {
    }
    // The registration still points at this object, which is about to be freed;
    // a failed unregister is tried once more rather than left to call into freed
    // memory. The timer requests are released whether or not that works.
    try {
        if (holds_registration && hook_manager.inited()) {
            unregister_callback();
        }
    } catch (...) {
    }
    release_timer_requests();
}

bool Kadenzo::set_target_fps(int fps) {
    if (fps < 0) {
        return false;
    }
    const std::uint64_t interval =
        fps == 0 ? 0 : kNanosecondsPerSecond / static_cast<std::uint64_t>(fps);
    frame_interval_ns.store(interval, std::memory_order_relaxed);
    return true;
}

void Kadenzo::on_present(IDXGISwapChain*, unsigned int, unsigned int) {
    prev_frame_ns = last_frame_ns;
    std::uint64_t now = platform::now_ns();
    // Relaxed is enough: the interval is one self-contained word and nothing else
    // is published with it. It is read afresh at every test so that a change from
    // the Python thread applies to the wait already in progress.
    std::uint64_t interval = frame_interval_ns.load(std::memory_order_relaxed);
    last_frame_ns = now;
    if (interval == 0 || prev_frame_ns == 0) {
        return;
    }

    for (;;) {
        // Kernel delays only while strictly more than the spin threshold remains:
        // a delay can overshoot by a whole timer tick (about 1 ms at the 1 ms
        // resolution), which the threshold leaves room for.
        //
        // Each delay asks for kDelayRequest, which on Windows lasts until the next
        // timer tick, about 1 ms at the resolution the hook requests. Under Wine or
        // Linux the kernel ends a delay when asked instead (docs/how-it-waits.md),
        // and the delays then ask for the rest of the stretch before the spin
        // (coarse_request).
        //
        // A 1 us delay that ends on a tick leaves the next one a whole tick to wait
        // (at least 0.5 ms, the finest resolution Windows has), so two in a row,
        // each timed from the clock read that ended the one before, cannot both
        // come back within a quarter of 1 ms there. Only a kernel that ends delays
        // when asked does that; from then on the cap asks for longer ones. The
        // count starts afresh after a spin, whose end can fall just before a tick.
        // What was seen is kept across frames: the kernel does not change under a
        // running game, and probing every frame would cost two more kernel calls
        // in each one.
        int short_in_a_row = 0;
        while (now - prev_frame_ns < interval &&
               interval - (now - prev_frame_ns) > kSpinThresholdNs) {
            const std::uint64_t asked_at = now;
            platform::delay(unquantised_delays_seen
                                ? coarse_request(interval - (now - prev_frame_ns))
                                : sleep_request);
            now = platform::now_ns();
            last_frame_ns = now;
            if (!unquantised_delays_seen) {
                short_in_a_row = now - asked_at < kUnquantisedDelayNs ? short_in_a_row + 1 : 0;
                unquantised_delays_seen = short_in_a_row >= 2;
            }
            interval = frame_interval_ns.load(std::memory_order_relaxed);
        }
        if (now - prev_frame_ns >= frame_interval_ns.load(std::memory_order_relaxed)) {
            return;
        }

        // The last stretch is spun out: only a clock read is fine-grained enough.
        // A rate lowered meanwhile can leave far more than that to wait, which
        // goes back to delays rather than burning the core.
        do {
            platform::pause_hint();
            now = platform::now_ns();
            last_frame_ns = now;
            interval = frame_interval_ns.load(std::memory_order_relaxed);
            if (now - prev_frame_ns >= interval) {
                return;
            }
        } while (interval - (now - prev_frame_ns) <= kSpinThresholdNs);
    }
}

bool Kadenzo::set_hook_status(bool status) {
    return status ? enable_hook() : disable_hook();
}

bool Kadenzo::enable_hook() {
    (void)hook_manager.init();
    const bool ready = hook_manager.inited();
    if (ready) {
        // The callback holds a plain pointer: the destructor unregisters it, and
        // the hooks library waits out a call in progress before unregister returns.
        // What register returns has no documented meaning (accepted, or newly
        // added?), so it is not taken as the answer; that the manager is ready
        // and took the callback without throwing is.
        (void)hook_manager.IDXGISwapChain_Present_register(
            kHookName, kHookPlace,
            [this](IDXGISwapChain* swap_chain, unsigned int sync_interval, unsigned int flags) {
                on_present(swap_chain, sync_interval, flags);
            });
        holds_registration = true;
    }
    // Requested even when nothing could be registered; the next switch-off or the
    // destructor gives it back.
    if (platform::request_timer_resolution_1ms()) {
        ++timer_requests_held;
    }
    return ready;
}

bool Kadenzo::disable_hook() {
    const bool ready = hook_manager.inited();
    // Unregistering goes by name, which every instance shares: an object that
    // holds no registration must not remove another object's.
    if (ready && holds_registration) {
        unregister_callback();
    }
    release_timer_requests();
    return ready;
}

void Kadenzo::unregister_callback() {
    // Unregister waits for a call in progress on the presenting thread, and a
    // held frame can take up to a whole interval (a second at 1 fps) while the
    // script thread, and with it the interpreter lock, waits. At interval 0 the
    // wait lets the frame go at its next test: after the delay under way, or the
    // next pause. The script's rate comes back afterwards, thrown or not, so that
    // a later switch-on paces as the script set it.
    const std::uint64_t script_interval = frame_interval_ns.exchange(0, std::memory_order_relaxed);
    struct Restore {
        std::atomic<std::uint64_t>& interval;
        std::uint64_t value;
        ~Restore() { interval.store(value, std::memory_order_relaxed); }
    } restore{frame_interval_ns, script_interval};
    (void)hook_manager.IDXGISwapChain_Present_unregister(kHookName, kHookPlace);
    holds_registration = false;
}

void Kadenzo::release_timer_requests() noexcept {
    // winmm counts requests per period for the whole process: a release beyond
    // this object's own requests would cancel one that the game holds.
    for (; timer_requests_held > 0; --timer_requests_held) {
        platform::release_timer_resolution_1ms();
    }
}

}  // namespace kadenzo
