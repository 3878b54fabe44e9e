// embedded_game: a Windows program shaped like the game, doing what the game
// does in the game's order:
//   1. loads ovalix_native_hooks.dll itself;
//   2. makes a window, a D3D11 device and a swap chain;
//   3. holds a 1 ms timer resolution of its own, as games often do;
//   4. embeds python27.dll and runs its script (embedded_game_script.py) in
//      __main__: the script imports Kadenzo from Kadenzo.pyd, keeps a
//      Kadenzo_Instance in a module global, sets 60 fps and switches the cap on;
//   5. presents with Present(0, 0) on its main thread and calls the script's
//      tick() between frames, as a game's per-frame script tick does.
// The script makes every change (30 fps, off, on again); the host asks for the
// next one once it has measured the current one, by its own clock reads around
// Present, and reads the hooks library's counts. Then it finalizes Python with
// the instance still held by the script's global, and presents on.
//
// Usage: embedded_game.exe PYTHON_HOME SCRIPT
//   PYTHON_HOME  the interpreter line's prefix, whose Lib\ holds the standard
//                library; python27.dll, Kadenzo.pyd and ovalix_native_hooks.dll
//                sit beside this program, as in the game's folder.
// Exits 1 if a check fails, 77 if none failed but a rate the machine was too
// busy to reach was skipped, 2 on wrong usage.

#include <Python.h>

#include <windows.h>
// After windows.h, which they rely on.
#include <mmsystem.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check_report.h"
#include "d3d11_game.h"

namespace {

using kadenzo_test::check;
using kadenzo_test::check_measured;
using kadenzo_test::D3D11Game;
using kadenzo_test::rates_until;

// The hooks library's counts, through the C interface of the simulated one,
// found in the module this program loaded.
struct HooksLibrary {
    HMODULE module = nullptr;
    long long (*count)(const char*) = nullptr;
    int (*registered)() = nullptr;

    bool load() {
        // Found beside this program first, as the game finds its own.
        module = LoadLibraryW(L"ovalix_native_hooks.dll");
        if (module == nullptr) {
            return false;
        }
        count = reinterpret_cast<long long (*)(const char*)>(
            reinterpret_cast<void*>(GetProcAddress(module, "kadenzo_sim_count")));
        registered = reinterpret_cast<int (*)()>(
            reinterpret_cast<void*>(GetProcAddress(module, "kadenzo_sim_registered")));
        return count != nullptr && registered != nullptr;
    }

    // Timer requests of 1 ms held in the process, as the library counts them.
    long long timer_requests_held() const {
        return count("timer_begin") - count("timer_end") + count("timer_refused");
    }
};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The game's script: its module __main__ and its tick().
class Script {
  public:
    bool run(const char* path, const std::string& module_folder) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::printf("cannot read the script %s\n", path);
            return false;
        }
        std::stringstream source;
        source << file.rdbuf();

        // The game's folder, where Kadenzo.pyd is, comes first on the path.
        PyObject* folder = PyString_FromString(module_folder.c_str());
        PyList_Insert(PySys_GetObject(const_cast<char*>("path")), 0, folder);
        Py_DECREF(folder);

        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject* result = PyRun_String(source.str().c_str(), Py_file_input, globals, globals);
        if (result == nullptr) {
            PyErr_Print();
            return false;
        }
        Py_DECREF(result);
        tick_ = PyDict_GetItemString(globals, "tick");
        return tick_ != nullptr;
    }

    // One call of tick(advance); the phase it returns, or "" when it raised.
    std::string tick(bool advance) {
        PyObject* phase = PyObject_CallFunction(tick_, const_cast<char*>("i"), advance ? 1 : 0);
        if (phase == nullptr) {
            PyErr_Print();
            return "";
        }
        const std::string name = PyString_Check(phase) ? PyString_AsString(phase) : "";
        Py_DECREF(phase);
        return name;
    }

  private:
    PyObject* tick_ = nullptr;  // borrowed from __main__, which outlives every call
};

// The game's loop: a frame, then the script's tick.
class Loop {
  public:
    Loop(D3D11Game& game, Script& script) : game_(game), script_(script) {}

    // One frame and tick. A Present that fails, or a tick that raises, is
    // printed and remembered.
    void frame(bool advance = false) {
        if (!game_.frame()) {
            std::printf("Present failed\n");
            failed_ = true;
            return;
        }
        phase_ = script_.tick(advance);
        failed_ = failed_ || phase_.empty();
    }

    // Presents `frames` frames after a first, unmeasured one, and returns their
    // rate from the return of the first Present to that of the last.
    double rate(int frames) {
        frame();
        const double start = now_s();
        for (int i = 0; i < frames; ++i) {
            frame();
        }
        return frames / (now_s() - start);
    }

    // Presents for about `seconds`; returns the rate.
    double rate_for(double seconds) {
        const double start = now_s();
        int frames = 0;
        while (now_s() - start < seconds) {
            frame();
            ++frames;
        }
        return frames / (now_s() - start);
    }

    const std::string& phase() const { return phase_; }

    // Whether every Present and every tick so far succeeded.
    bool all_succeeded() const { return !failed_; }

  private:
    D3D11Game& game_;
    Script& script_;
    std::string phase_;
    bool failed_ = false;
};

std::string folder_of_this_program() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/"));
}

