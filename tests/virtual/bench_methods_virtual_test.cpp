// The pacing benchmark's model of DXVK's frame limiter on virtual time: where its
// last kernel delay of each frame ends, and where the frame is let go. The test's
// clock is the virtual clock (vt::now_ns(), which costs nothing); the model's own
// clock reads each move it on by kReadStepNs, so that its spin, which has no pause
// hint, ends. The delays are the platform's record of each call the model made.
//
// The rule the expected figures are worked out from, at 60 fps:
//   deadline   previous release + interval - carry
//   carry      how far the previous frame was let go past its own deadline, at
//              most interval / 16; none after a frame that came more than 3 % of
//              the interval past its deadline, which goes at once
//   threshold  4 x granularity + (deadline - entry) / 6
//   last sleep ends at deadline - threshold, as the delay model wakes it
//   release    the later of the deadline and the end of the last sleep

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
// A few clock reads, and a delay request rounded up to the kernel's 100-ns unit.
constexpr double kSlackNs = 200;

struct Case {
    const char* method;
    std::uint64_t granularity_ns;
    Model model;
    std::uint64_t lateness_ns;
    std::vector<std::uint64_t> render_ns;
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

TEST(DxvkModel, LastSleepEndsAtThresholdBeforeTheCarriedDeadline) {
    const Case cases[] = {
        // 12.67 ms of wait: the spin is 2 + 2.11 ms on Windows, 4 + 2.11 ms under Wine.
        {"dxvk", 500 * kUs, Model::nanosleep, 0, {4 * kMs, 4 * kMs, 4 * kMs}},
        {"dxvk-wine", 1 * kMs, Model::nanosleep, 0, {4 * kMs, 4 * kMs, 4 * kMs}},
        // The sleep wakes on a 1 ms tick, within the spin.
        {"dxvk-wine", 1 * kMs, Model::tick, 0, {4 * kMs, 3 * kMs, 7 * kMs}},
        // Every sleep wakes 6 ms late, so each frame goes late: 1.89 ms at first,
        // carried only up to 1.04 ms. The 20 ms frame goes at once and drops the
        // carry.
        {"dxvk",
         500 * kUs,
         Model::nanosleep,
         6 * kMs,
         {4 * kMs, 4 * kMs, 4 * kMs, 20 * kMs, 4 * kMs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.model == Model::tick ? ", tick" : ", nanosleep") +
                     ", lateness " + std::to_string(c.lateness_ns));
        vt::reset();
        vt::set_delay_model(c.model, c.lateness_ns);
        vt::set_read_step_ns(kReadStepNs);
        std::unique_ptr<kadenzo::bench::Method> method = kadenzo::bench::make_method(c.method);
        ASSERT_NE(method, nullptr);
        // DXVK times the first frame from when its limiter was switched on.
        std::uint64_t previous_release = vt::now_ns();
        method->start(kFps);
        std::uint64_t carry = 0;
        bool dropped = false;
        for (std::size_t i = 0; i < c.render_ns.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            vt::advance_ns(c.render_ns[i]);
            const Frame f = present();
            const std::uint64_t deadline = previous_release + kInterval - carry;
            EXPECT_EQ(f.pauses, 0u);
            if (f.entry_ns > deadline + kInterval * 3 / 100) {
                EXPECT_TRUE(f.delays.empty());
                EXPECT_NEAR(f.release_ns, f.entry_ns, kSlackNs);
                carry = 0;
                dropped = true;
            } else {
                const std::uint64_t threshold = 4 * c.granularity_ns + (deadline - f.entry_ns) / 6;
                std::uint64_t sleep_end = deadline - threshold;
                if (c.model == Model::tick) {
                    sleep_end = (sleep_end + kMs - 1) / kMs * kMs;
                }
                sleep_end += c.lateness_ns;
                ASSERT_FALSE(f.delays.empty());
                EXPECT_NEAR(f.delays.back().end_ns, sleep_end, kSlackNs);
                EXPECT_NEAR(f.release_ns, std::max(deadline, sleep_end), kSlackNs);
                carry = std::min(f.release_ns - deadline, kInterval / 16);
            }
            previous_release = f.release_ns;
        }
        EXPECT_EQ(dropped, c.lateness_ns != 0) << "the case shows no slow frame";
        method->stop();
    }
}

}  // namespace
