// The pacing benchmark's report: a table or a JSON list of every series' figures,
// and the goals as ratios between the methods of the same run.
#pragma once

#include <cstdio>
#include <vector>

#include "options.h"
#include "run.h"

namespace kadenzo {
namespace bench {

// One row per series: frames, achieved rate, mean frame time, error p50/p99/max,
// wait CPU per frame and as a share, kernel delays per frame ("n/a" if unknown).
void print_table(std::FILE* out, const std::vector<Series>& all);

// A JSON list, one object per series, one line each: the table's figures and the
// error mean, the run's render time, rounds and delay model, then the interval and
// every frame time in ns. Figures that are not known are null.
void print_json(std::FILE* out, const std::vector<Series>& all, const Options& o);

// For each rate Kadenzo ran at: its p99 error against sleep's and against 10 us,
// and at 60 fps its wait CPU against spin's, each marked met or MISSED. Then, for
// each rate, its wait CPU and p99 error as ratios to grid's, dxvk's and
// dxvk-wine's, where those ran.
void print_goals(std::FILE* out, const std::vector<Series>& all);

}  // namespace bench
}  // namespace kadenzo
