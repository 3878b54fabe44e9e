// Internal to the simulated host: one Present as the hooks library handles it,
// shared by kadenzo_sim_present and, on Windows, the hooked IDXGISwapChain::Present.
#pragma once

#include "ovalix_native_hooks.h"

namespace kadenzo_sim {

// Counts one present and runs every registered callback on the calling thread,
// with these arguments. A callback whose unregistration has begun is skipped,
// and unregistration waits for calls already in progress. Returns how many ran.
int run_present_callbacks(IDXGISwapChain* swap_chain, unsigned sync_interval, unsigned flags);

#ifdef _WIN32
// Hooks the process's IDXGISwapChain::Present so that every Present runs the
// callbacks first and then the original Present. Tried once per process; where
// no D3D11 device or swap chain can be made (no display, no driver) nothing is
// hooked and presents come only through kadenzo_sim_present. Returns whether
// Present is hooked.
bool install_present_hook();
#endif

}  // namespace kadenzo_sim
