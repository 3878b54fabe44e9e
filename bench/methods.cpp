#include "methods.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "kadenzo_sim.h"
#include "ovalix_native_hooks.h"
#include "pacing/kadenzo.h"
#include "platform/platform.h"
#include "timers.h"

namespace kadenzo {
namespace bench {

namespace {

using Ovalix::Native::Hooks::HookmanagerD3D;
using Ovalix::Native::Hooks::HookPlace;
using platform::now_ns;

class KadenzoMethod : public Method {
  public:
    using Method::Method;
    void start(int fps) override {
        cap_.set_target_fps(fps);
        cap_.enable_hook();
    }
    void stop() override { cap_.disable_hook(); }
    long long delays() const override { return kadenzo_sim_count("delay"); }

  private:
    kadenzo::Kadenzo cap_;
};

// The field's waits. Each sleeps through the same kernel delay call as Kadenzo, so
// that the host's delay model applies to all of them alike.
class ReferenceWait : public Method {
  public:
    using Method::Method;
    void start(int fps) override {
        interval_ns_ = interval_for(fps);
        last_release_ns_ = 0;
        deadline_ns_ = 0;
        platform::request_timer_resolution_1ms();
        auto& manager = HookmanagerD3D::instance();
        manager.init();
        manager.IDXGISwapChain_Present_register(
            name(), HookPlace::Before, [this](IDXGISwapChain*, unsigned, unsigned) { wait(); });
    }
    void stop() override {
        HookmanagerD3D::instance().IDXGISwapChain_Present_unregister(name(), HookPlace::Before);
        platform::release_timer_resolution_1ms();
    }
    long long delays() const override { return sleeps_; }

  protected:
    virtual void wait() = 0;

    // One kernel delay of at least `ns`.
    void sleep_for(std::uint64_t ns) {
        platform::delay(-static_cast<std::int64_t>((ns + 99) / 100));
        ++sleeps_;
    }

    // Holds the frame until one interval has passed since the previous one was let
    // go, calling `step` with what is left each time the interval has not passed;
    // the first frame goes at once.
    template <typename Step>
    void hold_since_last_release(Step step) {
        std::uint64_t now = now_ns();
        if (last_release_ns_ != 0) {
            while (now - last_release_ns_ < interval_ns_) {
                step(interval_ns_ - (now - last_release_ns_));
                now = now_ns();
            }
        }
        last_release_ns_ = now;
    }

    std::uint64_t interval_ns_ = 0;
    std::uint64_t last_release_ns_ = 0;
    std::uint64_t deadline_ns_ = 0;
    long long sleeps_ = 0;
};

// Sleeps for what is left of the interval since the previous frame was let go, as
// MangoHud and libstrangle do; whatever the sleep overshoots is lost.
class SleepOnly : public ReferenceWait {
  public:
    using ReferenceWait::ReferenceWait;

  protected:
    void wait() override {
        hold_since_last_release([this](std::uint64_t left_ns) { sleep_for(left_ns); });
    }
};

// Spins on the clock for the whole wait: as precise as the machine allows, at the
// cost of a busy core.
class SpinOnly : public ReferenceWait {
  public:
    using ReferenceWait::ReferenceWait;

  protected:
    void wait() override {
        hold_since_last_release([](std::uint64_t) { platform::pause_hint(); });
    }
};

// Sleep-then-spin against a fixed grid of deadlines: sleeps while more than 2 ms
// remain, then spins to the deadline. A frame that comes after its deadline goes
// at once and starts the grid anew, instead of rushing the frames that follow.
class GridHybrid : public ReferenceWait {
  public:
    using ReferenceWait::ReferenceWait;

