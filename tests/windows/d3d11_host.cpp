// A small D3D11 game stand-in: a window and a swap chain presenting frames with
// Present(0, 0), so that nothing but the cap limits the rate, and Kadenzo linked
// in and hooked into the real IDXGISwapChain::Present through the simulated
// hooks library. Prints its figures and checks:
//   - with the cap at 60 fps, no frame is let go less than one interval after
//     the one before, by the test's own clock, and no measuring window runs
//     above 60.6 fps;
//   - rates that a busy machine can keep down, as it only makes frames late: with
//     the cap off, one of several windows runs far faster than 60 fps, and with
//     the cap at 60 fps, one runs within 1% of 60. When none does, that check is
//     skipped (exit code 77 if nothing failed), with every window's rate printed;
//   - a target change made on another thread mid-frame applies to that frame, by
//     the test's own clock (skipped if in five tries the other thread never made
//     its change in time);
//   - after switching off, and after destroying a Kadenzo, Present no longer
//     runs our callback;
//   - the host counted the cap's kernel delays and timer requests on their way
//     to ntdll and winmm, alongside the hooked Present, and every request was
//     given back without a refused release.
// Exits 1 if a check fails, 77 if none failed but a rate was skipped.

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "check_report.h"
#include "d3d11_game.h"
#include "frame_stats.h"
#include "host_counts.h"
#include "kadenzo_sim.h"
#include "pacing/kadenzo.h"
#include "platform/platform.h"
#include "presenter.h"
#include "release_bound.h"

namespace {

using kadenzo_test::check;
using kadenzo_test::check_measured;
using kadenzo_test::D3D11Game;
using kadenzo_test::rates_until;
using kadenzo_test::skip;

double seconds_since(std::uint64_t start_ns) {
    return (kadenzo_test::test_now_ns() - start_ns) / 1e9;
}

// Presents for about `seconds` and returns the rate, in frames per second.
double run_for(D3D11Game& game, double seconds) {
    const std::uint64_t start = kadenzo_test::test_now_ns();
    int frames = 0;
    while (seconds_since(start) < seconds) {
        game.frame();
        ++frames;
    }
    return frames / seconds_since(start);
}

// The test's own clock read right before and right after the cap's callback, in
// every Present while it lives. The simulated hooks library runs the callbacks
// of one place in the order they were registered, so the cap's registration is
// renewed between the test's two. Were the reads both before the cap's call, the
// early check would fail on every frame; both after it, it would still see a
// frame let go early by more than the host's own few microseconds.
class CallStamps {
  public:
    explicit CallStamps(kadenzo::Kadenzo& cap) : manager_(HookmanagerD3D::instance()) {
        cap.set_hook_status(false);
        manager_.IDXGISwapChain_Present_register(kEntryName, HookPlace::Before,
                                                 [this](IDXGISwapChain*, unsigned, unsigned) {
                                                     entry_ns_ = kadenzo_test::test_now_ns();
                                                 });
        cap.set_hook_status(true);
        manager_.IDXGISwapChain_Present_register(kReturnName, HookPlace::Before,
                                                 [this](IDXGISwapChain*, unsigned, unsigned) {
                                                     return_ns_ = kadenzo_test::test_now_ns();
                                                 });
    }
    ~CallStamps() {
        manager_.IDXGISwapChain_Present_unregister(kEntryName, HookPlace::Before);
        manager_.IDXGISwapChain_Present_unregister(kReturnName, HookPlace::Before);
    }
    CallStamps(const CallStamps&) = delete;
    CallStamps& operator=(const CallStamps&) = delete;

    // Of the last Present.
    std::uint64_t entry_ns() const { return entry_ns_; }
    std::uint64_t return_ns() const { return return_ns_; }

