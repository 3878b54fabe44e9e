// What the frame pacer needs from the operating system. Each platform implements
// the out-of-line calls in its own source file, which CMake picks.
#pragma once

#include <chrono>
#include <cstdint>

#if defined(_M_X64) || defined(_M_IX86) || defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kadenzo {
namespace platform {

// Nanoseconds on the standard library's monotonic steady clock. Never goes back.
inline std::uint64_t now_ns() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Blocks the calling thread once, for at least `interval_100ns` and usually until
// the next tick of the system timer. The interval is in 100-ns units and negative,
// as NtDelayExecution takes a relative delay. The wait is not alertable; whether
// it ended early is not reported, so callers read the clock afterwards.
void delay(std::int64_t interval_100ns) noexcept;

// Tells the processor that the caller is spinning, to save power and leave the
// sibling hyper-thread its share.
inline void pause_hint() noexcept {
#if defined(_M_X64) || defined(_M_IX86) || defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// Asks for a 1 ms system timer resolution while the hook is on, so that each
// delay() lasts about 1 ms rather than a whole default tick. True when the
// request was granted. The system counts granted requests per period for the
// whole process, whoever made them, and each release cancels one; so a caller
// releases only as many as it was granted.
bool request_timer_resolution_1ms() noexcept;
void release_timer_resolution_1ms() noexcept;

}  // namespace platform
}  // namespace kadenzo
