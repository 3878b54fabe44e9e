// Parsed by hand rather than with CLI11 or cxxopts (libcli11-dev, libcxxopts-dev):
// both live in Debian's /usr/include, which the mingw-w64 cross build must not
// see, so it would need a copy of their headers in the build tree; their help and
// error texts would replace the benchmark's own; and eight options of one form
// (--name value) take less code here than the library's set-up would.

#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "methods.h"

namespace kadenzo {
namespace bench {

namespace {

// The whole text must be a number: "60x" stops strtol at the x and "" leaves `end` at the start,
// so both fail. A number too big for long comes back as the type's limit and fails the range
// check, whose upper bound also keeps the cast to int exact. `out` changes only on success.
bool parse_int(const char* text, int min, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > 1000000) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Keeps empty parts: "60," gives "60" and "", and an empty text gives one empty part. The callers'
// own checks then turn such a list down instead of quietly skipping the gap.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        // With no comma left, npos becomes the text's size, so the last part runs to the end and
        // `start` moves past it, which ends the loop.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : ",") + part;
    }
    return text;
}

// On false, `o` may already be partly changed, so the caller must give up on it. A malformed value
// fails without a message here.
bool parse_value(const std::string& arg, const char* value, Options& o) {
    if (arg == "--frames") {
        return parse_int(value, 1, o.frames);
    }
    if (arg == "--rounds") {
        return parse_int(value, 1, o.rounds);
    }
    if (arg == "--render-ms") {
        char* end = nullptr;
        o.render_ms = std::strtod(value, &end);
        // The range test also turns down what strtod reads as "nan" or "inf".
        return end != value && *end == '\0' && o.render_ms >= 0 && o.render_ms <= 1000;
    }
    if (arg == "--fps") {
        // A given list replaces the default rates, and a repeated --fps replaces the earlier one.
        o.rates.clear();
        for (const auto& part : split(value)) {
            int fps = 0;
            if (!parse_int(part.c_str(), 1, fps)) {
                return false;
            }
            o.rates.push_back(fps);
        }
        return true;
    }
    if (arg == "--methods") {
        const std::vector<std::string> known = method_names();
        o.methods = split(value);
        // main() stores what make_method() returns without a null check, so each name has to be
        // known by this point.
        return std::all_of(o.methods.begin(), o.methods.end(), [&](const std::string& m) {
            return std::find(known.begin(), known.end(), m) != known.end();
        });
    }
    if (arg == "--delay-model") {
        // Taken as it is; main() checks the name when it selects the model.
        o.delay_model = value;
        return true;
    }
    if (arg == "--json-out") {
        o.json_out = value;
        return true;
    }
    std::fprintf(stderr, "kadenzo_pacing_bench: unknown option %s\n", arg.c_str());
    return false;
}

}  // namespace

std::string usage() {
    return "usage: kadenzo_pacing_bench [options]\n"
           "  --frames N          measured frames per method and rate (600)\n"
           "  --render-ms MS      busy \"render\" time before each Present (4)\n"
           "  --fps LIST          comma-separated rates (60,144,240)\n"
           "  --methods LIST      any of " +
           join(method_names()) +
           " (all)\n"
           "  --rounds R          interleaved rounds the frames are split into (5)\n"
           "  --delay-model M     simulated kernel delay: tick (Windows timer ticks, the\n"
           "                      default here) or nanosleep (plain Linux sleep)\n"
           "  --json              print a JSON list, one object per method and rate\n"
           "  --json-out FILE     also write that list to FILE, whatever stdout shows;\n"
           "                      bench/plot_pacing.py draws it\n";
}

bool parse_options(int argc, char** argv, Options& o) {
    o.methods = method_names();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options without a value come before the test for a last argument, or a closing --json
        // would be told it needs one.
        if (arg == "--json") {
            o.json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage().c_str(), stdout);
            std::exit(0);
        } else if (i + 1 == argc) {
            std::fprintf(stderr, "kadenzo_pacing_bench: %s needs a value\n", arg.c_str());
            // The increment steps over the value, so "--fps --json" reads "--json" as the rate
            // list and fails.
            return false;
        } else if (!parse_value(arg, argv[++i], o)) {
            return false;
        }
    }
    return true;
}

}  // namespace bench
}  // namespace kadenzo
