// The simulated host on Windows counts what the process's modules ask of winmm's
// timer and ntdll's kernel delay, the way a hooks library interposes on a call:
// each module's import-table entry for timeBeginPeriod, timeEndPeriod and
// NtDelayExecution is pointed at a function here, which counts the call and then
// makes it, so that delays really wait and winmm really holds the requests.
//
// winmm on Windows counts requests per period for the whole process and refuses
// a release with none of its period outstanding (TIMERR_NOCANDO). Wine's winmm
// accepts both calls without counting, which would forgive a release that the
// game's Windows refuses; so the host keeps that count itself and refuses such
// a release, without passing it on, as the stand-ins off Windows do.
//
// Only modules outside the Windows directory are redirected: the program, the
// DLLs beside it, a module such as Kadenzo's. System DLLs make these calls for
// their own ends (every Sleep is an NtDelayExecution), which are not the
// program's to count. Delay-loaded imports are not followed.
//
// The entries are redirected when this library is loaded, by which time the
// program and every DLL loaded with it have their imports bound; for modules
// loaded since, again whenever the hook manager is asked for (instance() and
// init(), which a module such as Kadenzo's calls before it asks for a timer) and
// at every kadenzo_sim_reset; and put back when it is unloaded.

#include <windows.h>
// After windows.h, which they rely on.
#include <mmsystem.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "counters.h"
#include "kadenzo_sim.h"
#include "os.h"
#include "os_windows.h"
#include "timer_requests.h"

// Exported by ntdll (import library ntdll.lib / libntdll.a) but declared in no
// user-mode SDK header.
extern "C" __declspec(dllimport) LONG NTAPI
    NtDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);

namespace kadenzo_sim {
namespace {

// This library's own imports are never redirected, so these reach winmm itself.
unsigned winmm_begin_period(unsigned period_ms) {
    return timeBeginPeriod(period_ms);
}

unsigned winmm_end_period(unsigned period_ms) {
    return timeEndPeriod(period_ms);
}

MMRESULT WINAPI counted_time_begin_period(UINT period_ms) {
    return begin_period(period_ms, winmm_begin_period);
}

MMRESULT WINAPI counted_time_end_period(UINT period_ms) {
    return end_period(period_ms, winmm_end_period);
}

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LONG NTAPI counted_delay_execution(BOOLEAN alertable, PLARGE_INTEGER interval) {
    ++counter(Counter::delay);
    // A request of 0 or more is an absolute wake-up time in system time, long past
    // for any small number: the call returns at once. A caller that meant a
    // relative delay then makes thousands of calls a frame, and its frames still
    // look well spaced; so the run stops here rather than let that pass.
    if (interval == nullptr || interval->QuadPart >= 0) {
        std::fprintf(stderr,
                     "kadenzo_sim: NtDelayExecution asked for %s, not a relative delay (a "
                     "negative count of 100-ns units); the run stops here\n",
                     interval == nullptr ? "no interval" : "an absolute time");
        std::fflush(stderr);
        std::abort();
    }
    const long long start = steady_ns();
    const LONG status = NtDelayExecution(alertable, interval);
    counter(Counter::delay_ns) += steady_ns() - start;
    return status;
}

struct Import {
    const char* dll;
    const char* name;
    void* counted;
};

const Import kImports[] = {
    {"winmm.dll", "timeBeginPeriod", reinterpret_cast<void*>(&counted_time_begin_period)},
    {"winmm.dll", "timeEndPeriod", reinterpret_cast<void*>(&counted_time_end_period)},
    {"ntdll.dll", "NtDelayExecution", reinterpret_cast<void*>(&counted_delay_execution)},
};

struct Redirected {
    HMODULE module;
    void** slot;
    void* original;
};

struct Redirections {
    std::mutex mutex;
    // Far more than a program has; should they run out, the counts are given as
    // unavailable rather than wrong.
    Redirected entries[64];
    std::size_t count = 0;
    HMODULE modules[1024];
    // Every module could be listed and every entry found was redirected.
    std::atomic<bool> complete{true};
};

// Never freed: the entries are put back as this library unloads, after other
// static objects may have gone.
Redirections& redirections() {
    static Redirections* const r = new Redirections;
    return *r;
}

bool still_loaded(const Redirected& entry) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(entry.slot), &module) &&
           module == entry.module;
}

