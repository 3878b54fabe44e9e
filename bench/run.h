// The pacing benchmark's run: every method at every rate, as a game plays
// (render, then Present) through the simulated host, and what each one did.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "methods.h"

namespace kadenzo {
namespace bench {

// What one method did at one rate, over all rounds.
struct Series {
    std::string method;
    int fps = 0;
    // Each measured frame: from one return of Present to the next.
    std::vector<std::uint64_t> frame_ns;
    // The presenting thread's CPU time inside Present, summed over the frames.
    std::uint64_t wait_cpu_ns = 0;
    long long delays = 0;
    // False where the method cannot count its kernel delays (`delays` is then 0).
    bool delays_known = true;
};

struct RunPlan {
    int frames = 0;  // measured frames per method and rate
    int rounds = 1;  // at most `frames`
    std::uint64_t render_ns = 0;
    std::vector<int> rates;
};

// Runs `frames` frames of each method at each rate, split into `rounds` rounds
// that each run every rate and method, in an order that rotates from round to
// round. Returns one series per rate and method, rates outermost, in the order
// given.
std::vector<Series> run_rounds(const std::vector<std::unique_ptr<Method>>& methods,
                               const RunPlan& plan);

// Chooses the simulated host's kernel delay model ("tick" or "nanosleep"); false,
// changing nothing, for a name the host does not know or on Windows, where the
// real kernel delay runs.
bool use_delay_model(const std::string& name);

// The kernel delay the run goes through: the simulated host's model, or
// "NtDelayExecution" on Windows.
std::string delay_model_name();

}  // namespace bench
}  // namespace kadenzo
