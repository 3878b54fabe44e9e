// Windows side of the platform layer: ntdll's delay and winmm's timer resolution.

#include "platform/platform.h"

// windows.h first: mmsystem.h relies on its types.
#include <windows.h>

#include <mmsystem.h>

// Exported by ntdll (import library ntdll.lib / libntdll.a) but declared in no
// user-mode SDK header.
extern "C" __declspec(dllimport) LONG NTAPI
    NtDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);

namespace kadenzo {
namespace platform {

void delay(std::int64_t interval_100ns) noexcept {
    LARGE_INTEGER interval;
    interval.QuadPart = interval_100ns;
    // Unlike Sleep(), which counts whole milliseconds, this takes the request as
    // it is: the thread wakes at the first timer tick after it, about 1 ms later
    // while a 1 ms resolution is in force and 15.6 ms later without one.
    (void)NtDelayExecution(FALSE, &interval);
}

bool request_timer_resolution_1ms() noexcept {
    return timeBeginPeriod(1) == TIMERR_NOERROR;
}

void release_timer_resolution_1ms() noexcept {
    (void)timeEndPeriod(1);
}

}  // namespace platform
}  // namespace kadenzo