bool is_system_module(HMODULE module) {
    wchar_t windows_dir[MAX_PATH];
    wchar_t path[MAX_PATH];
    const UINT dir_length = GetSystemWindowsDirectoryW(windows_dir, MAX_PATH);
    const DWORD path_length = GetModuleFileNameW(module, path, MAX_PATH);
    return dir_length > 0 && dir_length < MAX_PATH && path_length > dir_length &&
           _wcsnicmp(path, windows_dir, dir_length) == 0 && path[dir_length] == L'\\';
}

// Points `module`'s import entries of kImports at the counting functions. Must
// hold the mutex.
void redirect_module(Redirections& r, HMODULE module) {
    auto* const base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) {
        return;
    }
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return;
    }
    for (auto* descriptor =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        // The names of the imports are in the lookup table; the address table,
        // bound by now, holds only where they lead.
        if (descriptor->OriginalFirstThunk == 0) {
            continue;
        }
        const char* dll = reinterpret_cast<const char*>(base + descriptor->Name);
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)
                    ->Name);
            for (const Import& import : kImports) {
                void** slot = reinterpret_cast<void**>(&slots->u1.Function);
                if (_stricmp(dll, import.dll) != 0 || std::strcmp(name, import.name) != 0 ||
                    *slot == import.counted) {
                    continue;
                }
                if (r.count == sizeof r.entries / sizeof r.entries[0]) {
                    r.complete = false;
                    continue;
                }
                void* const original = *slot;
                if (write_slot(slot, import.counted)) {
                    r.entries[r.count++] = Redirected{module, slot, original};
                } else {
                    r.complete = false;
                }
            }
        }
    }
}

void redirect_imports() {
    Redirections& r = redirections();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Entries of modules unloaded since are forgotten; a module loaded in their
    // place is redirected afresh below.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < r.count; ++i) {
        if (still_loaded(r.entries[i])) {
            r.entries[kept++] = r.entries[i];
        }
    }
    r.count = kept;

    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), r.modules, sizeof r.modules, &needed) ||
        needed > sizeof r.modules) {
        r.complete = false;
        return;
    }
    const HMODULE self = this_module();
    for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
        // Our own imports reach winmm and ntdll for the counting functions.
        if (r.modules[i] != self && !is_system_module(r.modules[i])) {
            redirect_module(r, r.modules[i]);
        }
    }
}

void restore_imports() {
    Redirections& r = redirections();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (std::size_t i = 0; i < r.count; ++i) {
        if (still_loaded(r.entries[i])) {
            (void)write_slot(r.entries[i].slot, r.entries[i].original);
        }
    }
    r.count = 0;
}

struct RedirectWhileLoaded {
    RedirectWhileLoaded() { redirect_imports(); }
    ~RedirectWhileLoaded() { restore_imports(); }
} redirect_while_loaded;

}  // namespace

bool timer_and_delay_counted() {
    return redirections().complete.load();
}

void follow_new_modules() {
    redirect_imports();
}

void reset_os_calls() {
    drop_requests(winmm_end_period);
    redirect_imports();
}

}  // namespace kadenzo_sim

unsigned kadenzo_sim_time_begin_period(unsigned period_ms) {
    return kadenzo_sim::counted_time_begin_period(period_ms);
}

unsigned kadenzo_sim_time_end_period(unsigned period_ms) {
    return kadenzo_sim::counted_time_end_period(period_ms);
}

long long kadenzo_sim_timer_resolution_ns(void) {
    return kadenzo_sim::resolution_ns();
}