// The modules of the process whose file is named `name`, whatever their folder.
std::vector<HMODULE> modules_named(const char* name) {
    HMODULE modules[1024];
    DWORD needed = 0;
    std::vector<HMODULE> found;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) {
        return found;
    }
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
        char base[MAX_PATH];
        if (GetModuleBaseNameA(GetCurrentProcess(), modules[i], base, MAX_PATH) > 0 &&
            _stricmp(base, name) == 0) {
            found.push_back(modules[i]);
        }
    }
    return found;
}

// A rate measured in windows until one is within 1% of `fps`; checks that no
// window ran faster than that (frames are never let go early) and reports
// whether one reached it.
void check_capped_rate(Loop& loop, int fps, int frames_per_window, const char* what) {
    const auto on_rate = [fps](double rate) { return rate >= fps * 0.99 && rate <= fps * 1.01; };
    const std::vector<double> rates = rates_until(
        what, 8, [&] { return loop.rate(frames_per_window); }, on_rate);
    bool never_faster = true;
    for (double rate : rates) {
        never_faster = never_faster && rate <= fps * 1.01;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s: no window above %d fps + 1%%", what, fps);
    check(never_faster, text);
    std::snprintf(text, sizeof text, "%s: a window within 1%% of %d fps", what, fps);
    check_measured(on_rate(rates.back()), text, rates);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: embedded_game.exe PYTHON_HOME SCRIPT\n");
        return 2;
    }
    HooksLibrary hooks;
    if (!hooks.load()) {
        std::printf("FAIL: cannot load ovalix_native_hooks.dll and its C interface\n");
        return 1;
    }
    D3D11Game game;
    if (!game.open()) {
        std::printf("FAIL: no D3D11 swap chain (is a display there?)\n");
        return 1;
    }
    check(timeBeginPeriod(1) == TIMERR_NOERROR, "the game's own 1 ms timer request");

    // Python 2.7 keeps the pointer, so the buffer lives as long as the program.
    static std::string python_home = argv[1];
    Py_SetPythonHome(&python_home[0]);
    Py_Initialize();
    Script script;
    if (!script.run(argv[2], folder_of_this_program())) {
        std::printf("FAIL: the game script did not start\n");
        return 1;
    }
    const std::vector<HMODULE> hooks_modules = modules_named("ovalix_native_hooks.dll");
    check(GetModuleHandleW(L"Kadenzo.pyd") != nullptr && hooks_modules.size() == 1 &&
              hooks_modules[0] == hooks.module,
          "Kadenzo.pyd is loaded, and its hooks library is the one module of that name, the "
          "one the game loaded");
    check(hooks.registered() == 1, "the script's cap is registered");
    check(hooks.timer_requests_held() == 2,
          "the module's timer request is counted beside the game's own, though it loaded "
          "after the hooks library");

    Loop loop(game, script);
    const long long presents_before = hooks.count("present");
    const long long callbacks_before = hooks.count("callback");
    for (int i = 0; i < 20; ++i) {
        loop.frame();
    }
    check(hooks.count("present") - presents_before == 20 &&
              hooks.count("callback") - callbacks_before == 20,
          "every real Present runs the cap's callback");

    const long long delays_before = hooks.count("delay");
    check_capped_rate(loop, 60, 180, "script at 60 fps");
    std::printf("kernel delays counted at 60 fps: %lld\n", hooks.count("delay") - delays_before);
    check(hooks.count("delay") > delays_before,
          "the module's kernel delays are counted, though it loaded after the hooks library");

    loop.frame(true);
    check(loop.phase() == "30", "the script set 30 fps");
    check_capped_rate(loop, 30, 90, "script at 30 fps");

    loop.frame(true);
    check(loop.phase() == "off" && hooks.registered() == 0,
          "the script switched off: nothing registered");
    const long long callbacks_at_off = hooks.count("callback");
    const auto fast = [](double rate) { return rate > 120.0; };
    const std::vector<double> uncapped = rates_until(
        "script switched off", 5, [&] { return loop.rate_for(1.0); }, fast);
    check(hooks.count("callback") == callbacks_at_off,
          "switched off: Present no longer runs the callback");
    check_measured(fast(uncapped.back()), "switched off: above 120 fps", uncapped);

    loop.frame(true);
    const long long callbacks_at_on = hooks.count("callback");
    loop.frame();
    check(loop.phase() == "on-again" && hooks.registered() == 1 &&
              hooks.count("callback") == callbacks_at_on + 1,
          "the script switched on again: Present runs the callback");

    check(loop.all_succeeded(), "every Present and every script tick succeeded");

    // CPython 2.7 sets each global of __main__ to None here, so the instance dies
    // with the script's last reference to it.
    Py_Finalize();
    const long long callbacks_at_finalize = hooks.count("callback");
    bool presented = true;
    for (int i = 0; i < 60; ++i) {
        presented = game.frame() && presented;
    }
    std::printf(
        "after Py_Finalize: %lld callbacks in 60 frames, %d registered, %lld timer "
        "requests held\n",
        hooks.count("callback") - callbacks_at_finalize, hooks.registered(),
        hooks.timer_requests_held());
    check(presented && hooks.count("callback") == callbacks_at_finalize && hooks.registered() == 0,
          "after Py_Finalize: nothing registered, and no callback in 60 frames");
    // The game's own releases say the same: one is taken, the next refused.
    const long long held = hooks.timer_requests_held();
    const MMRESULT first_release = timeEndPeriod(1);
    const MMRESULT second_release = timeEndPeriod(1);
    check(held == 1 && first_release == TIMERR_NOERROR && second_release == TIMERR_NOCANDO,
          "after Py_Finalize the process holds exactly the game's own timer request");
    return kadenzo_test::report_checks();
}
