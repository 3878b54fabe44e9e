// The simulated hooks library's state: whether its manager is ready, the
// callbacks registered on Present, and the failures a test has asked for. The
// hook manager and the C interface both work through it; it knows neither.
#pragma once

#include <string>

#include "ovalix_native_hooks.h"

namespace kadenzo_sim {

using Ovalix::Native::Hooks::HookPlace;
using Ovalix::Native::Hooks::PresentCallback;

// Makes the manager ready if it can be; returns whether it is.
bool init_manager();
bool manager_inited();

// Registers `callback` under `name` and `place`, replacing (and waiting out) an
// earlier one of the same name and place. False, and nothing changes, when the
// manager is not ready or the callback is empty. Throws when a failure of
// register was asked for.
bool add_callback(const std::string& name, HookPlace place, PresentCallback callback);

// Removes the callback under `name` and `place` and waits until no call of it
// is running. False when there was none. Throws when a failure of unregister
// was asked for.
bool remove_callback(const std::string& name, HookPlace place);

// Counts one present and runs every registered callback on the calling thread,
// with these arguments. A callback whose removal has begun is skipped, and
// removal waits for calls already in progress. Returns how many ran.
int run_present_callbacks(IDXGISwapChain* swap_chain, unsigned sync_interval, unsigned flags);

enum class Failure { none, register_call, unregister_call };

// The next add_callback or remove_callback throws, as the failure says.
void fail_next(Failure failure);
// Whether init_manager can make the manager ready from now on.
void set_ready(bool ready);
int registered_callbacks();

// Back to the state at load: not initialised, nothing registered, ready, no
// failure pending. Waits for callbacks in progress to return.
void reset_registry();

}  // namespace kadenzo_sim
