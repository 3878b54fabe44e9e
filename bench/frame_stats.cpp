#include "frame_stats.h"

#include <algorithm>
#include <cmath>

namespace kadenzo {
namespace stats {

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const double n = static_cast<double>(sorted.size());
    // p * n first, then / 100: exact for whole percentages, where p / 100 * n
    // rounds 7 % of 100 samples to 7.000000000000001 and so to rank 8.
    const double rank = std::ceil(std::clamp(p, 0.0, 100.0) * n / 100.0);
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

Summary summarize(std::vector<double> samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double v : samples) {
        sum += v;
    }
    const double n = static_cast<double>(s.count);
    s.mean = sum / n;
    // Two passes: squares of deviations from the mean do not cancel the way the
    // mean of squares minus the squared mean does for frame times of similar size.
    if (s.count > 1) {
        double squares = 0;
        for (double v : samples) {
            squares += (v - s.mean) * (v - s.mean);
        }
        s.stddev = std::sqrt(squares / (n - 1));
    }
    s.min = samples.front();
    s.max = samples.back();
    s.median = percentile(samples, 50);
    s.p99 = percentile(samples, 99);
    return s;
}

}  // namespace stats
}  // namespace kadenzo
