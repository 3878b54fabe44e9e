// The measuring program of scripts/bench-peer.sh: the D3D11 game stand-in of the
// Windows tests, with a CPU "render" of its own before each Present(0, 0), held
// back by one of the pacing benchmark's methods (Kadenzo, the field's waits, or
// none, for a cap outside the program such as DXVK's own limiter). Runs under
// Wine, on DXVK or on Wine's own D3D11.
//
// After a warm-up it presents a fixed number of frames and writes, as one JSON
// object: every frame time (Present's return to the next one's, by the
// program's clock); where each frame's time went (the render; from the render's
// end to the first Present callback's entry; the callbacks; from the last
// callback's exit to Present's return, which is the D3D11 layer's own Present),
// timed by callbacks of the program's own registered around the method's; how
// many Presents the program made, how many the hooks library saw and how many
// ran the method's callback; and the CPU time of the process and of each of its
// threads, by name, read from Linux's /proc (through Wine's Z: drive) before the
// Present that anchors the first frame time and after the last measured one, so
// that threads that end with the run are still there to be read and the reads
// fall outside every measured frame, with how long each thread waited, runnable,
// for a CPU. The presenting thread is the main one. Each thread's affinity
// (the cores it may run on) is read after the run, for a run pinned with taskset;
// and the Presents made while it waited for MangoHud's log (--hold-for-log).
// Wine's GetThreadTimes and GetProcessTimes step in 10 ms; /proc's per-thread
// schedstat is in ns.
//
// Usage: kadenzo_peer_bench --method NAME [--fps N] [--frames N] [--warmup N]
//                           [--render-ms X] [--no-hooks]
//                           [--hold-for-log DIR [--hold-max-s S]] --json-out FILE
//   NAME: "none", or a method of the pacing benchmark (kadenzo, sleep, ...).
//   --no-hooks: "none" without even the hooks library's Present hook (and so
//   without the split of Present's time).
//   --hold-for-log: after the measured frames, keep presenting (the method still
//   on) until MangoHud has written its log into DIR, or for S s at most (30 by
//   default). MangoHud writes its log only in a Present after the log_duration it
//   was given, and none if the process ends first.
// The environment variable KADENZO_PEER_RUN holds a token unique to the run, by
// which the program finds its own Linux process. Exits 1 on a failure, which it
// prints.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "d3d11_game.h"
#include "kadenzo_sim.h"
#include "methods.h"
#include "ovalix_native_hooks.h"
#include "platform/platform.h"
#include "render.h"
#include "timers.h"

