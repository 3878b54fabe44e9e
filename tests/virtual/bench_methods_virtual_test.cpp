// The pacing benchmark's model of DXVK's frame limiter on virtual time: where its
// last kernel delay of each frame ends, and where the frame is let go. The test's
// clock is the virtual clock (vt::now_ns(), which costs nothing); the model's own
// clock reads each move it on by kReadStepNs, so that its spin, which has no pause
// hint, ends. The delays are the platform's record of each call the model made.
//
// The rule the expected figures are worked out from, at 60 fps:
//   first frame  goes at once; the next deadline is its arrival + interval
//   early frame  waits for its deadline; the next deadline is one interval later
//   late frame   goes at once; the next deadline is one interval after its own if
//                it came less than one interval late (its successors catch up),
//                else one interval after its arrival
//   threshold    4 x granularity + (deadline - arrival) / 6
//   last sleep   ends at deadline - threshold, as the delay model wakes it
//   release      the later of the deadline and the end of the last sleep

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kadenzo_sim.h"
#include "methods.h"
#include "platform/virtual_time.h"

namespace {

namespace vt = kadenzo::virtual_time;
using Model = vt::DelayModel;

constexpr std::uint64_t kUs = 1000;
constexpr std::uint64_t kMs = 1000000;
constexpr int kFps = 60;
constexpr std::uint64_t kInterval = 16666666;  // 1e9 / 60, truncated
constexpr std::uint64_t kReadStepNs = 10;
// A few clock reads, and the model's clock and waits in whole 100-ns units.
constexpr double kSlackNs = 300;

struct Case {
    const char* method;
    std::uint64_t granularity_ns;
    Model model;
    std::uint64_t lateness_ns;
    std::vector<std::uint64_t> render_ns;
    // Whether some frame is let go less than one interval late, and whether one
    // comes later than that, so that the case shows the rule it is there for.
    bool expect_late;
    bool expect_restart;
};

// One Present as the test saw it.
struct Frame {
    std::uint64_t entry_ns = 0;
    std::uint64_t release_ns = 0;
    std::vector<vt::Delay> delays;
    std::uint64_t pauses = 0;
};

Frame present() {
    Frame f;
    const std::size_t delays_before = vt::delays().size();
    const std::uint64_t pauses_before = vt::pauses();
    f.entry_ns = vt::now_ns();
    kadenzo_sim_present(nullptr, 0, 0);
    f.release_ns = vt::now_ns();
    f.delays.assign(vt::delays().begin() + static_cast<std::ptrdiff_t>(delays_before),
                    vt::delays().end());
    f.pauses = vt::pauses() - pauses_before;
    return f;
}

TEST(DxvkModel, LastSleepEndsAtThresholdBeforeTheGridDeadline) {
    const Case cases[] = {
        // 12.67 ms of wait: the spin is 2 + 2.11 ms on Windows, 4 + 2.11 ms under Wine.
        {"dxvk",
         500 * kUs,
         Model::nanosleep,
         0,
         {4 * kMs, 4 * kMs, 4 * kMs, 4 * kMs},
         false,
         false},
        {"dxvk-wine", 1 * kMs, Model::nanosleep, 0, {4 * kMs, 4 * kMs, 4 * kMs}, false, false},
        // The sleep wakes on a 1 ms tick, within the spin.
        {"dxvk-wine", 1 * kMs, Model::tick, 0, {4 * kMs, 3 * kMs, 7 * kMs}, false, false},
        // A 20 ms frame comes 3.3 ms late and keeps the grid: the next frame goes
        // 3.3 ms early. A 40 ms one comes more than an interval late: a new grid.
        {"dxvk",
         500 * kUs,
         Model::nanosleep,
         0,
         {4 * kMs, 20 * kMs, 4 * kMs, 4 * kMs, 40 * kMs, 4 * kMs},
         true,
         true},
        // Every sleep wakes 8 ms late, 1.9 ms past the deadline; the next frame
        // makes up for it.
        {"dxvk-wine", 1 * kMs, Model::nanosleep, 8 * kMs, {4 * kMs, 4 * kMs, 4 * kMs}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.model == Model::tick ? ", tick" : ", nanosleep") +
                     ", lateness " + std::to_string(c.lateness_ns));
        vt::reset();
        vt::set_delay_model(c.model, c.lateness_ns);
        vt::set_read_step_ns(kReadStepNs);
        std::unique_ptr<kadenzo::bench::Method> method = kadenzo::bench::make_method(c.method);
        ASSERT_NE(method, nullptr);
        method->start(kFps);
        std::uint64_t deadline = 0;
        bool late = false;
        bool restart = false;
        for (std::size_t i = 0; i < c.render_ns.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            vt::advance_ns(c.render_ns[i]);
            const Frame f = present();
            EXPECT_EQ(f.pauses, 0u);
            if (i == 0 || f.entry_ns >= deadline) {
                EXPECT_TRUE(f.delays.empty());
                EXPECT_NEAR(f.release_ns, f.entry_ns, kSlackNs);
                if (i == 0 || f.entry_ns >= deadline + kInterval) {
                    restart = restart || i != 0;
                    deadline = f.entry_ns + kInterval;
                } else {
                    late = true;
                    deadline += kInterval;
                }
                continue;
            }
            const std::uint64_t wait = deadline - f.entry_ns;
            const std::uint64_t threshold = 4 * c.granularity_ns + wait / 6;
            std::uint64_t sleep_end = f.entry_ns + wait - threshold;
            if (c.model == Model::tick) {
                sleep_end = (sleep_end + kMs - 1) / kMs * kMs;
            }
            sleep_end += c.lateness_ns;
            ASSERT_FALSE(f.delays.empty());
            EXPECT_NEAR(f.delays.back().end_ns, sleep_end, kSlackNs);
            EXPECT_NEAR(f.release_ns, std::max(deadline, sleep_end), kSlackNs);
            late = late || sleep_end > deadline + kSlackNs;
            deadline += kInterval;
        }
        EXPECT_EQ(late, c.expect_late) << "whether a frame went late";
        EXPECT_EQ(restart, c.expect_restart) << "whether the grid started anew";
        method->stop();
    }
}

}  // namespace
