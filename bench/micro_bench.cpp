// Micro-benchmarks of what a frame costs on top of its wait: on_present with pacing
// off, against one steady-clock read (the floor: on_present takes one reading
// then), and a whole Present through the simulated host with Kadenzo registered.
// After the usual report it prints the ratio of on_present to the clock read.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "frame_stats.h"
#include "kadenzo_sim.h"
#include "pacing/kadenzo.h"
#include "platform/platform.h"

namespace {

void steady_clock_now(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
}
BENCHMARK(steady_clock_now);

void on_present_interval_0(benchmark::State& state) {
    kadenzo::Kadenzo cap;
    for (auto _ : state) {
        cap.on_present(nullptr, 0, 0);
    }
    benchmark::DoNotOptimize(cap.get_last_frame_ns());
}
BENCHMARK(on_present_interval_0);

void present_one_callback(benchmark::State& state) {
    kadenzo_sim_reset();
    kadenzo::Kadenzo cap;
    cap.enable_hook();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kadenzo_sim_present(nullptr, 0, 0));
    }
    cap.disable_hook();
    if (kadenzo_sim_count("callback") < static_cast<long long>(state.iterations())) {
        state.SkipWithError("Kadenzo's callback did not run on every Present");
    }
}
BENCHMARK(present_one_callback);

#ifndef _WIN32
// How long one 1 us kernel delay lasts with the 1 ms timer request held, under
// each of the simulated host's delay models.
void kernel_delay_1us(benchmark::State& state, const char* model) {
    const std::string before = kadenzo_sim_delay_model();
    kadenzo_sim_set_delay_model(model);
    kadenzo::platform::request_timer_resolution_1ms();
    for (auto _ : state) {
        kadenzo::platform::delay(kadenzo::Kadenzo::kDelayRequest);
    }
    kadenzo::platform::release_timer_resolution_1ms();
    kadenzo_sim_set_delay_model(before.c_str());
}
BENCHMARK_CAPTURE(kernel_delay_1us, tick, "tick")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(kernel_delay_1us, nanosleep, "nanosleep")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#endif

// The console report, keeping each benchmark's real time per iteration in ns: the
// median over repetitions where there are several.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Coloured only on a terminal, as the library's own console report is.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const double ns = run.GetAdjustedRealTime() *
                              benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                              benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    median_ns_[name] = ns;
                }
            } else {
                samples_ns_[name].push_back(ns);
            }
        }
    }

    // Real time per iteration in ns, or a negative value when it did not run.
    double time_ns(const std::string& name) const {
        const auto median = median_ns_.find(name);
        if (median != median_ns_.end()) {
            return median->second;
        }
        const auto samples = samples_ns_.find(name);
        if (samples == samples_ns_.end() || samples->second.empty()) {
            return -1;
        }
        return kadenzo::stats::summarize(samples->second).median;
    }

  private:
    std::map<std::string, double> median_ns_;
    std::map<std::string, std::vector<double>> samples_ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double clock_ns = reporter.time_ns("steady_clock_now");
    const double on_present_ns = reporter.time_ns("on_present_interval_0");
    if (clock_ns > 0 && on_present_ns > 0) {
        const double ratio = on_present_ns / clock_ns;
        std::printf(
            "goal: on_present at interval 0 / steady_clock::now() = %.2f (%.1f ns / %.1f "
            "ns; <= 2: %s)\n",
            ratio, on_present_ns, clock_ns, ratio <= 2.0 ? "met" : "MISSED");
    }
    return 0;
}