  private:
    using HookmanagerD3D = Ovalix::Native::Hooks::HookmanagerD3D;
    using HookPlace = Ovalix::Native::Hooks::HookPlace;
    static constexpr const char* kEntryName = "kadenzo_test_entry";
    static constexpr const char* kReturnName = "kadenzo_test_return";
    HookmanagerD3D& manager_;
    std::uint64_t entry_ns_ = 0;
    std::uint64_t return_ns_ = 0;
};

// Presents `frames` frames and returns their rate, from the return of a first,
// unmeasured frame to the return of the last. Each frame's call is added to
// `bound`. A pause of over one interval comes first, so that the first frame is
// entered after its interval has passed, is let go at once and anchors `bound`
// within the host's few microseconds of its release.
double capped_rate(D3D11Game& game, const CallStamps& stamps, kadenzo_test::ReleaseBound& bound,
                   int frames, std::uint64_t interval_ns) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * interval_ns));
    game.frame();
    bound.add(stamps.entry_ns(), stamps.return_ns());
    const std::uint64_t first_return = stamps.return_ns();
    std::uint64_t last_return = first_return;
    const long long early_before = bound.early();
    std::vector<double> spacing_ms, present_ms, margin_us;
    for (int i = 0; i < frames; ++i) {
        game.frame();
        const std::uint64_t returned = kadenzo_test::test_now_ns();
        margin_us.push_back(bound.add(stamps.entry_ns(), stamps.return_ns()) / 1000.0);
        spacing_ms.push_back((stamps.return_ns() - last_return) / 1e6);
        present_ms.push_back((returned - stamps.return_ns()) / 1e6);
        last_return = stamps.return_ns();
    }
    const double rate = frames / ((last_return - first_return) / 1e9);
    const double first_margin_us = margin_us.front();
    for (auto* v : {&spacing_ms, &present_ms, &margin_us}) {
        const char* what = v == &spacing_ms   ? "frame spacing (return to return), ms"
                           : v == &present_ms ? "original Present (after the cap), ms"
                                              : "return past the earliest release, us";
        const kadenzo::stats::Summary s = kadenzo::stats::summarize(*v);
        std::printf("  %s: min %.3f  median %.3f  p99 %.3f  max %.3f\n", what, s.min, s.median,
                    s.p99, s.max);
    }
    std::printf(
        "  first frame after the pause: %.3f us past the earliest release;"
        " early frames: %lld\n",
        first_margin_us, bound.early() - early_before);
    return rate;
}

// A rate change made on another thread, playing the Python side, while a frame
// is held: `change_after_ms` after an anchor frame was let go. The anchor comes
// after a pause of two intervals, so it is let go as the cap's call begins, and
// the frame after it is the one held at the change. Judged by the test's clock
// reads around the cap's calls (`stamps`), and by those of the other thread
// around its call.
struct MidFrameChange {
    // The change was stored before the held frame could have been let go at the
    // old rate (with room for a descheduled thread when the new rate is shorter).
    bool in_time = false;
    // The held frame came no later than this after the anchor, which was let go
    // after anchor_entry: the cap's release to release, bounded from above.
    std::uint64_t held_at_most_ns = 0;
    // The held frame's call returned after the change began.
    bool returned_after_change = false;
};

MidFrameChange change_mid_frame(D3D11Game& game, kadenzo::Kadenzo& cap, const CallStamps& stamps,
                                int from_fps, int to_fps, int change_after_ms) {
    constexpr std::uint64_t kDescheduledNs = 50000000;
    const std::uint64_t from_interval = kadenzo::Kadenzo::kNanosecondsPerSecond / from_fps;
    const std::uint64_t to_interval = kadenzo::Kadenzo::kNanosecondsPerSecond / to_fps;
    cap.set_target_fps(from_fps);
    game.frame();
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * from_interval));

    std::atomic<bool> started{false};
    std::atomic<std::uint64_t> anchor_return{0};
    std::atomic<std::uint64_t> storing_at{0};
    std::atomic<std::uint64_t> stored_at{0};
    std::thread python([&] {
        started = true;
        const std::uint64_t give_up = kadenzo_test::test_now_ns() + 10000000000ull;
        std::uint64_t anchor = 0;
        while ((anchor = anchor_return.load()) == 0) {
            if (kadenzo_test::test_now_ns() > give_up) {
                return;
            }
            std::this_thread::yield();
        }
        const std::uint64_t at = anchor + static_cast<std::uint64_t>(change_after_ms) * 1000000;
        const std::uint64_t now = kadenzo_test::test_now_ns();
        if (at > now) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
        }
        storing_at = kadenzo_test::test_now_ns();
        cap.set_target_fps(to_fps);
        stored_at = kadenzo_test::test_now_ns();
    });
    while (!started) {
        std::this_thread::yield();
    }
    game.frame();
    const std::uint64_t anchor_entry = stamps.entry_ns();
    anchor_return = stamps.return_ns();
    game.frame();
    const std::uint64_t held_return = stamps.return_ns();
    python.join();

    MidFrameChange result;
    const std::uint64_t room = to_interval < from_interval ? kDescheduledNs : 0;
    result.in_time = stored_at != 0 && stored_at + room < anchor_entry + from_interval;
    result.held_at_most_ns = held_return - anchor_entry;
    result.returned_after_change = held_return > storing_at;
    return result;
}

