/*
 * Reads the calling thread's CPU time and the system's load averages, through Windows or POSIX
 * calls chosen at compile time.
 */
#include "timers.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace kadenzo {
namespace bench {

std::uint64_t thread_cpu_ns() {
#ifdef _WIN32
    FILETIME creation, exit, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) {
        return 0;
    }
    // The count comes in two 32-bit halves; the high one is widened before the shift, which would
    // otherwise lose it.
    auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // The units are 100 ns: 156250 of them make 15625000 ns.
    return (ticks(kernel) + ticks(user)) * 100;
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * kNsPerSecond +
           static_cast<std::uint64_t>(t.tv_nsec);
#endif
}

std::string load_average() {
#ifdef _WIN32
    return "n/a";
#else
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        // A partial read is dropped whole, giving zeros as for an unopened file.
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) {
            load[0] = load[1] = load[2] = 0;
        }
        std::fclose(f);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
#endif
}

}  // namespace bench
}  // namespace kadenzo
