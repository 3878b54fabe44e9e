// A probe DLL around Kadenzo's DLL entry routine: its own DllMain records every
// notification and what the routine does with it, then hands over.
//
// Thread notifications cannot simply be watched for: DisableThreadLibraryCalls
// refuses a DLL with a static TLS directory, and mingw-w64's runtime gives every
// DLL one. So the probe records the routine's calls of DisableThreadLibraryCalls
// through the DLL's own import entry instead.

#include <windows.h>

// Kadenzo's DllMain, renamed for this probe when its source is compiled.
BOOL WINAPI kadenzo_dll_entry(HINSTANCE instance, DWORD reason, LPVOID reserved);

using DisableThreadLibraryCallsFn = BOOL(WINAPI*)(HMODULE);

// The import entry through which this DLL, Kadenzo's routine included, calls
// kernel32's DisableThreadLibraryCalls.
extern "C" DisableThreadLibraryCallsFn __imp_DisableThreadLibraryCalls;

namespace {

// Indexed by reason code, DLL_PROCESS_DETACH (0) to DLL_THREAD_DETACH (3).
volatile LONG notifications[4];
volatile LONG false_results[4];
volatile LONG disable_calls[4];
volatile LONG disable_calls_with_own_handle;
HINSTANCE own_instance;
DWORD current_reason;
DisableThreadLibraryCallsFn real_disable;

BOOL WINAPI recording_disable(HMODULE module) {
    InterlockedIncrement(&disable_calls[current_reason]);
    if (module == own_instance) {
        InterlockedIncrement(&disable_calls_with_own_handle);
    }
    return real_disable(module);
}

void record_disable_calls() {
    DWORD old_protection = 0;
    if (VirtualProtect(&__imp_DisableThreadLibraryCalls, sizeof(void*), PAGE_READWRITE,
                       &old_protection)) {
        real_disable = __imp_DisableThreadLibraryCalls;
        __imp_DisableThreadLibraryCalls = recording_disable;
        DWORD ignored = 0;
        VirtualProtect(&__imp_DisableThreadLibraryCalls, sizeof(void*), old_protection, &ignored);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason > DLL_THREAD_DETACH) {
        return kadenzo_dll_entry(instance, reason, reserved);
    }
    if (reason == DLL_PROCESS_ATTACH) {
        own_instance = instance;
        record_disable_calls();
    }
    // The loader holds its lock around every notification, so they come one at a time.
    current_reason = reason;
    InterlockedIncrement(&notifications[reason]);
    const BOOL result = kadenzo_dll_entry(instance, reason, reserved);
    if (!result) {
        InterlockedIncrement(&false_results[reason]);
    }
    return result;
}

// What the probe saw for one reason code: "notifications", "false_results" or
// "disable_calls"; or, with any reason, "disable_calls_with_own_handle". -1 for
// anything else.
extern "C" __declspec(dllexport) LONG probe_count(const char* what, DWORD reason) {
    const auto is = [what](const char* name) { return lstrcmpA(what, name) == 0; };
    if (is("disable_calls_with_own_handle")) {
        return disable_calls_with_own_handle;
    }
    if (reason > DLL_THREAD_DETACH) {
        return -1;
    }
    if (is("notifications")) {
        return notifications[reason];
    }
    if (is("false_results")) {
        return false_results[reason];
    }
    if (is("disable_calls")) {
        return disable_calls[reason];
    }
    return -1;
}