namespace {

bool read_file(const std::string& path, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    text.clear();
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(f);
    return true;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

std::vector<std::string> numeric_entries(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::string name = entry.cFileName;
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            names.push_back(name);
        }
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return names;
}

// The Linux process this program runs in: Windows' process ids are Wine's own,
// and /proc/self, opened through Wine, names the wineserver, which opens files
// for its clients. Found by its name and the run's token in its environment.
std::string find_own_linux_pid() {
    char token[128] = {0};
    if (GetEnvironmentVariableA("KADENZO_PEER_RUN", token, sizeof token) == 0) {
        return "";
    }
    const std::string needle = std::string("KADENZO_PEER_RUN=") + token + '\0';
    char module[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string comm = module;
    comm = comm.substr(comm.find_last_of("\\/") + 1).substr(0, 15);
    std::string text;
    for (const std::string& pid : numeric_entries("Z:\\proc")) {
        if (!read_file("Z:\\proc\\" + pid + "\\comm", text) || trimmed(text) != comm) {
            continue;
        }
        if (read_file("Z:\\proc\\" + pid + "\\environ", text) &&
            text.find(needle) != std::string::npos) {
            return pid;
        }
    }
    return "";
}

struct ThreadCpu {
    std::string name;
    std::uint64_t cpu_ns = 0;
    // Time spent runnable but waiting for a CPU: how long the scheduler kept the
    // thread off the cores it was ready to run on.
    std::uint64_t runqueue_ns = 0;
};

struct ProcessCpu {
    bool ok = false;
    // utime + stime of the whole process, live and ended threads, in ns (the
    // kernel books them in 10 ms ticks).
    std::uint64_t process_ns = 0;
    std::map<std::string, ThreadCpu> threads;  // by Linux thread id
};

// A thread's Cpus_allowed_list from /proc/PID/task/TID/status ("0-3,8"), or ""
// for a thread that ended meanwhile.
std::string read_cpus_allowed(const std::string& pid, const std::string& tid) {
    std::string text;
    if (!read_file("Z:\\proc\\" + pid + "\\task\\" + tid + "\\status", text)) {
        return "";
    }
    const std::string key = "\nCpus_allowed_list:";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t begin = text.find_first_not_of(" \t", at + key.size());
    const std::size_t end = text.find('\n', begin);
    return begin == std::string::npos ? "" : text.substr(begin, end - begin);
}

// Whether MangoHud has finished its frame log in DIR: it writes its summary file
// once the frame log is written.
bool mangohud_log_written(const std::string& dir) {
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((dir + "\\*_summary.csv").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(find);
    return true;
}

ProcessCpu read_process_cpu(const std::string& pid) {
    ProcessCpu cpu;
    if (pid.empty()) {
        return cpu;
    }
    const std::string root = "Z:\\proc\\" + pid;
    std::string text;
    if (!read_file(root + "\\stat", text)) {
        return cpu;
    }
    // Fields after the name, which is in parentheses and may hold spaces:
    // state is field 3, utime 14 and stime 15, in clock ticks of 1/100 s.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return cpu;
    }
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(text.c_str() + close + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
        return cpu;
    }
    cpu.process_ns = (utime + stime) * 10000000ull;
    for (const std::string& tid : numeric_entries(root + "\\task")) {
        std::string comm, schedstat;
        if (!read_file(root + "\\task\\" + tid + "\\comm", comm) ||
            !read_file(root + "\\task\\" + tid + "\\schedstat", schedstat)) {
            continue;  // ended meanwhile
        }
        ThreadCpu t;
        t.name = trimmed(comm);
        // schedstat: time on a CPU, time waiting on a run queue, timeslices.
        char* end = nullptr;
        t.cpu_ns = std::strtoull(schedstat.c_str(), &end, 10);
        t.runqueue_ns = std::strtoull(end, nullptr, 10);
        cpu.threads[tid] = t;
    }
    cpu.ok = true;
    return cpu;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Options {
    std::string method;
    int fps = 60;
    int frames = 600;
    int warmup = 60;
    double render_ms = 4.0;
    bool hooks = true;
    std::string hold_for_log;
    double hold_max_s = 30;
    std::string json_out;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--no-hooks") {
            o.hooks = false;
        } else if (a == "--method" && has_value) {
            o.method = argv[++i];
        } else if (a == "--fps" && has_value) {
            o.fps = std::atoi(argv[++i]);
        } else if (a == "--frames" && has_value) {
            o.frames = std::atoi(argv[++i]);
        } else if (a == "--warmup" && has_value) {
            o.warmup = std::atoi(argv[++i]);
        } else if (a == "--render-ms" && has_value) {
            o.render_ms = std::atof(argv[++i]);
        } else if (a == "--hold-for-log" && has_value) {
            o.hold_for_log = argv[++i];
        } else if (a == "--hold-max-s" && has_value) {
            o.hold_max_s = std::atof(argv[++i]);
        } else if (a == "--json-out" && has_value) {
            o.json_out = argv[++i];
        } else {
            std::printf("unknown or incomplete option: %s\n", a.c_str());
            return false;
        }
    }
    if (o.method.empty() || o.json_out.empty() || o.fps < 1 || o.frames < 2 || o.warmup < 0 ||
        o.render_ms < 0 || (!o.hooks && o.method != "none") || o.hold_max_s < 0) {
        std::printf(
            "usage: kadenzo_peer_bench --method NAME [--fps N] [--frames N] [--warmup N]"
            " [--render-ms X] [--no-hooks (with none)] [--hold-for-log DIR [--hold-max-s S]]"
            " --json-out FILE\n");
        return false;
    }
    return true;
}

// The times a frame's Present passed through, by the program's clock.
struct FrameStamps {
    std::uint64_t render_end_ns = 0;
    std::uint64_t callback_entry_ns = 0;
    std::uint64_t callback_exit_ns = 0;
    std::uint64_t present_return_ns = 0;
};

// Two Present callbacks of the program's own, registered before and after the
// method's: the hooks library calls a Present's callbacks in the order they were
// registered, so their times bracket the method's wait.
class CallbackStamps {
  public:
    static constexpr const char* kEntryName = "kadenzo_peer_entry";
    static constexpr const char* kExitName = "kadenzo_peer_exit";

