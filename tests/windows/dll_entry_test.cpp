// The module's DLL entry routine, loaded for real in a probe DLL: it lets the DLL
// load and unload, turns thread notifications off for its own module on process
// attach, and returns TRUE for every notification.

#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

using ProbeCount = LONG (*)(const char*, DWORD);

TEST(DllEntry, DisablesThreadCallsForItsOwnModuleOnAttachAndAcceptsEveryNotification) {
    // The probe is built beside this program; Windows searches there first.
    HMODULE dll = LoadLibraryA("dll_entry_probe.dll");
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed with error " << GetLastError();
    auto count =
        reinterpret_cast<ProbeCount>(reinterpret_cast<void*>(GetProcAddress(dll, "probe_count")));
    ASSERT_NE(count, nullptr);

    // A thread started and ended while the DLL is loaded. The probe, like any
    // mingw-w64 DLL, has a TLS directory, so Windows still notifies it.
    std::thread([] {}).join();

    EXPECT_EQ(count("notifications", DLL_PROCESS_ATTACH), 1);
    EXPECT_EQ(count("disable_calls", DLL_PROCESS_ATTACH), 1);
    EXPECT_EQ(count("disable_calls_with_own_handle", 0), 1);
    for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
        EXPECT_EQ(count("disable_calls", reason), 0) << "reason " << reason;
    }
    for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
        EXPECT_EQ(count("false_results", reason), 0) << "reason " << reason;
    }
    EXPECT_TRUE(FreeLibrary(dll));
}

}  // namespace
