// Pacing benchmark: drives Kadenzo::on_present through the simulated host's Present
// the way a game does (render, then present), next to three reference waits that
// frame limiters in the field use, and reports how closely each one keeps the frame
// time and what its wait costs.
//
// Every method runs as a Present callback of the same host, in the same loop, with
// the same 1 ms timer request held; only the wait differs. Runs are split into
// rounds that interleave methods and rates, so that noise from the rest of the
// machine falls on all of them alike.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "frame_stats.h"
#include "kadenzo_sim.h"
#include "ovalix_native_hooks.h"
#include "pacing/kadenzo.h"
#include "platform/platform.h"

namespace {

using kadenzo::platform::now_ns;
using Ovalix::Native::Hooks::HookmanagerD3D;
using Ovalix::Native::Hooks::HookPlace;

constexpr std::uint64_t kNsPerSecond = 1000000000;

std::uint64_t interval_for(int fps) {
    return kNsPerSecond / static_cast<std::uint64_t>(fps);
}

// CPU time the calling thread has used. On Windows the kernel books thread time
// per scheduler tick, so single frames read coarsely there; sums over a run hold.
std::uint64_t thread_cpu_ns() {
#ifdef _WIN32
    FILETIME creation, exit, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) {
        return 0;
    }
    auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) * 100;
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * kNsPerSecond +
           static_cast<std::uint64_t>(t.tv_nsec);
#endif
}

// The game's frame work: keeps the CPU busy for `ns` of wall time. Wall time, not
// a fixed amount of work, so that a preemption inside it does not make the frame
// late unless it lasts past the end of the render.
std::atomic<std::uint64_t> render_sink{0};

void render(std::uint64_t ns) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const std::uint64_t start = now_ns();
    do {
        for (int i = 0; i < 256; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
    } while (now_ns() - start < ns);
    render_sink.store(x, std::memory_order_relaxed);
}

// One way of holding frames back, run as a Present callback.
class Method {
  public:
    virtual ~Method() = default;
    virtual const char* name() const = 0;
    // Registers the wait on Present for this rate and takes the 1 ms timer request.
    virtual void start(int fps) = 0;
    // Undoes start().
    virtual void stop() = 0;
    // Kernel delay calls so far; negative where they cannot be counted.
    virtual long long delays() const = 0;
};

class KadenzoMethod : public Method {
  public:
    const char* name() const override { return "kadenzo"; }
    void start(int fps) override {
        cap_.set_target_fps(fps);
        cap_.enable_hook();
    }
    void stop() override { cap_.disable_hook(); }
    long long delays() const override { return kadenzo_sim_count("delay"); }

  private:
    kadenzo::Kadenzo cap_;
};

// The field's waits. Each sleeps through the same kernel delay call as Kadenzo, so
// that the host's delay model applies to all of them alike.
class ReferenceWait : public Method {
  public:
    void start(int fps) override {
        interval_ns_ = interval_for(fps);
        last_release_ns_ = 0;
        deadline_ns_ = 0;
        kadenzo::platform::request_timer_resolution_1ms();
        auto& manager = HookmanagerD3D::instance();
        manager.init();
        manager.IDXGISwapChain_Present_register(
            name(), HookPlace::Before, [this](IDXGISwapChain*, unsigned, unsigned) { wait(); });
    }
    void stop() override {
        HookmanagerD3D::instance().IDXGISwapChain_Present_unregister(name(), HookPlace::Before);
        kadenzo::platform::release_timer_resolution_1ms();
    }
    long long delays() const override { return sleeps_; }

  protected:
    virtual void wait() = 0;

    // One kernel delay of at least `ns`.
    void sleep_for(std::uint64_t ns) {
        kadenzo::platform::delay(-static_cast<std::int64_t>((ns + 99) / 100));
        ++sleeps_;
    }

    std::uint64_t interval_ns_ = 0;
    std::uint64_t last_release_ns_ = 0;
    std::uint64_t deadline_ns_ = 0;
    long long sleeps_ = 0;
};

