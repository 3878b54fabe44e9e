// What the simulated host does differently on each platform. os_posix.cpp and
// os_windows.cpp each implement all of it; CMake compiles the one that fits, so
// the rest of the host has no #ifdef.
#pragma once

namespace kadenzo_sim {

// Hooks the process's IDXGISwapChain::Present so that every Present runs the
// registered callbacks first and then the original Present. Tried once per
// process. Returns whether Present is hooked; where there is no Direct3D (off
// Windows, or no display or driver) nothing is, and presents come only through
// kadenzo_sim_present.
bool install_present_hook();

// Whether this platform's timer and kernel delay are the host's counted
// stand-ins (true) or the system's own, which cannot be counted.
bool timer_and_delay_counted();

// Drops the timer requests the stand-ins hold and restores their default delay
// model; nothing where the system's own calls are used.
void reset_os_stand_ins();

}  // namespace kadenzo_sim