// Tries a mid-frame change up to five times, printing each, until one is made in
// time; returns whether one was, with its figures in `result`.
bool try_change_mid_frame(D3D11Game& game, kadenzo::Kadenzo& cap, int from_fps, int to_fps,
                          int change_after_ms, MidFrameChange& result) {
    const CallStamps stamps(cap);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        result = change_mid_frame(game, cap, stamps, from_fps, to_fps, change_after_ms);
        std::printf(
            "%d -> %d fps %d ms into a frame, try %d: %s; that frame at most %.2f ms"
            " after the one before\n",
            from_fps, to_fps, change_after_ms, attempt,
            result.in_time ? "in time" : "too late to tell", result.held_at_most_ns / 1e6);
        std::fflush(stdout);
        if (result.in_time) {
            return true;
        }
    }
    return false;
}

// Whether `frames` Presents run our callback: returns how many callbacks ran.
long long callbacks_over(D3D11Game& game, int frames) {
    const long long before = kadenzo_sim_count("callback");
    for (int i = 0; i < frames; ++i) {
        game.frame();
    }
    return kadenzo_sim_count("callback") - before;
}

}  // namespace

int main() {
    D3D11Game game;
    if (!game.open()) {
        std::printf("FAIL: no D3D11 swap chain (is a display there?)\n");
        return 1;
    }

    auto cap = std::make_unique<kadenzo::Kadenzo>();
    cap->set_hook_status(true);
    const long long presents_before = kadenzo_sim_count("present");
    const long long callbacks = callbacks_over(game, 20);
    std::printf("hooked presents: %lld of 20, callbacks run: %lld\n",
                kadenzo_sim_count("present") - presents_before, callbacks);
    check(callbacks == 20 && kadenzo_sim_count("present") - presents_before == 20,
          "every real Present runs the callback, and is counted as a present");
    if (callbacks == 0) {
        return 1;
    }

    // Measured windows: a loaded machine can slow frames down, never speed them up.
    // With the cap off, frames far faster than 60 fps show that nothing else
    // (such as a held swap) limits the rate that the cap is measured by below.
    const auto fast = [](double rate) { return rate > 120.0; };
    const std::vector<double> uncapped = rates_until(
        "cap on, target 0 (off)", 5, [&] { return run_for(game, 1.0); }, fast);
    check_measured(fast(uncapped.back()), "cap off runs far above 60 fps (over 120)", uncapped);

    // At 60 fps, nothing outside the cap can make a frame early or a window fast,
    // so those are checked on every window. Other programs on a busy machine can
    // make frames late, which is no fault of the cap (a late frame is never made
    // up): up to 8 windows are measured for one within 1% of 60.
    constexpr int kFps = 60;
    constexpr int kMeasuredFrames = 180;
    const std::uint64_t interval_ns = kadenzo::Kadenzo::kNanosecondsPerSecond / kFps;
    cap->set_target_fps(kFps);
    kadenzo_test::ReleaseBound bound(interval_ns);
    const auto on_time = [](double rate) { return std::fabs(rate - 60.0) <= 0.6; };
    std::vector<double> capped;
    {
        CallStamps stamps(*cap);
        capped = rates_until(
            "cap at 60 fps, 180 frames", 8,
            [&] { return capped_rate(game, stamps, bound, kMeasuredFrames, interval_ns); },
            on_time);
    }
    std::printf("cap at 60 fps: %lld frames, %lld let go early, smallest margin %.3f us\n",
                bound.checked(), bound.early(), bound.min_margin_ns() / 1000.0);
    check(bound.early() == 0,
          "cap at 60 fps: no frame let go less than one interval after the one before,"
          " by the test's clock");
    check(*std::max_element(capped.begin(), capped.end()) <= 60.6,
          "cap at 60 fps: no window above 60.6 fps");
    check_measured(on_time(capped.back()), "cap at 60 fps: a window within 1% of 60 fps", capped);

    // 60 -> 10 fps, 5 ms into a frame: that frame already waits the new 100 ms.
    MidFrameChange slowed;
    if (try_change_mid_frame(game, *cap, 60, 10, 5, slowed)) {
        check(slowed.held_at_most_ns >= 100000000,
              "a slower target applies to the frame in progress, by the test's clock");
    } else {
        skip("a slower target applies to the frame in progress",
             "the other thread never changed the rate before the frame could go");
    }
    // 10 -> 60 fps, 30 ms into a 100 ms frame: that frame goes at once, not before
    // 1/60 s and well before the old 100 ms.
    MidFrameChange sped_up;
    if (try_change_mid_frame(game, *cap, 10, 60, 30, sped_up)) {
        check(sped_up.held_at_most_ns >= 16666666 && sped_up.returned_after_change &&
                  sped_up.held_at_most_ns < 100000000,
              "a faster target applies to the frame in progress, by the test's clock");
    } else {
        skip("a faster target applies to the frame in progress",
             "the other thread never changed the rate well before the frame could go");
    }

    cap->set_target_fps(60);
    check(cap->set_hook_status(false), "switching off reports the manager ready");
    const long long after_off = callbacks_over(game, 30);
    const double off_rate = run_for(game, 0.5);
    std::printf("switched off (target still 60): callbacks in 30 frames: %lld, %.1f fps\n",
                after_off, off_rate);
    check(after_off == 0, "switched off: Present no longer runs our callback");

    cap->set_hook_status(true);
    const long long after_on = callbacks_over(game, 3);
    cap.reset();
    const long long after_destroy = callbacks_over(game, 30);
    std::printf("switched on again: %lld callbacks in 3 frames; destroyed: %lld in 30 frames\n",
                after_on, after_destroy);
    check(after_on == 3 && after_destroy == 0 && kadenzo_sim_registered() == 0,
          "destroyed: Present no longer runs our callback");

    // The game presents on a thread of its own while the Python side destroys the
    // cap, so that a callback may be waiting inside Present at that moment.
    auto racing = std::make_unique<kadenzo::Kadenzo>();
    racing->set_target_fps(200);
    racing->set_hook_status(true);
    const long long callbacks_before = kadenzo_sim_count("callback");
    kadenzo_test::Presenter game_thread([&] {
        game.frame();
        return 0;
    });
    game_thread.wait_for_callbacks(callbacks_before + 5, std::chrono::seconds(10));
    racing.reset();
    const long long at_destruction = kadenzo_sim_count("callback");
    const long long frames_at_destruction = game_thread.presents();
    game_thread.wait_for_presents(frames_at_destruction + 30, std::chrono::seconds(10));
    game_thread.stop();
    std::printf("destroyed while another thread presents: %lld callbacks in %lld frames after\n",
                kadenzo_sim_count("callback") - at_destruction,
                game_thread.presents() - frames_at_destruction);
    check(at_destruction > callbacks_before &&
              game_thread.presents() >= frames_at_destruction + 30 &&
              kadenzo_sim_count("callback") == at_destruction,
          "destroyed while another thread presents: no callback once the destructor returns");

    const kadenzo_test::HostCounts counts = kadenzo_test::HostCounts::now();
    std::printf(
        "host counts: %lld kernel delays, %lld timer requests, %lld releases (%lld"
        " refused)\n",
        counts.delay, counts.timer_begin, counts.timer_end, counts.timer_refused);
    check(counts.delay > 0 && counts.timer_begin > 0 && counts.timer_end == counts.timer_begin &&
              counts.timer_refused == 0 && kadenzo_sim_timer_resolution_ns() == 15625000,
          "the cap's delays and timer requests were counted, and every request given back");

    return kadenzo_test::report_checks();
}
