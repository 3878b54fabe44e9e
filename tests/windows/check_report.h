// What the Windows test programs that print their own checks share: a PASS,
// FAIL or SKIP line per check, and the exit status CTest reads (1 on a failure,
// 77, its skip code here, when nothing failed but a check was skipped).
#pragma once

#include <cstdio>
#include <vector>

namespace kadenzo_test {

// One check: prints PASS or FAIL and `what`.
void check(bool ok, const char* what);

// A check that the machine kept from being made; says why.
void skip(const char* what, const char* why);

// A lower bound on a measured rate, which a busy machine can defeat by making
// frames late (never early): passes when `ok`, and is otherwise skipped, not
// failed, printing every window's rate.
void check_measured(bool ok, const char* what, const std::vector<double>& rates);

// Prints how many checks passed, failed and were skipped; returns the exit
// status: 1 if any failed, 77 if none failed but one was skipped, else 0.
int report_checks();

// Measures a rate up to `windows` times, printing each, until `good` accepts
// one. Returns the rates measured.
template <typename Measure, typename Good>
std::vector<double> rates_until(const char* what, int windows, Measure measure, Good good) {
    std::vector<double> rates;
    for (int i = 1; i <= windows; ++i) {
        rates.push_back(measure());
        std::printf("%s, window %d: %.3f fps\n", what, i, rates.back());
        std::fflush(stdout);
        if (good(rates.back())) {
            break;
        }
    }
    return rates;
}

}  // namespace kadenzo_test
