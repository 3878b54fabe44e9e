// Summary figures of a set of samples (frame times, frame errors, delay lengths),
// with one percentile definition shared by the benchmarks and by the tests that
// print figures. Depends on the standard library only, so that any target, the
// Windows ones included, can link it.
#pragma once

#include <cstddef>
#include <vector>

namespace kadenzo {
namespace stats {

// Nearest-rank percentile: the smallest sample that at least `p` percent of the
// samples are less than or equal to, so always one of the samples. `p` is clamped
// to [0, 100]; 0 gives the smallest sample, 100 the largest. `sorted` must be in
// ascending order; an empty set gives 0.
double percentile(const std::vector<double>& sorted, double p);

struct Summary {
    std::size_t count = 0;
    double min = 0;
    double max = 0;
    double mean = 0;
    // Sample standard deviation (n - 1 in the denominator); 0 for fewer than two.
    double stddev = 0;
    // percentile(50): the lower of the two middle samples for an even count.
    double median = 0;
    double p99 = 0;
};

// Figures of `samples` in any order; all zero for an empty set.
Summary summarize(std::vector<double> samples);

}  // namespace stats
}  // namespace kadenzo
