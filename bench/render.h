// The game's frame work in the pacing benchmark.
#pragma once

#include <cstdint>

namespace kadenzo {
namespace bench {

// Keeps the calling thread's CPU busy for `ns` of wall time, then returns.
void render(std::uint64_t ns);

}  // namespace bench
}  // namespace kadenzo
