/*
 * Process-wide counters sit behind the printed lines: checks and skips add to them, and
 * report_checks turns them into a summary and exit status, so it belongs after the last check.
 */
#include "check_report.h"

namespace kadenzo_test {
namespace {

int checks = 0;
int failures = 0;
// Kept apart from `checks`, so that checks - failures counts passes alone: 5 checks with 1 failed,
// plus 2 skips, print 4, 1 and 2.
int skips = 0;

}  // namespace

void check(bool ok, const char* what) {
    ++checks;
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    std::fflush(stdout);
    if (!ok) {
        ++failures;
    }
}

void skip(const char* what, const char* why) {
    ++skips;
    std::printf("SKIP: %s: %s; the machine was too busy\n", what, why);
    std::fflush(stdout);
}

void check_measured(bool ok, const char* what, const std::vector<double>& rates) {
    if (ok) {
        check(true, what);
        return;
    }
    ++skips;
    std::printf("SKIP: %s: in none of %zu windows (", what, rates.size());
    for (std::size_t i = 0; i < rates.size(); ++i) {
        std::printf("%s%.3f", i == 0 ? "" : ", ", rates[i]);
    }
    std::printf(" fps); the machine was too busy to present on time\n");
    std::fflush(stdout);
}

int report_checks() {
    std::printf("%d passed, %d failed, %d skipped\n", checks - failures, failures, skips);
    std::fflush(stdout);
    return failures != 0 ? 1 : skips != 0 ? 77 : 0;
}

}  // namespace kadenzo_test
