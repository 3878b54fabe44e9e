// One thread presents frames without pause while another switches the cap on and
// off, changes the target rate and replaces instances, all at once, for a couple
// of seconds. Run under ThreadSanitizer and AddressSanitizer as well as plainly.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>

#include "interval.h"
#include "kadenzo_sim.h"
#include "kept_slot.h"
#include "presenter.h"

namespace {

using Clock = std::chrono::steady_clock;
using kadenzo_test::interval_for;
using kadenzo_test::KeptSlot;
using kadenzo_test::Presenter;
using kadenzo_test::Watchdog;

constexpr auto kRunTime = std::chrono::seconds(2);
constexpr std::size_t kSlots = 3;
// Pacing off, ordinary caps (the slowest holds a frame about 17 ms), rates whose
// interval truncates to 0, and negative rates, which must change nothing.
constexpr int kRates[] = {0,          60,         144,     1000, 20000,  1000000000,
                          1000000001, 2000000000, INT_MAX, -1,   -60000, INT_MIN};

TEST(ConcurrencyStress, PresentingWhileSwitchingRetargetingAndReplacingInstances) {
    Watchdog watchdog(std::chrono::seconds(60), "the stress test");
    // Up before any script runs, as in the game.
    ASSERT_TRUE(Ovalix::Native::Hooks::HookmanagerD3D::instance().init());
    std::array<KeptSlot, kSlots> slots;

    Presenter presenter;

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    long long switched_on = 0;
    long long switched_off = 0;
    long long destroyed = 0;
    long long created = 0;
    long long retargeted = 0;
    long long unregistered = 0;
    // Whether each slot's object holds the registration: switched on since it was
    // created or last switched off. Only such an object may unregister.
    std::array<bool, kSlots> holds{};
    bool late_callback = false;

    const auto end = Clock::now() + kRunTime;
    while (Clock::now() < end && !late_callback) {
        const std::size_t index = rng() % kSlots;
        KeptSlot& slot = slots[index];
        if (!slot.live()) {
            slot.create();
            ++created;
            continue;
        }
        kadenzo::Kadenzo& k = slot.get();
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
                EXPECT_TRUE(k.set_hook_status(true));
                ++switched_on;
                holds[index] = true;
                break;
            case 3:
            case 4:
                EXPECT_TRUE(k.set_hook_status(false));
                ++switched_off;
                unregistered += holds[index];
                holds[index] = false;
                break;
            case 5:
            case 6:
            case 7: {
                const int fps = kRates[rng() % (sizeof kRates / sizeof kRates[0])];
                const std::uint64_t before = k.get_frame_interval_ns();
                EXPECT_EQ(k.set_target_fps(fps), fps >= 0) << fps;
                EXPECT_EQ(k.get_frame_interval_ns(), interval_for(fps, before)) << fps;
                ++retargeted;
                break;
            }
            default:
                slot.destroy();
                ++destroyed;
                unregistered += holds[index];
                holds[index] = false;
                break;
        }
        for (auto& s : slots) {
            late_callback = late_callback || !s.untouched();
        }
        // Mostly back to back, now and then a pause that lets frames be held.
        if (rng() % 8 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
    }
    EXPECT_FALSE(late_callback) << "a callback wrote into a destroyed object";

    // Every wait ends: the slowest rate holds a frame about 17 ms, so the
    // presenter stops at once; the watchdog fails a wait that never ends.
    presenter.stop();
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (slots[i].live()) {
            slots[i].destroy();
            ++destroyed;
            unregistered += holds[i];
        }
        EXPECT_TRUE(slots[i].untouched());
    }

    // Counts balance with the switch calls: the manager is ready throughout, so
    // each switch-on registers once and requests the timer once; a switch-off or
    // destruction unregisters once if its object held the registration, and every
    // request is released once, none refused.
    EXPECT_EQ(kadenzo_sim_registered(), 0);
    EXPECT_EQ(kadenzo_sim_count("register"), switched_on);
    EXPECT_EQ(kadenzo_sim_count("timer_begin"), switched_on);
    EXPECT_EQ(kadenzo_sim_count("unregister"), unregistered);
    EXPECT_EQ(kadenzo_sim_count("timer_end"), switched_on);
    EXPECT_EQ(kadenzo_sim_count("timer_refused"), 0);
    EXPECT_EQ(kadenzo_sim_count("present"), presenter.presents());
    EXPECT_EQ(kadenzo_sim_count("callback"), presenter.callbacks());
    EXPECT_EQ(kadenzo_sim_present(nullptr, 0, 0), 0);
    // The run must have exercised what it claims to.
    EXPECT_GT(presenter.callbacks(), 0);
    EXPECT_GT(destroyed, 0);
    EXPECT_LT(presenter.longest_present_ns(), 2000000000);

    std::printf(
        "stress: %lld presents, %lld callbacks, longest present %.1f ms; %lld created, %lld "
        "destroyed, %lld on, %lld off, %lld rate changes\n",
        presenter.presents(), presenter.callbacks(), presenter.longest_present_ns() / 1e6, created,
        destroyed, switched_on, switched_off, retargeted);
}

}  // namespace