    bool register_entry() { return add(kEntryName, entry_ns_, entries_); }
    bool register_exit() { return add(kExitName, exit_ns_, exits_); }
    void unregister() {
        auto& manager = Ovalix::Native::Hooks::HookmanagerD3D::instance();
        manager.IDXGISwapChain_Present_unregister(kEntryName,
                                                  Ovalix::Native::Hooks::HookPlace::Before);
        manager.IDXGISwapChain_Present_unregister(kExitName,
                                                  Ovalix::Native::Hooks::HookPlace::Before);
    }

    std::uint64_t entry_ns() const { return entry_ns_; }
    std::uint64_t exit_ns() const { return exit_ns_; }
    // Calls of both callbacks so far, which the hooks library counts with the
    // method's.
    long long calls() const { return entries_ + exits_; }
    long long entries() const { return entries_; }
    long long exits() const { return exits_; }

  private:
    bool add(const char* name, std::uint64_t& stamp_ns, long long& calls) {
        return Ovalix::Native::Hooks::HookmanagerD3D::instance().IDXGISwapChain_Present_register(
            name, Ovalix::Native::Hooks::HookPlace::Before,
            [&stamp_ns, &calls](IDXGISwapChain*, unsigned, unsigned) {
                stamp_ns = kadenzo::platform::now_ns();
                ++calls;
            });
    }

    std::uint64_t entry_ns_ = 0;
    std::uint64_t exit_ns_ = 0;
    long long entries_ = 0;
    long long exits_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        return 1;
    }
    // The presenting thread is the main thread, which Wine runs on the Linux
    // process's main thread: its thread id is the process id. (A thread name
    // would not tell it: a Linux thread starts with the name of the thread that
    // made it, and DXVK makes its threads from the presenting one.)
    const std::string pid = find_own_linux_pid();
    if (pid.empty()) {
        std::printf(
            "FAIL: cannot find this program's Linux process in /proc"
            " (is KADENZO_PEER_RUN set?)\n");
        return 1;
    }

    kadenzo_test::D3D11Game game;
    if (!game.open()) {
        std::printf("FAIL: no D3D11 swap chain (is a display there?)\n");
        return 1;
    }
    std::unique_ptr<kadenzo::bench::Method> method;
    CallbackStamps stamps;
    // Whether the real Present was hooked shows in the hooks library's count of
    // Presents, checked below against the program's own.
    if (o.hooks &&
        (!Ovalix::Native::Hooks::HookmanagerD3D::instance().init() || !stamps.register_entry())) {
        std::printf("FAIL: the hooks library is not ready\n");
        return 1;
    }
    if (o.method != "none") {
        method = kadenzo::bench::make_method(o.method);
        if (!method) {
            std::printf("FAIL: no method called %s\n", o.method.c_str());
            return 1;
        }
        method->start(o.fps);
    }
    if (o.hooks && !stamps.register_exit()) {
        std::printf("FAIL: cannot register the program's own Present callback\n");
        return 1;
    }

