// Stand-in for the hooks library that the game ships as ovalix_native_hooks.dll.
//
// Only the part of its interface that Kadenzo calls is declared here, with the
// signatures and guarantees Kadenzo relies on. The build for the game uses the
// real library's header in place of this one (see docs/building-for-the-game.md).
#pragma once

#include <functional>
#include <string>

#ifdef _WIN32
#include <dxgi.h>
#else
// Only ever passed through as an opaque pointer; there is no DXGI off Windows.
struct IDXGISwapChain;
#endif

#if defined(_WIN32)
#if defined(OVALIX_NATIVE_HOOKS_BUILD)
#define OVALIX_NATIVE_HOOKS_API __declspec(dllexport)
#else
#define OVALIX_NATIVE_HOOKS_API __declspec(dllimport)
#endif
#else
#define OVALIX_NATIVE_HOOKS_API __attribute__((visibility("default")))
#endif

namespace Ovalix {
namespace Native {
namespace Hooks {

// Where a callback runs relative to the original Present. Callers use only the
// enumerator with value 0: before the original Present.
enum class HookPlace : int {
    Before = 0,
};

using PresentCallback = std::function<void(IDXGISwapChain*, unsigned int, unsigned int)>;

class OVALIX_NATIVE_HOOKS_API HookmanagerD3D {
  public:
    // The process-wide manager; the reference stays valid until the process ends.
    static HookmanagerD3D& instance();

    // Makes the manager ready to take registrations, if it can. May be called any
    // number of times. Returns whether the manager is ready afterwards.
    bool init();

    // True once registrations can be taken.
    bool inited() const;

    // From now on `callback` runs on the presenting thread inside every
    // IDXGISwapChain::Present, which waits for it to return. A second registration
    // under the same name and place replaces the first; the replaced callback is
    // not running and is never called again once this returns. Returns false when
    // the manager is not ready.
    bool IDXGISwapChain_Present_register(const std::string& name, HookPlace place,
                                         PresentCallback callback);

    // After this returns, the callback registered under `name` and `place` is not
    // running and is never called again; a call in progress on another thread is
    // waited for. Returns whether such a callback was registered.
    bool IDXGISwapChain_Present_unregister(const std::string& name, HookPlace place);

    HookmanagerD3D(const HookmanagerD3D&) = delete;
    HookmanagerD3D& operator=(const HookmanagerD3D&) = delete;

  private:
    HookmanagerD3D() = default;
    ~HookmanagerD3D() = default;
};

}  // namespace Hooks
}  // namespace Native
}  // namespace Ovalix
