// Clocks and machine readings for the pacing benchmark: the frame interval of a
// rate, the CPU time of the calling thread, and the load average.
#pragma once

#include <cstdint>
#include <string>

namespace kadenzo {
namespace bench {

constexpr std::uint64_t kNsPerSecond = 1000000000;

// 1e9 / fps ns, truncated, as Kadenzo's own interval.
inline std::uint64_t interval_for(int fps) {
    return kNsPerSecond / static_cast<std::uint64_t>(fps);
}

// CPU time the calling thread has used, in ns. On Windows the kernel books thread
// time per scheduler tick, so single frames read coarsely there; sums over a run
// hold. 0 where it cannot be read.
std::uint64_t thread_cpu_ns();

// The 1, 5 and 15 minute load averages as "0.12 0.34 0.56", or "n/a" on Windows.
std::string load_average();

}  // namespace bench
}  // namespace kadenzo