    const std::uint64_t render_ns = static_cast<std::uint64_t>(o.render_ms * 1e6);
    FrameStamps unused;
    auto frame = [&](FrameStamps& t) {
        kadenzo::bench::render(render_ns);
        t.render_end_ns = kadenzo::platform::now_ns();
        const bool ok = game.frame();
        t.present_return_ns = kadenzo::platform::now_ns();
        t.callback_entry_ns = stamps.entry_ns();
        t.callback_exit_ns = stamps.exit_ns();
        return ok;
    };
    for (int i = 0; i < o.warmup; ++i) {
        if (!frame(unused)) {
            std::printf("FAIL: Present failed in the warm-up\n");
            return 1;
        }
    }
    // /proc is read before the frame that anchors the first frame time, whose
    // wait (under a cap) absorbs the reads, and after the last measured frame:
    // the clock starts and stops at a Present's return, with no read inside a
    // measured frame. The CPU figures thus span one frame more than the frame
    // times, and their own time by the same clock.
    const ProcessCpu cpu_before = read_process_cpu(pid);
    const std::uint64_t cpu_start_ns = kadenzo::platform::now_ns();
    FrameStamps anchor;
    if (!frame(anchor)) {
        std::printf("FAIL: Present failed\n");
        return 1;
    }
    const long long presents_before = kadenzo_sim_count("present");
    const long long callbacks_before = kadenzo_sim_count("callback");
    const long long stamp_calls_before = stamps.calls();
    std::uint64_t last_ns = anchor.present_return_ns;
    const std::uint64_t start_ns = last_ns;
    std::vector<std::uint64_t> frame_ns;
    std::vector<FrameStamps> frame_stamps;
    frame_ns.reserve(o.frames);
    frame_stamps.reserve(o.frames);
    int failed = 0;
    int unstamped = 0;
    for (int i = 0; i < o.frames; ++i) {
        FrameStamps t;
        const long long entries = stamps.entries();
        const long long exits = stamps.exits();
        failed += frame(t) ? 0 : 1;
        // Each measured Present ran both of the program's callbacks once.
        unstamped += o.hooks && (stamps.entries() != entries + 1 || stamps.exits() != exits + 1);
        frame_ns.push_back(t.present_return_ns - last_ns);
        frame_stamps.push_back(t);
        last_ns = t.present_return_ns;
    }
    const long long presents = kadenzo_sim_count("present") - presents_before;
    const long long callbacks =
        kadenzo_sim_count("callback") - callbacks_before - (stamps.calls() - stamp_calls_before);
    const std::uint64_t elapsed_ns = last_ns - start_ns;
    const ProcessCpu cpu_after = read_process_cpu(pid);
    const std::uint64_t cpu_span_ns = kadenzo::platform::now_ns() - cpu_start_ns;
    std::map<std::string, std::string> cpus_allowed;
    for (const auto& t : cpu_after.threads) {
        cpus_allowed[t.first] = read_cpus_allowed(pid, t.first);
    }
    // Presents after the measured frames, each one checked for MangoHud's log.
    long long held_presents = 0;
    bool log_written = false;
    const std::uint64_t hold_start_ns = kadenzo::platform::now_ns();
    if (!o.hold_for_log.empty()) {
        const auto hold_max_ns = static_cast<std::uint64_t>(o.hold_max_s * 1e9);
        while (!(log_written = mangohud_log_written(o.hold_for_log)) &&
               kadenzo::platform::now_ns() - hold_start_ns < hold_max_ns) {
            failed += frame(unused) ? 0 : 1;
            ++held_presents;
        }
    }
    const std::uint64_t held_ns = kadenzo::platform::now_ns() - hold_start_ns;
    if (method) {
        method->stop();
    }
    if (o.hooks) {
        stamps.unregister();
    }

    if (!cpu_before.ok || !cpu_after.ok) {
        std::printf("FAIL: cannot read /proc/%s\n", pid.c_str());
        return 1;
    }
    const std::string present_tid = pid;
    if (cpu_before.threads.count(present_tid) == 0 || cpu_after.threads.count(present_tid) == 0) {
        std::printf("FAIL: no thread %s in /proc/%s/task\n", present_tid.c_str(), pid.c_str());
        return 1;
    }

