// The pacing benchmark's command line.
#pragma once

#include <string>
#include <vector>

namespace kadenzo {
namespace bench {

struct Options {
    int frames = 600;
    double render_ms = 4.0;
    std::vector<int> rates{60, 144, 240};
    std::vector<std::string> methods;  // every method unless given
    int rounds = 5;
    std::string delay_model;  // empty: the host's default for the benchmark
    bool json = false;
    std::string json_out;  // also write the JSON list here, if not empty
};

// Reads the command line into `o`. `--help` prints the usage to stdout and exits
// with 0; anything it cannot read returns false, after a message on stderr for a
// missing value or an unknown option.
bool parse_options(int argc, char** argv, Options& o);

// The usage text, listing every method.
std::string usage();

}  // namespace bench
}  // namespace kadenzo
