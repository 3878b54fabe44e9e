// The simulated host points the import entries of timeBeginPeriod, timeEndPeriod
// and NtDelayExecution in the process's modules at its counting functions while
// it is loaded. Once it is unloaded those functions are gone, so every entry must
// lead back where it led before: otherwise the program's next timer call or delay
// jumps into unmapped memory. This program imports all three itself and loads the
// host at run time, so that it can watch its own entries across the unload.

#include <windows.h>
// After windows.h, which they rely on.
#include <mmsystem.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

// Exported by ntdll but declared in no user-mode SDK header.
extern "C" __declspec(dllimport) LONG NTAPI
    NtDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);

namespace {

struct Import {
    const char* dll;
    const char* name;
};

const Import kImports[] = {
    {"winmm.dll", "timeBeginPeriod"},
    {"winmm.dll", "timeEndPeriod"},
    {"ntdll.dll", "NtDelayExecution"},
};

// Keeps the three imports in this program's import table.
void* volatile kept_imports[] = {
    reinterpret_cast<void*>(&timeBeginPeriod),
    reinterpret_cast<void*>(&timeEndPeriod),
    reinterpret_cast<void*>(&NtDelayExecution),
};

// This program's import address table entry of `import`, read afresh each time.
void* volatile* import_slot(const Import& import) {
    auto* const base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* descriptor =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), import.dll) != 0) {
            continue;
        }
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (!IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal) &&
                std::strcmp(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)
                        ->Name,
                    import.name) == 0) {
                return reinterpret_cast<void* volatile*>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

HMODULE module_of(void* address) {
    HMODULE module = nullptr;
    (void)GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(address), &module);
    return module;
}

// Calls each function through this program's entry as it stands now. GCC holds
// an imported function's address once read, so a plain call could still go where
// the entry led before.
void expect_calls_work(const char* when) {
    using PeriodFn = MMRESULT(WINAPI*)(UINT);
    using DelayFn = LONG(NTAPI*)(BOOLEAN, PLARGE_INTEGER);
    auto begin_period = reinterpret_cast<PeriodFn>(*import_slot(kImports[0]));
    auto end_period = reinterpret_cast<PeriodFn>(*import_slot(kImports[1]));
    auto delay = reinterpret_cast<DelayFn>(*import_slot(kImports[2]));
    EXPECT_EQ(begin_period(1), static_cast<MMRESULT>(TIMERR_NOERROR)) << when;
    EXPECT_EQ(end_period(1), static_cast<MMRESULT>(TIMERR_NOERROR)) << when;
    LARGE_INTEGER one_microsecond;
    one_microsecond.QuadPart = -10;
    EXPECT_EQ(delay(FALSE, &one_microsecond), 0) << when;
}

TEST(SimHostImports, LeadIntoTheHostWhileLoadedAndBackAfterUnload) {
    ASSERT_NE(kept_imports[0], nullptr);
    ASSERT_EQ(GetModuleHandleW(L"ovalix_native_hooks.dll"), nullptr)
        << "the host must not be loaded yet for this program to see it load";
    void* before[3] = {};
    for (int i = 0; i < 3; ++i) {
        void* volatile* slot = import_slot(kImports[i]);
        ASSERT_NE(slot, nullptr) << kImports[i].name << " is not imported by this program";
        before[i] = *slot;
    }

    // Built beside this program; Windows searches there first.
    HMODULE host = LoadLibraryW(L"ovalix_native_hooks.dll");
    ASSERT_NE(host, nullptr) << "LoadLibrary failed with error " << GetLastError();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(module_of(*import_slot(kImports[i])), host)
            << kImports[i].name << " does not lead into the host while it is loaded";
    }
    // The host passes each call on.
    expect_calls_work("while loaded");

    ASSERT_TRUE(FreeLibrary(host));
    ASSERT_EQ(GetModuleHandleW(L"ovalix_native_hooks.dll"), nullptr) << "the host stayed loaded";
    bool restored = true;
    for (int i = 0; i < 3; ++i) {
        void* const now = *import_slot(kImports[i]);
        EXPECT_EQ(now, before[i]) << kImports[i].name << " was not put back at unload";
        restored = restored && now == before[i];
    }
    // Only through entries known to lead back: a stale one would jump into the
    // unmapped host.
    ASSERT_TRUE(restored);
    expect_calls_work("after unload");
}

}  // namespace
