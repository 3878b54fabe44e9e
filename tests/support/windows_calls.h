// The Windows calls the tests make themselves, to compare the simulated host and
// the cap with what Windows does: winmm's timer resolution and ntdll's delay.
#pragma once

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it relies on.
#include <mmsystem.h>

// Exported by ntdll but declared in no user-mode SDK header.
extern "C" __declspec(dllimport) LONG NTAPI
    NtDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);
#endif
