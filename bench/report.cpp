// The JSON is written with printf rather than nlohmann-json (nlohmann-json3-dev):
// its objects are flat, their strings are method and delay model names that need
// no escaping, and printf keeps the established layout (one object a line, keys
// in the table's order, numbers as %.6g) that nlohmann's dump would change; the
// library would also have to be copied out of /usr/include for the cross build.

#include "report.h"

#include <cmath>
#include <string>

#include "pacing_stats.h"
#include "timers.h"

namespace kadenzo {
namespace bench {

namespace {

// JSON numbers cannot be NaN or infinite; a figure that is not known is null.
std::string json_number(double v, bool known = true) {
    // A method that cannot count its delays reports a negative, finite figure, so the finite test
    // alone would let it through; `known` catches that case.
    if (!known || !std::isfinite(v)) {
        return "null";
    }
    char text[32];
    // Six significant digits: 16.666667 becomes 16.6667 and 1234567 becomes 1.23457e+06, both
    // valid JSON. The longest results, such as -1.23457e-308, stay well inside the buffer.
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

void print_table(std::FILE* out, const std::vector<Series>& all) {
    // The column widths here have to match those of the row format below, or the headings drift
    // from their figures.
    std::fprintf(out, "%-9s %4s %6s %9s %9s %9s %9s %9s %9s %8s %8s\n", "method", "fps", "frames",
                 "achieved", "mean ms", "p50 us", "p99 us", "max us", "cpu us", "cpu %", "delays");
    for (const Series& s : all) {
        const PacingStats st = pacing_stats(s);
        // Formatted as text first, so that one %8s column holds either a number or "n/a"; a
        // negative figure means the count is unknown.
        char delays[32] = "n/a";
        if (st.delays_per_frame >= 0) {
            std::snprintf(delays, sizeof delays, "%.1f", st.delays_per_frame);
        }
        // The share is a fraction: 0.25 prints as 25.0%. Its number takes 7 columns and the
        // percent sign the eighth, which fills the heading's width.
        std::fprintf(out, "%-9s %4d %6zu %9.2f %9.4f %9.2f %9.2f %9.1f %9.1f %7.1f%% %8s\n",
                     s.method.c_str(), s.fps, st.frames, st.achieved_fps, st.frame_ms_mean,
                     st.err_us.median, st.err_us.p99, st.err_us.max, st.wait_cpu_us_per_frame,
                     st.wait_cpu_share * 100, delays);
    }
}

void print_json(std::FILE* out, const std::vector<Series>& all, const Options& o) {
    const std::string model = delay_model_name();
    std::fprintf(out, "[\n");
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Series& s = all[i];
        const PacingStats st = pacing_stats(s);
        // The strings from json_number are temporaries that live until this call returns, so their
        // c_str() pointers must be taken inside it and not stored beforehand.
        std::fprintf(
            out,
            "  {\"method\": \"%s\", \"fps\": %d, \"frames\": %zu, \"achieved_fps\": %s, "
            "\"frame_ms_mean\": %s, \"err_us_mean\": %s, \"err_us_p50\": %s, \"err_us_p99\": "
            "%s, \"err_us_max\": %s, \"wait_cpu_share\": %s, \"wait_cpu_us_per_frame\": %s, "
            "\"delays_per_frame\": %s, \"render_ms\": %s, \"rounds\": %d, \"delay_model\": "
            "\"%s\", \"interval_ns\": %llu, \"frame_ns\": [",
            s.method.c_str(), s.fps, st.frames, json_number(st.achieved_fps).c_str(),
            json_number(st.frame_ms_mean).c_str(), json_number(st.err_us.mean).c_str(),
            json_number(st.err_us.median).c_str(), json_number(st.err_us.p99).c_str(),
            json_number(st.err_us.max).c_str(), json_number(st.wait_cpu_share).c_str(),
            json_number(st.wait_cpu_us_per_frame).c_str(),
            json_number(st.delays_per_frame, st.delays_per_frame >= 0).c_str(),
            json_number(o.render_ms).c_str(), o.rounds, model.c_str(),
            static_cast<unsigned long long>(interval_for(s.fps)));
        // Frame times go out as whole nanoseconds, not through json_number, which would round them
        // to six digits. The comma comes before every item but the first, so a series without
        // frames gives [].
        for (std::size_t j = 0; j < s.frame_ns.size(); ++j) {
            std::fprintf(out, "%s%llu", j ? "," : "",
                         static_cast<unsigned long long>(s.frame_ns[j]));
        }
        // JSON allows no comma after the last object; with no series at all the output is an empty
        // list.
        std::fprintf(out, "]}%s\n", i + 1 < all.size() ? "," : "");
    }
    std::fprintf(out, "]\n");
}

void print_goals(std::FILE* out, const std::vector<Series>& all) {
    // Returns the first series of that method and rate, as a pointer into `all`, or null where the
    // method did not run at that rate; callers then leave the line out.
    auto find = [&](const char* method, int fps) -> const Series* {
        for (const Series& s : all) {
            if (s.method == method && s.fps == fps) {
                return &s;
            }
        }
        return nullptr;
    };
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    std::fprintf(out, "goals (ratios from this run):\n");
    for (const Series& k : all) {
        if (k.method != "kadenzo") {
            continue;
        }
        const PacingStats ks = pacing_stats(k);
        if (const Series* sleep = find("sleep", k.fps)) {
            // With a p99 error of 40 us against 1000 us the ratio is 0.04, which meets the goal;
            // exactly 0.05 still does.
            const double ratio = ks.err_us.p99 / pacing_stats(*sleep).err_us.p99;
            std::fprintf(out, "  %3d fps: p99 error kadenzo/sleep = %.4f (<= 1/20: %s)\n", k.fps,
                         ratio, verdict(ratio <= 0.05));
        }
        // An absolute limit needs no other method, so this line appears for every rate Kadenzo ran
        // at.
        std::fprintf(out, "  %3d fps: p99 error kadenzo = %.2f us (<= 10 us: %s)\n", k.fps,
                     ks.err_us.p99, verdict(ks.err_us.p99 <= 10.0));
        const Series* spin = find("spin", k.fps);
        // The CPU goal is judged at 60 fps only. Shares of 0.2 and 1.0 give 0.2, within the
        // quarter allowed.
        if (k.fps == 60 && spin != nullptr) {
            const double ratio = ks.wait_cpu_share / pacing_stats(*spin).wait_cpu_share;
            std::fprintf(out, "  %3d fps: wait CPU kadenzo/spin = %.3f (<= 1/4: %s)\n", k.fps,
                         ratio, verdict(ratio <= 0.25));
        }
    }
    // The sleep-then-spin limiters a player would otherwise use: figures beside
    // the goals, with no verdict.
    bool heading = false;
    // A second pass, so that the verdicts for all rates stand together before the comparisons
    // begin.
    for (const Series& k : all) {
        if (k.method != "kadenzo") {
            continue;
        }
        const PacingStats ks = pacing_stats(k);
        for (const char* peer : {"grid", "dxvk", "dxvk-wine"}) {
            const Series* p = find(peer, k.fps);
            if (p == nullptr) {
                continue;
            }
            // Printed only once a peer is found, so a run without any of them shows no empty
            // section.
            if (!heading) {
                std::fprintf(out, "kadenzo against sleep-then-spin limiters (this run):\n");
                heading = true;
            }
            const PacingStats ps = pacing_stats(*p);
            // Below 1 means Kadenzo used less CPU or had the smaller error.
            std::fprintf(out, "  %3d fps: kadenzo/%-9s wait CPU = %.3f, p99 error = %.3f\n", k.fps,
                         peer, ks.wait_cpu_share / ps.wait_cpu_share,
                         ks.err_us.p99 / ps.err_us.p99);
        }
    }
}

}  // namespace bench
}  // namespace kadenzo