// Sleeps for what is left of the interval since the previous frame was let go, as
// MangoHud and libstrangle do; whatever the sleep overshoots is lost.
class SleepOnly : public ReferenceWait {
  public:
    const char* name() const override { return "sleep"; }

  protected:
    void wait() override {
        std::uint64_t now = now_ns();
        if (last_release_ns_ != 0) {
            while (now - last_release_ns_ < interval_ns_) {
                sleep_for(interval_ns_ - (now - last_release_ns_));
                now = now_ns();
            }
        }
        last_release_ns_ = now;
    }
};

// Spins on the clock for the whole wait: as precise as the machine allows, at the
// cost of a busy core.
class SpinOnly : public ReferenceWait {
  public:
    const char* name() const override { return "spin"; }

  protected:
    void wait() override {
        std::uint64_t now = now_ns();
        if (last_release_ns_ != 0) {
            while (now - last_release_ns_ < interval_ns_) {
                kadenzo::platform::pause_hint();
                now = now_ns();
            }
        }
        last_release_ns_ = now;
    }
};

// Sleep-then-spin against a fixed grid of deadlines, as DXVK and Special K do:
// sleeps while more than 2 ms remain, then spins to the deadline. A frame that
// comes after its deadline goes at once and starts the grid anew, instead of
// rushing the frames that follow.
class GridHybrid : public ReferenceWait {
  public:
    const char* name() const override { return "grid"; }

  protected:
    void wait() override {
        static constexpr std::uint64_t kSleepMarginNs = 2000000;
        std::uint64_t now = now_ns();
        if (deadline_ns_ == 0) {
            deadline_ns_ = now;
            return;
        }
        deadline_ns_ += interval_ns_;
        if (now >= deadline_ns_) {
            deadline_ns_ = now;
            return;
        }
        while (now < deadline_ns_ && deadline_ns_ - now > kSleepMarginNs) {
            sleep_for(deadline_ns_ - now - kSleepMarginNs);
            now = now_ns();
        }
        while (now < deadline_ns_) {
            kadenzo::platform::pause_hint();
            now = now_ns();
        }
    }
};

// What one method did at one rate, over all rounds.
struct Series {
    std::string method;
    int fps = 0;
    std::vector<std::uint64_t> frame_ns;
    std::uint64_t wait_cpu_ns = 0;
    long long delays = 0;
    bool delays_known = true;
};

// One stretch of `frames` frames. The first Present only sets the point the
// first measured frame is timed from.
void run_chunk(Method& method, int fps, int frames, std::uint64_t render_ns, Series& out) {
    method.start(fps);
    render(render_ns);
    kadenzo_sim_present(nullptr, 0, 0);
    std::uint64_t previous = now_ns();
    const long long delays_before = method.delays();
    for (int i = 0; i < frames; ++i) {
        render(render_ns);
        const std::uint64_t cpu_before = thread_cpu_ns();
        kadenzo_sim_present(nullptr, 0, 0);
        const std::uint64_t released = now_ns();
        out.wait_cpu_ns += thread_cpu_ns() - cpu_before;
        out.frame_ns.push_back(released - previous);
        previous = released;
    }
    const long long delays_after = method.delays();
    method.stop();
    if (delays_before < 0 || delays_after < 0) {
        out.delays_known = false;
    } else {
        out.delays += delays_after - delays_before;
    }
}

struct Stats {
    std::size_t frames = 0;
    double achieved_fps = 0;
    double frame_ms_mean = 0;
    double err_us_mean = 0;
    double err_us_p50 = 0;
    double err_us_p99 = 0;
    double err_us_max = 0;
    double wait_cpu_us_per_frame = 0;
    double wait_cpu_share = 0;
    double delays_per_frame = -1;  // negative: not counted
};