  protected:
    void wait() override {
        static constexpr std::uint64_t kSleepMarginNs = 2000000;
        std::uint64_t now = now_ns();
        if (deadline_ns_ == 0) {
            deadline_ns_ = now;
            return;
        }
        deadline_ns_ += interval_ns_;
        if (now >= deadline_ns_) {
            deadline_ns_ = now;
            return;
        }
        while (now < deadline_ns_ && deadline_ns_ - now > kSleepMarginNs) {
            sleep_for(deadline_ns_ - now - kSleepMarginNs);
            now = now_ns();
        }
        while (now < deadline_ns_) {
            platform::pause_hint();
            now = now_ns();
        }
    }
};

// DXVK's own frame limiter (its FpsLimiter, as of v1.10.3), waiting on the
// presenting thread where DXVK waits on its submission thread:
// - a frame's deadline is one interval after the previous frame was let go, less
//   how late that frame was let go past its own deadline, at most 1/16 of the
//   interval;
// - it sleeps while more than 4 x the sleep granularity + 1/6 of this frame's wait
//   remains, then spins on the clock with no pause hint;
// - a frame that comes more than 3 % of the interval after its deadline goes at
//   once and its successor's deadline carries no lateness, so that slow frames are
//   not made up for later.
// The granularity is the timer resolution DXVK is granted: 0.5 ms on current
// Windows, 1 ms under Wine 8 (its log reads "Setting timer interval to 1000 us").
// DXVK counts in the kernel's 100-ns units, so its interval at 60 fps is
// 16,666,600 ns; the model aims at the same interval as every other method instead.
class DxvkLimiter : public ReferenceWait {
  public:
    DxvkLimiter(std::string name, std::int64_t granularity_ns)
        : ReferenceWait(std::move(name)), granularity_ns_(granularity_ns) {}

    void start(int fps) override {
        ReferenceWait::start(fps);
        // DXVK times the first frame from when the limiter was switched on.
        last_frame_ns_ = static_cast<std::int64_t>(now_ns());
        carry_ns_ = 0;
    }

  protected:
    void wait() override {
        const auto interval = static_cast<std::int64_t>(interval_ns_);
        std::int64_t now = static_cast<std::int64_t>(now_ns());
        const std::int64_t frame = now - last_frame_ns_;
        if (frame * 100 > interval * 103 - carry_ns_ * 100) {
            carry_ns_ = 0;
        } else {
            now = sleep_then_spin(now, interval - carry_ns_ - frame);
            carry_ns_ = std::min(carry_ns_ + (now - last_frame_ns_) - interval, interval / 16);
        }
        last_frame_ns_ = now;
    }

  private:
    // Waits until `wait` has passed since `from`; returns the clock's last reading.
    std::int64_t sleep_then_spin(std::int64_t from, std::int64_t wait) {
        if (wait <= 0) {
            return from;
        }
        const std::int64_t threshold = 4 * granularity_ns_ + wait / 6;
        std::int64_t remaining = wait;
        std::int64_t t = from;
        while (remaining > threshold) {
            sleep_for(static_cast<std::uint64_t>(remaining - threshold));
            const auto t1 = static_cast<std::int64_t>(now_ns());
            remaining -= t1 - t;
            t = t1;
        }
        // No pause hint: DXVK spins on the bare clock read.
        while (remaining > 0) {
            const auto t1 = static_cast<std::int64_t>(now_ns());
            remaining -= t1 - t;
            t = t1;
        }
        return t;
    }

    const std::int64_t granularity_ns_;
    std::int64_t last_frame_ns_ = 0;
    std::int64_t carry_ns_ = 0;
};

// The sleep granularity DXVK reads on current Windows and under Wine.
constexpr std::int64_t kWindowsGranularityNs = 500000;
constexpr std::int64_t kWineGranularityNs = 1000000;

template <typename M>
std::unique_ptr<Method> make(const char* name) {
    return std::make_unique<M>(name);
}

template <std::int64_t GranularityNs>
std::unique_ptr<Method> make_dxvk(const char* name) {
    return std::make_unique<DxvkLimiter>(name, GranularityNs);
}

struct MethodEntry {
    const char* name;
    std::unique_ptr<Method> (*make)(const char* name);
};

// The methods, in their default order: a new method is a class above and a line
// here; the options, the run and the report take them from this table.
const MethodEntry kMethods[] = {
    {"kadenzo", make<KadenzoMethod>},
    {"sleep", make<SleepOnly>},
    {"spin", make<SpinOnly>},
    {"grid", make<GridHybrid>},
    {"dxvk", make_dxvk<kWindowsGranularityNs>},
    {"dxvk-wine", make_dxvk<kWineGranularityNs>},
};

}  // namespace

std::vector<std::string> method_names() {
    std::vector<std::string> names;
    for (const MethodEntry& m : kMethods) {
        names.push_back(m.name);
    }
    return names;
}

std::unique_ptr<Method> make_method(const std::string& name) {
    for (const MethodEntry& m : kMethods) {
        if (name == m.name) {
            return m.make(m.name);
        }
    }
    return nullptr;
}

}  // namespace bench
}  // namespace kadenzo
