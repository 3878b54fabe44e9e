// What the two Windows files of the simulated host share.
#pragma once

#include <windows.h>

namespace kadenzo_sim {

// Points the code pointer at `slot`, an entry of a method table or an import
// table, at `value` in one store. False when its page cannot be made writable.
bool write_slot(void** slot, void* value);

// This library's own module.
HMODULE this_module();

}  // namespace kadenzo_sim
