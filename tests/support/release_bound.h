// Whether a frame cap ever let a frame go less than one interval after the one
// before it, told only from the test's own clock reads taken around each call of
// the pacing routine.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kadenzo_test {

// The test's own clock: the standard monotonic steady clock, read by the test.
// The cap reads this same clock, so that moments read by the test and by the
// cap compare directly, with no allowance between two clocks.
inline std::uint64_t test_now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Follows one unbroken run of paced calls at one interval and, for each call,
// the margin by which its return came after the earliest moment that the cap
// could have let its frame go. A negative margin proves a frame let go early.
//
// Why the bound is exact: the cap lets frame k go at the moment R_k of its last
// clock read, made inside the call, so entry_k <= R_k <= return_k on the one
// clock. Each release comes at least one interval I after the one before, so
// for every earlier call j of the run,
//     return_k >= R_k >= R_j + (k - j) * I >= entry_j + (k - j) * I.
// A busy machine can only make a call enter, release or return later, which
// widens the margin; nothing outside can bring a return before its release. So
// the margin is never negative unless a frame was let go early, however loaded
// the machine, and there is no tolerance. The bound is tight from a call j that
// did not have to wait (entered more than one interval after the release
// before), whose entry lies within a few clock reads of its release: a test
// makes such calls by pausing for more than an interval now and then.
class ReleaseBound {
  public:
    explicit ReleaseBound(std::uint64_t interval_ns) : interval_ns_(interval_ns) {}

    // Records one call by the test's reads right before it entered and right
    // after it returned. Returns its margin in ns, or 0 for the first call of
    // the run, which has no frame before it to be measured against.
    std::int64_t add(std::uint64_t entry_ns, std::uint64_t return_ns) {
        std::int64_t margin = 0;
        if (calls_ > 0) {
            margin = static_cast<std::int64_t>(return_ns - earliest_ns_);
            min_margin_ns_ = calls_ == 1 ? margin : std::min(min_margin_ns_, margin);
            if (margin < 0) {
                ++early_;
            }
        }
        // The earliest release of the next call: one interval past this call's
        // entry, or past the earliest release of this one, whichever is later.
        earliest_ns_ = std::max(calls_ > 0 ? earliest_ns_ : 0, entry_ns) + interval_ns_;
        ++calls_;
        return margin;
    }

    // Calls that were measured against an earlier one.
    long long checked() const { return calls_ > 0 ? calls_ - 1 : 0; }
    // How many of them were let go early.
    long long early() const { return early_; }
    // The smallest margin of them, in ns (0 while none was checked).
    std::int64_t min_margin_ns() const { return min_margin_ns_; }

  private:
    std::uint64_t interval_ns_;
    std::uint64_t earliest_ns_ = 0;
    long long calls_ = 0;
    long long early_ = 0;
    std::int64_t min_margin_ns_ = 0;
};

}  // namespace kadenzo_test
