#include "render.h"

#include <atomic>

#include "platform/platform.h"

namespace kadenzo {
namespace bench {

namespace {
// Where each render leaves its result, so that the compiler keeps the work.
std::atomic<std::uint64_t> render_sink{0};
}  // namespace

// Wall time, not a fixed amount of work, so that a preemption inside it does not
// make the frame late unless it lasts past the end of the render.
void render(std::uint64_t ns) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const std::uint64_t start = platform::now_ns();
    do {
        for (int i = 0; i < 256; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
    } while (platform::now_ns() - start < ns);
    render_sink.store(x, std::memory_order_relaxed);
}

}  // namespace bench
}  // namespace kadenzo
