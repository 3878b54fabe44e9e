// What scripts/wine-run.sh must report: a program that crashes, and one that
// runs until it is ended from outside.
// Usage: kadenzo_wine_probe.exe divide   an integer division by zero, after a line
//        kadenzo_wine_probe.exe hang     a line, then waits for ever
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// volatile: the compiler may not fold the division, which it could otherwise
// drop as undefined.
volatile int numerator = 7;
volatile int denominator = 0;

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "divide") == 0) {
        std::fprintf(stderr, "wine_probe: dividing by zero\n");
        std::fflush(stderr);
        return numerator / denominator;
    }
    if (argc == 2 && std::strcmp(argv[1], "hang") == 0) {
        std::fprintf(stderr, "wine_probe: waiting to be ended\n");
        std::fflush(stderr);
        for (;;) {
            Sleep(INFINITE);
        }
    }
    std::fprintf(stderr, "usage: kadenzo_wine_probe.exe divide|hang\n");
    return 2;
}
