// Stand-in for the hooks library's HookmanagerD3D, with the guarantees Kadenzo
// relies on: the registry keeps the callbacks, and init() hooks the process's
// real Present where the platform has one.

#include "counters.h"
#include "os.h"
#include "registry.h"

namespace Ovalix {
namespace Native {
namespace Hooks {

using kadenzo_sim::Counter;
using kadenzo_sim::counter;

// A module's first calls of the library: from here on its timer and delay calls
// are counted, however long after the library it was loaded.
HookmanagerD3D& HookmanagerD3D::instance() {
    static HookmanagerD3D* const manager = new HookmanagerD3D;
    kadenzo_sim::follow_new_modules();
    return *manager;
}

bool HookmanagerD3D::init() {
    ++counter(Counter::init);
    kadenzo_sim::follow_new_modules();
    const bool inited = kadenzo_sim::init_manager();
    // Registrations work whether or not a real Present could be hooked.
    if (inited) {
        (void)kadenzo_sim::install_present_hook();
    }
    return inited;
}

bool HookmanagerD3D::inited() const {
    return kadenzo_sim::manager_inited();
}

bool HookmanagerD3D::IDXGISwapChain_Present_register(const std::string& name, HookPlace place,
                                                     PresentCallback callback) {
    ++counter(Counter::register_calls);
    return kadenzo_sim::add_callback(name, place, std::move(callback));
}

bool HookmanagerD3D::IDXGISwapChain_Present_unregister(const std::string& name, HookPlace place) {
    ++counter(Counter::unregister_calls);
    return kadenzo_sim::remove_callback(name, place);
}

}  // namespace Hooks
}  // namespace Native
}  // namespace Ovalix
