#include "pacing/kadenzo.h"

#include <string>

#include "platform/platform.h"

namespace kadenzo {

using Ovalix::Native::Hooks::HookmanagerD3D;
using Ovalix::Native::Hooks::HookPlace;

namespace {
// The hooks library runs callbacks at this place before the original Present.
constexpr HookPlace kHookPlace = static_cast<HookPlace>(0);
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
    // memory. The timer request is released whether or not that works.
    try {
        if (hook_manager.inited()) {
            (void)hook_manager.IDXGISwapChain_Present_unregister(kHookName, kHookPlace);
        }
    } catch (...) {
    }
    platform::release_timer_resolution_1ms();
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

    // Kernel delays only while strictly more than the spin threshold remains: a
    // delay can overshoot by a whole timer tick (about 1 ms at the 1 ms
    // resolution), which the threshold leaves room for.
    while (now - prev_frame_ns < interval && interval - (now - prev_frame_ns) > kSpinThresholdNs) {
        platform::delay(sleep_request);
        now = platform::now_ns();
        last_frame_ns = now;
        interval = frame_interval_ns.load(std::memory_order_relaxed);
    }
    if (now - prev_frame_ns >= frame_interval_ns.load(std::memory_order_relaxed)) {
        return;
    }

    // The last stretch is spun out: only a clock read is fine-grained enough.
    do {
        platform::pause_hint();
        now = platform::now_ns();
        last_frame_ns = now;
    } while (now - prev_frame_ns < frame_interval_ns.load(std::memory_order_relaxed));
}

bool Kadenzo::set_hook_status(bool status) {
    return status ? enable_hook() : disable_hook();
}

bool Kadenzo::enable_hook() {
    (void)hook_manager.init();
    bool registered = false;
    if (hook_manager.inited()) {
        // The callback holds a plain pointer: the destructor unregisters it, and
        // the hooks library waits out a call in progress before unregister returns.
        registered = hook_manager.IDXGISwapChain_Present_register(
            kHookName, kHookPlace,
            [this](IDXGISwapChain* swap_chain, unsigned int sync_interval, unsigned int flags) {
                on_present(swap_chain, sync_interval, flags);
            });
    }
    // Requested even when nothing could be registered, so that every switch-on
    // is matched by the release of the next switch-off or of the destructor.
    platform::request_timer_resolution_1ms();
    // A script must be able to tell that the cap is not in force: a manager that
    // cannot initialise, or that refused the callback, is reported as such.
    return registered;
}

bool Kadenzo::disable_hook() {
    bool result = false;
    if (hook_manager.inited()) {
        (void)hook_manager.IDXGISwapChain_Present_unregister(kHookName, kHookPlace);
        result = true;
    }
    platform::release_timer_resolution_1ms();
    return result;
}

}  // namespace kadenzo