Stats stats_of(const Series& s) {
    Stats st;
    st.frames = s.frame_ns.size();
    if (st.frames == 0) {
        return st;
    }
    const double n = static_cast<double>(st.frames);
    const double target = static_cast<double>(interval_for(s.fps));
    double total_ns = 0;
    std::vector<double> err_us;
    err_us.reserve(st.frames);
    for (std::uint64_t f : s.frame_ns) {
        total_ns += static_cast<double>(f);
        err_us.push_back(std::fabs(static_cast<double>(f) - target) / 1000.0);
    }
    const kadenzo::stats::Summary err = kadenzo::stats::summarize(std::move(err_us));
    st.frame_ms_mean = total_ns / n / 1e6;
    st.achieved_fps = 1e9 * n / total_ns;
    st.err_us_mean = err.mean;
    st.err_us_p50 = err.median;
    st.err_us_p99 = err.p99;
    st.err_us_max = err.max;
    st.wait_cpu_us_per_frame = static_cast<double>(s.wait_cpu_ns) / n / 1000.0;
    st.wait_cpu_share = static_cast<double>(s.wait_cpu_ns) / n / target;
    if (s.delays_known) {
        st.delays_per_frame = static_cast<double>(s.delays) / n;
    }
    return st;
}

struct Options {
    int frames = 600;
    double render_ms = 4.0;
    std::vector<int> rates{60, 144, 240};
    std::vector<std::string> methods{"kadenzo", "sleep", "spin", "grid"};
    int rounds = 5;
    std::string delay_model;
    bool json = false;
    std::string json_out;
};

const char* const kUsage =
    "usage: kadenzo_pacing_bench [options]\n"
    "  --frames N          measured frames per method and rate (600)\n"
    "  --render-ms MS      busy \"render\" time before each Present (4)\n"
    "  --fps LIST          comma-separated rates (60,144,240)\n"
    "  --methods LIST      any of kadenzo,sleep,spin,grid (all)\n"
    "  --rounds R          interleaved rounds the frames are split into (5)\n"
    "  --delay-model M     simulated kernel delay: tick (Windows timer ticks, the\n"
    "                      default here) or nanosleep (plain Linux sleep)\n"
    "  --json              print a JSON list, one object per method and rate\n"
    "  --json-out FILE     also write that list to FILE, whatever stdout shows;\n"
    "                      bench/plot_pacing.py draws it\n";

