// Prints where Windows timing differs from Linux for the frame cap: how long one
// 1 us NtDelayExecution lasts, with and without a 1 ms timer resolution, and how
// a 60 fps frame splits into kernel delays and spinning. Reports figures; it
// fails only where a frame is let go early, told from the test's own clock reads
// right around each call of the pacing routine, or where the host cannot count
// the delays or did not take the registration that the figures rest on.

#include <windows.h>
// After windows.h, which they rely on.
#include <mmsystem.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "frame_stats.h"
#include "kadenzo_sim.h"
#include "pacing/kadenzo.h"
#include "release_bound.h"

// Exported by ntdll but declared in no user-mode SDK header.
extern "C" __declspec(dllimport) LONG NTAPI
    NtDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);

namespace {

using kadenzo::stats::summarize;
using kadenzo::stats::Summary;

void print(const char* what, const char* unit, const Summary& s) {
    std::printf("%-44s min %8.1f  median %8.1f  mean %8.1f  p99 %8.1f  max %8.1f %s\n", what, s.min,
                s.median, s.mean, s.p99, s.max, unit);
}

Summary measure_one_delay(int samples) {
    std::vector<double> us;
    for (int i = 0; i < samples; ++i) {
        LARGE_INTEGER interval;
        interval.QuadPart = kadenzo::Kadenzo::kDelayRequest;
        const std::uint64_t start = kadenzo_test::test_now_ns();
        NtDelayExecution(FALSE, &interval);
        us.push_back((kadenzo_test::test_now_ns() - start) / 1000.0);
    }
    return summarize(us);
}

}  // namespace

int main() {
    // The host counts the kernel delays this program makes, and times them.
    if (kadenzo_sim_count("delay") < 0) {
        std::printf("FAIL: the simulated host cannot count the kernel delays\n");
        return 1;
    }

    print("1 us NtDelayExecution, default resolution", "us", measure_one_delay(500));
    timeBeginPeriod(1);
    print("1 us NtDelayExecution, timeBeginPeriod(1)", "us", measure_one_delay(500));
    timeEndPeriod(1);

    // Kadenzo at 60 fps. set_hook_status(true) makes its own timeBeginPeriod(1)
    // request; the frames call on_present directly, so that the test's clock
    // reads sit right around the routine, with no host in between to widen them.
    // The frames come in bursts, each after a pause of two intervals: the first
    // call of a burst returns at once and anchors the early check within a few
    // clock reads of its release. A frame let go only a clock tick early then
    // shows once a few frames of a burst have come on time, while one made late
    // by the machine hides no more than the rest of its burst.
    kadenzo_sim_reset();
    constexpr int kBursts = 12;
    constexpr int kBurstFrames = 10;
    constexpr int kFps = 60;
    const std::uint64_t interval_ns = kadenzo::Kadenzo::kNanosecondsPerSecond / kFps;
    std::vector<double> delays_per_frame, spin_us, delay_ms, frame_ms, margin_ns, first_margin_ns;
    kadenzo_test::ReleaseBound bound(interval_ns);
    {
        kadenzo::Kadenzo cap;
        cap.set_target_fps(kFps);
        cap.set_hook_status(true);
        if (kadenzo_sim_registered() != 1) {
            std::printf("the simulated host did not take the registration\n");
            return 1;
        }
        for (int burst = 0; burst < kBursts; ++burst) {
            Sleep(static_cast<DWORD>(2 * interval_ns / 1000000));
            std::uint64_t enter = kadenzo_test::test_now_ns();
            cap.on_present(nullptr, 0, 0);
            std::uint64_t leave = kadenzo_test::test_now_ns();
            bound.add(enter, leave);
            for (int i = 0; i < kBurstFrames; ++i) {
                const long long calls_before = kadenzo_sim_count("delay");
                const long long delay_ns_before = kadenzo_sim_count("delay_ns");
                const std::uint64_t left_before = leave;
                enter = kadenzo_test::test_now_ns();
                cap.on_present(nullptr, 0, 0);
                leave = kadenzo_test::test_now_ns();
                margin_ns.push_back(static_cast<double>(bound.add(enter, leave)));
                if (i == 0) {
                    first_margin_ns.push_back(margin_ns.back());
                }
                const long long in_delays_ns = kadenzo_sim_count("delay_ns") - delay_ns_before;
                delays_per_frame.push_back(
                    static_cast<double>(kadenzo_sim_count("delay") - calls_before));
                delay_ms.push_back(in_delays_ns / 1e6);
                spin_us.push_back((static_cast<double>(leave - enter) - in_delays_ns) / 1000.0);
                frame_ms.push_back((leave - left_before) / 1e6);
            }
        }
        cap.set_hook_status(false);
    }
    std::printf("60 fps through Kadenzo::on_present, %d bursts of %d frames:\n", kBursts,
                kBurstFrames);
    print("  kernel delays per frame", "", summarize(delays_per_frame));
    print("  time in kernel delays per frame", "ms", summarize(delay_ms));
    print("  rest of the wait (spinning) per frame", "us", summarize(spin_us));
    print("  frame spacing (return to return)", "ms", summarize(frame_ms));
    print("  return past the earliest release", "ns", summarize(margin_ns));
    print("  the same, first frame of each burst", "ns", summarize(first_margin_ns));
    if (bound.early() != 0) {
        std::printf(
            "FAIL: %lld of %lld frames let go less than one interval after the frame"
            " before, by the test's clock\n",
            bound.early(), bound.checked());
        return 1;
    }
    return 0;
}
