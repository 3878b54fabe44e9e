// The frame interval a rate should give, worked out here rather than taken from
// the code under test.
#pragma once

#include <cstdint>

namespace kadenzo_test {

constexpr std::uint64_t kNsPerSecond = 1000000000;

// 1e9 / fps ns, truncated; 0 for a rate of 0 (no pacing). For a negative rate,
// which changes nothing, the interval that was in force before.
constexpr std::uint64_t interval_for(int fps, std::uint64_t before = 0) {
    return fps < 0 ? before : fps == 0 ? 0 : kNsPerSecond / static_cast<std::uint64_t>(fps);
}

}  // namespace kadenzo_test
