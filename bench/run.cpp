/*
 * Plays each method's frames through the simulated host and gathers their times, CPU use and
 * delays. run_rounds lays out one series per rate and method, then runs a chunk for each in every
 * round, adding to the same series each time. Each chunk runs between its method's start and stop,
 * on the calling thread.
 */
#include "run.h"

#include <cstddef>

#include "kadenzo_sim.h"
#include "platform/platform.h"
#include "render.h"
#include "timers.h"

namespace kadenzo {
namespace bench {

namespace {

// One stretch of `frames` frames. The first Present only sets the point the
// first measured frame is timed from.
void run_chunk(Method& method, int fps, int frames, std::uint64_t render_ns, Series& out) {
    method.start(fps);
    render(render_ns);
    kadenzo_sim_present(nullptr, 0, 0);
    std::uint64_t previous = platform::now_ns();
    // Read after the first Present, so that its delays are not counted.
    const long long delays_before = method.delays();
    for (int i = 0; i < frames; ++i) {
        render(render_ns);
        // Taken after the render, so that only Present's CPU time is summed.
        const std::uint64_t cpu_before = thread_cpu_ns();
        kadenzo_sim_present(nullptr, 0, 0);
        const std::uint64_t released = platform::now_ns();
        out.wait_cpu_ns += thread_cpu_ns() - cpu_before;
        out.frame_ns.push_back(released - previous);
        previous = released;
    }
    const long long delays_after = method.delays();
    method.stop();
    // One chunk without a count makes the whole series' total unknown.
    if (delays_before < 0 || delays_after < 0) {
        out.delays_known = false;
    } else {
        out.delays += delays_after - delays_before;
    }
}

}  // namespace

std::vector<Series> run_rounds(const std::vector<std::unique_ptr<Method>>& methods,
                               const RunPlan& plan) {
    const std::size_t n = methods.size();
    std::vector<Series> all;
    for (int fps : plan.rates) {
        for (const auto& m : methods) {
            all.push_back(Series{m->name(), fps, {}, 0, 0, true});
            all.back().frame_ns.reserve(static_cast<std::size_t>(plan.frames));
        }
    }
    for (int round = 0; round < plan.rounds; ++round) {
        // The first rounds take the remainder: 100 frames in 3 rounds run as 34, 33 and 33.
        const int frames = plan.frames / plan.rounds + (round < plan.frames % plan.rounds ? 1 : 0);
        for (std::size_t r = 0; r < plan.rates.size(); ++r) {
            // Rotating the order keeps any one method from always following another.
            for (std::size_t k = 0; k < n; ++k) {
                // With 3 methods, round 1 runs 1, 2, 0. The result still goes to the method's own
                // place: rate 1, method 2 is all[5].
                const std::size_t i = (k + static_cast<std::size_t>(round)) % n;
                run_chunk(*methods[i], plan.rates[r], frames, plan.render_ns, all[r * n + i]);
            }
        }
    }
    return all;
}

bool use_delay_model(const std::string& name) {
#ifdef _WIN32
    (void)name;
    return false;
#else
    return kadenzo_sim_set_delay_model(name.c_str()) != 0;
#endif
}

std::string delay_model_name() {
#ifdef _WIN32
    return "NtDelayExecution";
#else
    return kadenzo_sim_delay_model();
#endif
}

}  // namespace bench
}  // namespace kadenzo
