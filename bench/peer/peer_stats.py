"""The figures the real peer's report and the figures page both give, from a run's
frame times: nearest-rank percentiles as the pacing benchmark's
(bench/frame_stats.h), the spread of frame times, and the median of the rounds.
Plain Python, so that a reader of the runs needs nothing else."""


def percentile(sorted_values, p):
    """Nearest rank: the smallest value with at least p % of the values at or below it."""
    if not sorted_values:
        return 0.0
    rank = max(1, int(-(-p * len(sorted_values) // 100)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def spread(frame_ns):
    """p1, p99 and the standard deviation of frame times, in ms."""
    ms = sorted(f / 1e6 for f in frame_ns)
    mean = sum(ms) / len(ms)
    sd = (sum((f - mean) ** 2 for f in ms) / len(ms)) ** 0.5
    return percentile(ms, 1), percentile(ms, 99), sd


def median(values):
    """The middle value; of an even count, the lower of the two."""
    values = sorted(values)
    return values[(len(values) - 1) // 2]
