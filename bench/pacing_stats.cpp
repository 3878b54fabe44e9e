/*
 * Reduces one series to per-frame figures: a single pass totals the frame times and collects their
 * distances from the target interval, which summarize() then condenses.
 */
#include "pacing_stats.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "timers.h"

namespace kadenzo {
namespace bench {

PacingStats pacing_stats(const Series& s) {
    PacingStats st;
    st.frames = s.frame_ns.size();
    if (st.frames == 0) {
        return st;
    }
    const double n = static_cast<double>(st.frames);
    const double target = static_cast<double>(interval_for(s.fps));
    double total_ns = 0;
    std::vector<double> err_us;
    err_us.reserve(st.frames);
    for (std::uint64_t f : s.frame_ns) {
        total_ns += static_cast<double>(f);
        err_us.push_back(std::fabs(static_cast<double>(f) - target) / 1000.0);
    }
    st.err_us = stats::summarize(std::move(err_us));
    st.frame_ms_mean = total_ns / n / 1e6;
    // Frames over total time, not the mean of each frame's rate: 10 ms and 30 ms give 50 fps, not
    // 66.7.
    st.achieved_fps = 1e9 * n / total_ns;
    st.wait_cpu_us_per_frame = static_cast<double>(s.wait_cpu_ns) / n / 1000.0;
    st.wait_cpu_share = static_cast<double>(s.wait_cpu_ns) / n / target;
    // Otherwise -1 stays, keeping "not counted" apart from zero delays.
    if (s.delays_known) {
        st.delays_per_frame = static_cast<double>(s.delays) / n;
    }
    return st;
}

}  // namespace bench
}  // namespace kadenzo