bool parse_int(const char* text, int min, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > 1000000) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--json") {
            o.json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (!has_value) {
            std::fprintf(stderr, "kadenzo_pacing_bench: %s needs a value\n", arg.c_str());
            return false;
        } else if (arg == "--frames") {
            if (!parse_int(argv[++i], 1, o.frames)) {
                return false;
            }
        } else if (arg == "--rounds") {
            if (!parse_int(argv[++i], 1, o.rounds)) {
                return false;
            }
        } else if (arg == "--render-ms") {
            char* end = nullptr;
            const char* text = argv[++i];
            o.render_ms = std::strtod(text, &end);
            if (end == text || *end != '\0' || !(o.render_ms >= 0 && o.render_ms <= 1000)) {
                return false;
            }
        } else if (arg == "--fps") {
            o.rates.clear();
            for (const auto& part : split(argv[++i])) {
                int fps = 0;
                if (!parse_int(part.c_str(), 1, fps)) {
                    return false;
                }
                o.rates.push_back(fps);
            }
        } else if (arg == "--methods") {
            o.methods = split(argv[++i]);
            for (const auto& m : o.methods) {
                if (m != "kadenzo" && m != "sleep" && m != "spin" && m != "grid") {
                    return false;
                }
            }
        } else if (arg == "--delay-model") {
            o.delay_model = argv[++i];
        } else if (arg == "--json-out") {
            o.json_out = argv[++i];
        } else {
            std::fprintf(stderr, "kadenzo_pacing_bench: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

std::unique_ptr<Method> make_method(const std::string& name) {
    if (name == "kadenzo") {
        return std::make_unique<KadenzoMethod>();
    }
    if (name == "sleep") {
        return std::make_unique<SleepOnly>();
    }
    if (name == "spin") {
        return std::make_unique<SpinOnly>();
    }
    return std::make_unique<GridHybrid>();
}

std::string delay_model_name() {
#ifdef _WIN32
    return "NtDelayExecution";
#else
    return kadenzo_sim_delay_model();
#endif
}

std::string load_average() {
#ifdef _WIN32
    return "n/a";
#else
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) {
            load[0] = load[1] = load[2] = 0;
        }
        std::fclose(f);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
#endif
}

// JSON numbers cannot be NaN or infinite; a figure that is not known is null.
std::string json_number(double v, bool known = true) {
    if (!known || !std::isfinite(v)) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

void print_json(std::FILE* out, const std::vector<Series>& all, const Options& o) {
    const std::string model = delay_model_name();
    std::fprintf(out, "[\n");
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Series& s = all[i];
        const Stats st = stats_of(s);
        std::fprintf(
            out,
            "  {\"method\": \"%s\", \"fps\": %d, \"frames\": %zu, \"achieved_fps\": %s, "
            "\"frame_ms_mean\": %s, \"err_us_mean\": %s, \"err_us_p50\": %s, \"err_us_p99\": "
            "%s, \"err_us_max\": %s, \"wait_cpu_share\": %s, \"wait_cpu_us_per_frame\": %s, "
            "\"delays_per_frame\": %s, \"render_ms\": %s, \"rounds\": %d, \"delay_model\": "
            "\"%s\", \"interval_ns\": %llu, \"frame_ns\": [",
            s.method.c_str(), s.fps, st.frames, json_number(st.achieved_fps).c_str(),
            json_number(st.frame_ms_mean).c_str(), json_number(st.err_us_mean).c_str(),
            json_number(st.err_us_p50).c_str(), json_number(st.err_us_p99).c_str(),
            json_number(st.err_us_max).c_str(), json_number(st.wait_cpu_share).c_str(),
            json_number(st.wait_cpu_us_per_frame).c_str(),
            json_number(st.delays_per_frame, st.delays_per_frame >= 0).c_str(),
            json_number(o.render_ms).c_str(), o.rounds, model.c_str(),
            static_cast<unsigned long long>(interval_for(s.fps)));
        for (std::size_t j = 0; j < s.frame_ns.size(); ++j) {
            std::fprintf(out, "%s%llu", j ? "," : "",
                         static_cast<unsigned long long>(s.frame_ns[j]));
        }
        std::fprintf(out, "]}%s\n", i + 1 < all.size() ? "," : "");
    }
    std::fprintf(out, "]\n");
}

void print_table(const std::vector<Series>& all) {
    std::printf("%-8s %4s %6s %9s %9s %9s %9s %9s %9s %8s %8s\n", "method", "fps", "frames",
                "achieved", "mean ms", "p50 us", "p99 us", "max us", "cpu us", "cpu %", "delays");
    for (const Series& s : all) {
        const Stats st = stats_of(s);
        char delays[32] = "n/a";
        if (st.delays_per_frame >= 0) {
            std::snprintf(delays, sizeof delays, "%.1f", st.delays_per_frame);
        }
        std::printf("%-8s %4d %6zu %9.2f %9.4f %9.2f %9.2f %9.1f %9.1f %7.1f%% %8s\n",
                    s.method.c_str(), s.fps, st.frames, st.achieved_fps, st.frame_ms_mean,
                    st.err_us_p50, st.err_us_p99, st.err_us_max, st.wait_cpu_us_per_frame,
                    st.wait_cpu_share * 100, delays);
    }
}

// The goals, as ratios between methods of this one run.
void print_goals(const std::vector<Series>& all, std::FILE* out) {
    auto find = [&](const char* method, int fps) -> const Series* {
        for (const Series& s : all) {
            if (s.method == method && s.fps == fps) {
                return &s;
            }
        }
        return nullptr;
    };
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    std::fprintf(out, "goals (ratios from this run):\n");
    for (const Series& k : all) {
        if (k.method != "kadenzo") {
            continue;
        }
        const Stats ks = stats_of(k);
        if (const Series* sleep = find("sleep", k.fps)) {
            const double ratio = ks.err_us_p99 / stats_of(*sleep).err_us_p99;
            std::fprintf(out, "  %3d fps: p99 error kadenzo/sleep = %.4f (<= 1/20: %s)\n", k.fps,
                         ratio, verdict(ratio <= 0.05));
        }
        std::fprintf(out, "  %3d fps: p99 error kadenzo = %.2f us (<= 10 us: %s)\n", k.fps,
                     ks.err_us_p99, verdict(ks.err_us_p99 <= 10.0));
        const Series* spin = find("spin", k.fps);
        if (k.fps == 60 && spin != nullptr) {
            const double ratio = ks.wait_cpu_share / stats_of(*spin).wait_cpu_share;
            std::fprintf(out, "  %3d fps: wait CPU kadenzo/spin = %.3f (<= 1/4: %s)\n", k.fps,
                         ratio, verdict(ratio <= 0.25));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
#ifdef _WIN32
    if (!o.delay_model.empty()) {
        std::fprintf(stderr, "kadenzo_pacing_bench: --delay-model needs the Linux host\n");
        return 2;
    }
#else
    // Windows timer ticks unless told otherwise: the figures are to say what
    // players see, not how often Linux wakes a 1 us sleep.
    if (o.delay_model.empty()) {
        o.delay_model = "tick";
    }
    if (!kadenzo_sim_set_delay_model(o.delay_model.c_str())) {
        std::fprintf(stderr, "kadenzo_pacing_bench: unknown delay model %s\n",
                     o.delay_model.c_str());
        return 2;
    }
#endif
    o.rounds = std::min(o.rounds, o.frames);
    // Opened before the run, so that a path that cannot be written stops the
    // benchmark before it takes its minute and a half, not after.
    std::FILE* json_out = nullptr;
    if (!o.json_out.empty() && (json_out = std::fopen(o.json_out.c_str(), "w")) == nullptr) {
        std::perror(("kadenzo_pacing_bench: " + o.json_out).c_str());
        return 2;
    }
    const std::uint64_t render_ns = static_cast<std::uint64_t>(o.render_ms * 1e6);

    std::vector<std::unique_ptr<Method>> methods;
    for (const auto& name : o.methods) {
        methods.push_back(make_method(name));
    }
    std::vector<Series> all;
    std::map<std::pair<int, std::string>, std::size_t> index;
    for (int fps : o.rates) {
        for (const auto& m : methods) {
            index[{fps, m->name()}] = all.size();
            all.push_back(Series{m->name(), fps, {}, 0, 0, true});
            all.back().frame_ns.reserve(static_cast<std::size_t>(o.frames));
        }
    }

    std::FILE* info = o.json ? stderr : stdout;
    std::fprintf(info,
                 "kadenzo_pacing_bench: delay model %s, render %.2f ms, %d frames per method and "
                 "rate in %d rounds, load average %s\n",
                 delay_model_name().c_str(), o.render_ms, o.frames, o.rounds,
                 load_average().c_str());
    std::fflush(info);

    for (int round = 0; round < o.rounds; ++round) {
        const int frames = o.frames / o.rounds + (round < o.frames % o.rounds ? 1 : 0);
        for (int fps : o.rates) {
            // Rotating the order keeps any one method from always following another.
            for (std::size_t k = 0; k < methods.size(); ++k) {
                Method& m = *methods[(k + static_cast<std::size_t>(round)) % methods.size()];
                run_chunk(m, fps, frames, render_ns, all[index[{fps, m.name()}]]);
            }
        }
    }

    if (o.json) {
        print_json(stdout, all, o);
    } else {
        print_table(all);
    }
    std::fprintf(info, "load average after: %s\n", load_average().c_str());
    print_goals(all, info);
    if (json_out != nullptr) {
        print_json(json_out, all, o);
        if (std::ferror(json_out) != 0 || std::fclose(json_out) != 0) {
            std::fprintf(stderr, "kadenzo_pacing_bench: writing %s failed\n", o.json_out.c_str());
            return 1;
        }
    }
    return 0;
}
