// Pacing benchmark: drives Kadenzo::on_present through the simulated host's Present
// the way a game does (render, then present), next to reference waits that frame
// limiters in the field use (among them a model of DXVK's), and reports how closely
// each one keeps the frame time and what its wait costs.
//
// Every method runs as a Present callback of the same host, in the same loop, with
// the same 1 ms timer request held; only the wait differs. Runs are split into
// rounds that interleave methods and rates, so that noise from the rest of the
// machine falls on all of them alike.
//
// The pieces: methods.cpp (the waits and their table), run.cpp (the rounds),
// render.cpp and timers.cpp (the frame work, CPU time and load), pacing_stats.cpp
// with frame_stats.cpp (the figures), options.cpp, report.cpp (table, JSON,
// goals); bench/plot_pacing.py draws the JSON.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "methods.h"
#include "options.h"
#include "report.h"
#include "run.h"
#include "timers.h"

namespace bench = kadenzo::bench;

int main(int argc, char** argv) {
    bench::Options o;
    if (!bench::parse_options(argc, argv, o)) {
        std::fputs(bench::usage().c_str(), stderr);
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
    if (!bench::use_delay_model(o.delay_model)) {
        std::fprintf(stderr, "kadenzo_pacing_bench: unknown delay model %s\n",
                     o.delay_model.c_str());
        return 2;
    }
#endif
    o.rounds = std::min(o.rounds, o.frames);
    // Opened before the run, so that a path that cannot be written stops the
    // benchmark before it takes its two minutes, not after.
    std::FILE* json_out = nullptr;
    if (!o.json_out.empty() && (json_out = std::fopen(o.json_out.c_str(), "w")) == nullptr) {
        std::perror(("kadenzo_pacing_bench: " + o.json_out).c_str());
        return 2;
    }

    std::vector<std::unique_ptr<bench::Method>> methods;
    for (const auto& name : o.methods) {
        methods.push_back(bench::make_method(name));
    }
    bench::RunPlan plan;
    plan.frames = o.frames;
    plan.rounds = o.rounds;
    plan.render_ns = static_cast<std::uint64_t>(o.render_ms * 1e6);
    plan.rates = o.rates;

    // With --json, stdout carries the JSON alone; the rest goes to stderr.
    std::FILE* info = o.json ? stderr : stdout;
    std::fprintf(info,
                 "kadenzo_pacing_bench: delay model %s, render %.2f ms, %d frames per method and "
                 "rate in %d rounds, load average %s\n",
                 bench::delay_model_name().c_str(), o.render_ms, o.frames, o.rounds,
                 bench::load_average().c_str());
    std::fflush(info);

    const std::vector<bench::Series> all = bench::run_rounds(methods, plan);

    if (o.json) {
        bench::print_json(stdout, all, o);
    } else {
        bench::print_table(stdout, all);
    }
    std::fprintf(info, "load average after: %s\n", bench::load_average().c_str());
    bench::print_goals(info, all);
    if (json_out != nullptr) {
        bench::print_json(json_out, all, o);
        if (std::ferror(json_out) != 0 || std::fclose(json_out) != 0) {
            std::fprintf(stderr, "kadenzo_pacing_bench: writing %s failed\n", o.json_out.c_str());
            return 1;
        }
    }
    return 0;
}
