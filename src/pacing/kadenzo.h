// The frame cap: holds each presented frame back until one frame interval has
// passed since the previous frame was let go, and hooks itself into
// IDXGISwapChain::Present through the game's hooks library.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovalix_native_hooks.h"

namespace kadenzo {

class Kadenzo {
  public:
    // Fetches the hook manager; pacing is off and nothing is hooked.
    Kadenzo();
    // Gives back whatever this object still holds, as disable_hook() does, after
    // ending a wait in progress on another thread; never throws.
    ~Kadenzo();

    Kadenzo(const Kadenzo&) = delete;
    Kadenzo& operator=(const Kadenzo&) = delete;

    // Sets the frame interval to 1e9 / fps ns, truncated; 0 (or a rate above 1e9)
    // switches pacing off. A negative rate returns false and changes nothing.
    // Safe to call from any one thread while on_present runs on another: a wait
    // in progress sees the new interval at its next test. Switching is expected on
    // the same thread as this call, as both come from the host's scripts.
    bool set_target_fps(int fps);

    // The per-frame routine. Returns once one frame interval has passed since the
    // previous call returned, never before: at once on the first call, or while
    // pacing is off.
    // A rate set meanwhile by set_target_fps applies to the wait in progress by
    // the end of the kernel delay under way, and no delay asks for more than
    // kLongestDelayRequest. Takes no lock and allocates nothing. The arguments are
    // not used. How it waits is beside the code (kadenzo.cpp) and in
    // docs/how-it-waits.md.
    void on_present(IDXGISwapChain* swap_chain, unsigned int sync_interval, unsigned int flags);

    // enable_hook() when `status` is true, disable_hook() when it is false.
    bool set_hook_status(bool status);

    // Initialises the hook manager, registers on_present on Present when the
    // manager is ready, and requests a 1 ms timer resolution either way; this
    // object holds both until it gives them back. True when the manager is ready
    // and the callback was handed to it, false when the manager is not ready.
    // Exceptions from the hooks library pass out, with nothing registered or
    // requested by this call.
    bool enable_hook();

    // Gives back what this object holds: unregisters on_present if it holds the
    // registration (and the manager is ready), and releases every 1 ms timer
    // request it made. A wait in progress on another thread ends within one
    // kernel delay, and the rate set by set_target_fps is kept for the next
    // switch-on. True when the manager is ready. An exception from the hooks
    // library passes out, and the registration and the requests stay held.
    bool disable_hook();

    // The pacing fields as they stand, each read by the accessor of its name, for
    // tests and tools.
    std::uint64_t get_frame_interval_ns() const noexcept {
        return frame_interval_ns.load(std::memory_order_relaxed);
    }
    std::uint64_t get_last_frame_ns() const noexcept { return last_frame_ns; }
    std::uint64_t get_prev_frame_ns() const noexcept { return prev_frame_ns; }

    static constexpr std::uint64_t kNanosecondsPerSecond = 1000000000;
    // Below this much remaining, the wait spins instead of delaying.
    static constexpr std::uint64_t kSpinThresholdNs = 2000000;
    // 1 us, relative, in the kernel's 100-ns units.
    static constexpr std::int64_t kDelayRequest = -10;
    // The longest delay asked for: 1 ms, one tick at the resolution requested.
    static constexpr std::int64_t kLongestDelayRequest = -10000;
    // A 1 us delay back within this (a quarter of that tick) did not wait for a
    // timer tick.
    static constexpr std::uint64_t kUnquantisedDelayNs = 250000;
    static constexpr const char* kHookName = "morvane_kadenzo";

  private:
    // Unregisters on_present, first ending a wait in progress on another thread.
    void unregister_callback();
    // Releases every timer request this object holds.
    void release_timer_requests() noexcept;

    // Shared with set_target_fps on another thread; one whole 64-bit word.
    std::atomic<std::uint64_t> frame_interval_ns;
    std::uint64_t last_frame_ns;
    std::uint64_t prev_frame_ns;
    std::int64_t sleep_request;
    // Kernel delays are known to end when asked rather than on a timer tick.
    bool unquantised_delays_seen = false;
    Ovalix::Native::Hooks::HookmanagerD3D& hook_manager;
    // What this object has taken and must give back. Switching runs on the host's
    // script thread only, so these need no synchronisation.
    bool holds_registration = false;
    unsigned timer_requests_held = 0;
};

}  // namespace kadenzo
