// What the simulated host does differently on each platform. os_posix.cpp, and
// os_windows.cpp with os_windows_imports.cpp, each implement all of it; CMake
// compiles the one that fits, so the rest of the host has no #ifdef.
#pragma once

namespace kadenzo_sim {

// Hooks the process's IDXGISwapChain::Present so that every Present runs the
// registered callbacks first and then the original Present. Tried once per
// process. Returns whether Present is hooked; where there is no Direct3D (off
// Windows, or no display or driver) nothing is, and presents come only through
// kadenzo_sim_present.
bool install_present_hook();

// Whether every timer request and release and every kernel delay that the
// process's own modules make is counted: by the host's stand-ins off Windows,
// and on Windows once each of their imports of winmm's and ntdll's calls leads
// through the host.
bool timer_and_delay_counted();

// On Windows, leads the timer and delay imports of modules loaded since the last
// time through the host, keeping the requests held; nothing elsewhere. The game
// loads the hooks library first and its scripts' modules later, and such a
// module asks for the hook manager before it asks for a timer.
void follow_new_modules();

// Drops the timer requests held (on Windows, giving each back to winmm) and
// restores the stand-ins' default delay model; on Windows also leads the imports
// of modules loaded since through the host.
void reset_os_calls();

}  // namespace kadenzo_sim
