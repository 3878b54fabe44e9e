// The shared frame statistics: which sample a percentile picks (nearest rank) at
// the counts where off-by-one definitions part ways, and the summary figures of
// unordered samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "frame_stats.h"

namespace {

using kadenzo::stats::percentile;
using kadenzo::stats::summarize;

// Samples 10, 20, ..., 10 n: the sample of rank r is 10 r, so a wrong pick shows
// which rank it took.
std::vector<double> ranked(std::size_t n) {
    std::vector<double> v;
    for (std::size_t r = 1; r <= n; ++r) {
        v.push_back(10.0 * static_cast<double>(r));
    }
    return v;
}

// The expected rank is p percent of n, rounded up and held within 1 to n: 10.5 percent of 10 is
// 1.05, giving rank 2, while p of 0 or -5 gives rank 1 and 150 gives rank n.
TEST(Percentile, PicksTheNearestRank) {
    struct Case {
        std::size_t n;
        double p;
        std::size_t rank;
    };
    // The pair {100, 7} catches rounding error: 7 / 100.0 * 100 in doubles lands just above 7, so
    // a plain round-up would pick rank 8.
    const Case cases[] = {
        {1, 0, 1},       {1, 50, 1},      {1, 99, 1},     {1, 100, 1},   {2, 0, 1},
        {2, 50, 1},      {2, 99, 2},      {2, 100, 2},    {100, 0, 1},   {100, 50, 50},
        {100, 99, 99},   {100, 100, 100}, {101, 0, 1},    {101, 50, 51}, {101, 99, 100},
        {101, 100, 101}, {100, 7, 7},     {600, 99, 594}, {10, 0.1, 1},  {10, 10.5, 2},
        {3, -5, 1},      {3, 150, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << ", p " << c.p);
        EXPECT_EQ(percentile(ranked(c.n), c.p), 10.0 * static_cast<double>(c.rank));
    }
}

TEST(Percentile, OfNoSamplesIsZero) {
    EXPECT_EQ(percentile({}, 50), 0);
}

TEST(Summarize, FiguresOfUnorderedSamples) {
    struct Case {
        const char* what;
        std::vector<double> samples;
        double min, max, mean, stddev, median, p99;
    };
    const double big = 1e9;
    // The eight samples sum to 40, so their mean is 5; the squared deviations sum to 32 and are
    // divided by n - 1 = 7. Rank 4 of 8 makes the median 4, not the midpoint 4.5. Near 1e9,
    // squares exceed the integers a double holds exactly, so subtracting large sums of squares
    // could lose a deviation of 1.
    const Case cases[] = {
        {"one sample", {5}, 5, 5, 5, 0, 5, 5},
        {"even count, lower middle as median",
         {9, 4, 2, 5, 7, 4, 5, 4},
         2,
         9,
         5,
         std::sqrt(32.0 / 7.0),
         4,
         9},
        {"nanosecond frame times a second long",
         {big + 3, big + 1, big + 2},
         big + 1,
         big + 3,
         big + 2,
         1,
         big + 2,
         big + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = summarize(c.samples);
        EXPECT_EQ(s.count, c.samples.size());
        // Min, max, median and p99 are samples themselves, so they must match exactly; mean and
        // stddev are computed and get a tolerance.
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.max, c.max);
        EXPECT_DOUBLE_EQ(s.mean, c.mean);
        EXPECT_NEAR(s.stddev, c.stddev, 1e-9);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.p99, c.p99);
    }
}

TEST(Summarize, OfNoSamplesIsAllZero) {
    const auto s = summarize({});
    EXPECT_EQ(s.count, 0u);
    for (double figure : {s.min, s.max, s.mean, s.stddev, s.median, s.p99}) {
        EXPECT_EQ(figure, 0);
    }
}

}  // namespace
