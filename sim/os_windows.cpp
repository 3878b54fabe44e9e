// The simulated host on Windows: the process's real IDXGISwapChain::Present is
// hooked here; the timer and kernel delay calls are counted in
// os_windows_imports.cpp.
//
// Every swap chain that DXGI makes for a D3D11 device shares one method table
// inside dxgi.dll. Making a small swap chain of our own finds that table; its
// Present entry is then pointed at hooked_present, which runs the registered
// callbacks and then the original Present. The table is patched once and stays
// patched while this library is loaded; unregistering a callback is what stops
// it from being called.

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>

#include <atomic>
#include <mutex>

#include "os.h"
#include "os_windows.h"
#include "registry.h"

namespace kadenzo_sim {

bool write_slot(void** slot, void* value) {
    // Executable as well: should the table share its page with code, that code
    // keeps running on other threads while the entry is written.
    DWORD old_protection = 0;
    if (!VirtualProtect(slot, sizeof(*slot), PAGE_EXECUTE_READWRITE, &old_protection)) {
        return false;
    }
    // One aligned pointer-sized store: a thread calling through the entry at this
    // moment sees either the old or the new one, both of which work.
    reinterpret_cast<std::atomic<void*>*>(slot)->store(value, std::memory_order_release);
    DWORD ignored = 0;
    (void)VirtualProtect(slot, sizeof(*slot), old_protection, &ignored);
    return true;
}

HMODULE this_module() {
    HMODULE module = nullptr;
    (void)GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&this_module), &module);
    return module;
}

namespace {

using PresentFn = HRESULT(STDMETHODCALLTYPE*)(IDXGISwapChain*, UINT, UINT);

// IUnknown (QueryInterface, AddRef, Release), IDXGIObject (SetPrivateData,
// SetPrivateDataInterface, GetPrivateData, GetParent), IDXGIDeviceSubObject
// (GetDevice), then Present: the layout every IDXGISwapChain table has.
constexpr int kPresentSlot = 8;

std::atomic<PresentFn> original_present{nullptr};
std::atomic<void**> patched_slot{nullptr};

HRESULT STDMETHODCALLTYPE hooked_present(IDXGISwapChain* swap_chain, UINT sync_interval,
                                         UINT flags) {
    // HookPlace 0: the callbacks first, so that a callback that waits holds the
    // frame back before it is shown.
    (void)run_present_callbacks(swap_chain, sync_interval, flags);
    return original_present.load(std::memory_order_acquire)(swap_chain, sync_interval, flags);
}

// Puts the original entry back when this library is unloaded, so that dxgi.dll
// does not call into unmapped code afterwards.
struct Unhook {
    ~Unhook() {
        void** slot = patched_slot.load();
        PresentFn original = original_present.load();
        if (slot != nullptr && original != nullptr &&
            *slot == reinterpret_cast<void*>(&hooked_present)) {
            (void)write_slot(slot, reinterpret_cast<void*>(original));
        }
    }
} unhook_at_unload;

// A swap chain needs a window; this one is never shown and lives only as long
// as the probe.
HWND create_probe_window() {
    static const wchar_t kClassName[] = L"KadenzoSimPresentProbe";
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = this_module();
    window_class.lpszClassName = kClassName;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return nullptr;
    }
    return CreateWindowExW(0, kClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, 16, 16, nullptr, nullptr,
                           window_class.hInstance, nullptr);
}

bool hook_present_table() {
    HWND window = create_probe_window();
    if (window == nullptr) {
        return false;
    }
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = 16;
    desc.BufferDesc.Height = 16;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;

    bool hooked = false;
    for (D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
        IDXGISwapChain* swap_chain = nullptr;
        ID3D11Device* device = nullptr;
        ID3D11DeviceContext* context = nullptr;
        const HRESULT hr = D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, nullptr, 0,
                                                         D3D11_SDK_VERSION, &desc, &swap_chain,
                                                         &device, nullptr, &context);
        if (SUCCEEDED(hr) && swap_chain != nullptr) {
            void** slot = *reinterpret_cast<void***>(swap_chain) + kPresentSlot;
            original_present.store(reinterpret_cast<PresentFn>(*slot), std::memory_order_release);
            if (write_slot(slot, reinterpret_cast<void*>(&hooked_present))) {
                patched_slot.store(slot);
                hooked = true;
            }
        }
        if (swap_chain != nullptr) {
            swap_chain->Release();
        }
        if (context != nullptr) {
            context->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
        if (hooked) {
            break;
        }
    }
    DestroyWindow(window);
    return hooked;
}

}  // namespace

bool install_present_hook() {
    static std::once_flag once;
    static bool hooked = false;
    std::call_once(once, [] { hooked = hook_present_table(); });
    return hooked;
}

}  // namespace kadenzo_sim
