// Entry routine of Kadenzo.pyd. The module starts no threads and keeps nothing
// per thread, so thread attach and detach notifications are turned off.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
