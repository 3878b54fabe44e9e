// What the frame pacer needs from the operating system: a clock, a kernel delay,
// a pause hint for spinning, and the system timer resolution requests.
//
// Three implementations keep this contract; CMake compiles one into each build:
//   platform_windows.cpp         ntdll's delay and winmm's timer requests (the game)
//   platform_simulated_host.cpp  the same calls through the simulated host (Linux)
//   platform_virtual.cpp         virtual time for exact tests (kadenzo_core_virtual,
//                                built with KADENZO_PLATFORM_VIRTUAL; see virtual_time.h)
// The real two share the clock read and the pause hint, which are inline
// (platform_real_time.inc) so that a frame pays for no call to reach them.
#pragma once

#include <cstdint>

namespace kadenzo {
namespace platform {

// Nanoseconds on a monotonic clock that never goes back: the standard library's
// steady clock in the real builds.
std::uint64_t now_ns() noexcept;

// Blocks the calling thread once, for at least `interval_100ns` and usually until
// the next tick of the system timer. The interval is in 100-ns units and negative,
// as NtDelayExecution takes a relative delay. The wait is not alertable; whether
// it ended early is not reported, so callers read the clock afterwards.
void delay(std::int64_t interval_100ns) noexcept;

// Tells the processor that the caller is spinning, to save power and leave the
// sibling hyper-thread its share.
void pause_hint() noexcept;

// Asks for a 1 ms system timer resolution while the hook is on, so that each
// delay() lasts about 1 ms rather than a whole default tick. True when the
// request was granted. The system counts granted requests per period for the
// whole process, whoever made them, and each release cancels one; so a caller
// releases only as many as it was granted.
bool request_timer_resolution_1ms() noexcept;
void release_timer_resolution_1ms() noexcept;

}  // namespace platform
}  // namespace kadenzo

#ifndef KADENZO_PLATFORM_VIRTUAL
#include "platform/platform_real_time.inc"
#endif