    FILE* out = std::fopen(o.json_out.c_str(), "w");
    if (out == nullptr) {
        std::printf("FAIL: cannot write %s\n", o.json_out.c_str());
        return 1;
    }
    // A thread's figure over the run: one that started meanwhile from zero.
    const auto over_run = [&](const std::string& tid, std::uint64_t ThreadCpu::*field) {
        const auto before = cpu_before.threads.find(tid);
        const std::uint64_t from = before == cpu_before.threads.end() ? 0 : before->second.*field;
        return cpu_after.threads.at(tid).*field - from;
    };
    const auto cpu_of = [&](const std::string& tid) { return over_run(tid, &ThreadCpu::cpu_ns); };
    std::fprintf(out,
                 "{\"method\": %s, \"hooks\": %s, \"fps\": %d, \"interval_ns\": %llu,"
                 " \"render_ms\": %.3f, \"warmup\": %d, \"frames\": %d, \"elapsed_ns\": %llu,"
                 " \"failed_presents\": %d, \"hooked_presents\": %lld, \"callbacks\": %lld,"
                 " \"linux_pid\": %s, \"cpu_frames\": %d, \"cpu_span_ns\": %llu,"
                 " \"presenting_thread_cpu_ns\": %llu, \"presenting_thread_runqueue_ns\": %llu,"
                 " \"process_cpu_ns\": %llu, \"held_presents\": %lld, \"held_ns\": %llu,"
                 " \"held_for_log\": %s, \"log_written\": %s,\n \"threads\": [",
                 json_string(o.method).c_str(), o.hooks ? "true" : "false", o.fps,
                 static_cast<unsigned long long>(kadenzo::bench::interval_for(o.fps)), o.render_ms,
                 o.warmup, o.frames, static_cast<unsigned long long>(elapsed_ns), failed, presents,
                 callbacks, pid.c_str(), o.frames + 1, static_cast<unsigned long long>(cpu_span_ns),
                 static_cast<unsigned long long>(cpu_of(present_tid)),
                 static_cast<unsigned long long>(over_run(present_tid, &ThreadCpu::runqueue_ns)),
                 static_cast<unsigned long long>(cpu_after.process_ns - cpu_before.process_ns),
                 held_presents, static_cast<unsigned long long>(held_ns),
                 o.hold_for_log.empty() ? "false" : "true", log_written ? "true" : "false");
    const char* sep = "";
    for (const auto& t : cpu_after.threads) {
        std::fprintf(out,
                     "%s\n  {\"tid\": %s, \"name\": %s, \"presenting\": %s, \"cpu_ns\": %llu,"
                     " \"runqueue_ns\": %llu, \"new\": %s, \"cpus_allowed\": %s}",
                     sep, t.first.c_str(), json_string(t.second.name).c_str(),
                     t.first == present_tid ? "true" : "false",
                     static_cast<unsigned long long>(cpu_of(t.first)),
                     static_cast<unsigned long long>(over_run(t.first, &ThreadCpu::runqueue_ns)),
                     cpu_before.threads.count(t.first) ? "false" : "true",
                     json_string(cpus_allowed[t.first]).c_str());
        sep = ",";
    }
    std::fprintf(out, "],\n \"ended_threads\": [");
    sep = "";
    for (const auto& t : cpu_before.threads) {
        if (cpu_after.threads.count(t.first) == 0) {
            std::fprintf(out, "%s{\"tid\": %s, \"name\": %s}", sep, t.first.c_str(),
                         json_string(t.second.name).c_str());
            sep = ", ";
        }
    }
    std::fprintf(out, "],\n \"frame_ns\": [");
    for (std::size_t i = 0; i < frame_ns.size(); ++i) {
        std::fprintf(out, "%s%llu", i ? ", " : "", static_cast<unsigned long long>(frame_ns[i]));
    }
    std::fprintf(out, "]");
    if (o.hooks) {
        // Where each frame's time went, in the order it passed; the four add up to
        // its frame time.
        const struct {
            const char* name;
            std::uint64_t (*of)(const FrameStamps& t, std::uint64_t start_ns);
        } phases[] = {
            {"render_ns",
             [](const FrameStamps& t, std::uint64_t start) { return t.render_end_ns - start; }},
            {"before_callback_ns",
             [](const FrameStamps& t, std::uint64_t) {
                 return t.callback_entry_ns - t.render_end_ns;
             }},
            {"in_callback_ns",
             [](const FrameStamps& t, std::uint64_t) {
                 return t.callback_exit_ns - t.callback_entry_ns;
             }},
            {"after_callback_ns",
             [](const FrameStamps& t, std::uint64_t) {
                 return t.present_return_ns - t.callback_exit_ns;
             }},
        };
        for (const auto& phase : phases) {
            std::fprintf(out, ",\n \"%s\": [", phase.name);
            std::uint64_t frame_start_ns = start_ns;
            for (std::size_t i = 0; i < frame_stamps.size(); ++i) {
                std::fprintf(
                    out, "%s%llu", i ? ", " : "",
                    static_cast<unsigned long long>(phase.of(frame_stamps[i], frame_start_ns)));
                frame_start_ns = frame_stamps[i].present_return_ns;
            }
            std::fprintf(out, "]");
        }
    }
    std::fprintf(out, "}\n");
    std::fclose(out);

    std::printf("%s: %d frames in %.3f s (%.2f fps), %lld hooked presents, %lld callbacks\n",
                o.method.c_str(), o.frames, elapsed_ns / 1e9, o.frames / (elapsed_ns / 1e9),
                presents, callbacks);
    int status = 0;
    if (failed != 0) {
        std::printf("FAIL: %d Presents failed\n", failed);
        status = 1;
    }
    // By the program's own count of its Presents: the hooks library saw every
    // one, and the cap's callback ran in every one.
    if (o.hooks && presents != o.frames) {
        std::printf("FAIL: the hooks library saw %lld of %d Presents\n", presents, o.frames);
        status = 1;
    }
    if (unstamped != 0) {
        std::printf("FAIL: the program's own callbacks missed %d of %d Presents\n", unstamped,
                    o.frames);
        status = 1;
    }
    const long long expected_callbacks = method ? o.frames : 0;
    if (callbacks != expected_callbacks) {
        std::printf("FAIL: %lld callbacks ran in %d Presents, expected %lld\n", callbacks, o.frames,
                    expected_callbacks);
        status = 1;
    }
    return status;
}
