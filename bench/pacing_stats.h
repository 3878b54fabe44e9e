// The pacing benchmark's figures of one series: how closely the frames kept the
// interval and what the wait cost.
#pragma once

#include <cstddef>

#include "frame_stats.h"
#include "run.h"

namespace kadenzo {
namespace bench {

struct PacingStats {
    std::size_t frames = 0;
    double achieved_fps = 0;
    double frame_ms_mean = 0;
    // |frame time - interval|, in us.
    stats::Summary err_us;
    double wait_cpu_us_per_frame = 0;
    // Wait CPU time as a share of the interval.
    double wait_cpu_share = 0;
    double delays_per_frame = -1;  // negative: not counted
};

// All zero (delays_per_frame -1) for a series without frames.
PacingStats pacing_stats(const Series& s);

}  // namespace bench
}  // namespace kadenzo
