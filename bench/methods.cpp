#include "methods.h"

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

// Sleeps for what is left of the interval since the previous frame was let go,
// again if it woke early, and never spins; whatever a sleep overshoots is lost.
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

// DXVK's own frame limiter (its FpsLimiter and Sleep, as of v2.6), waiting on the
// presenting thread:
// - frames are let go on a grid of deadlines one interval apart; the first frame
//   goes at once and its arrival plus one interval is the next deadline;
// - a frame that comes after its deadline goes at once; if it came less than one
//   interval late the grid stays, so that its successors are let go early until
//   the lag is made up, otherwise the grid starts anew one interval after its
//   arrival;
// - it sleeps while more than 4 x the sleep granularity + 1/6 of this frame's wait
//   remains, then spins on the clock with no pause hint.
// The granularity is the timer resolution DXVK is granted: 0.5 ms on current
// Windows, 1 ms under Wine 8 (its log reads "Setting timer interval to 1000 us").
// DXVK's clock is the performance counter, which runs at 10 MHz on Windows 10 and
// later and under Wine, and its waits are counted in the kernel's 100-ns units, so
// the model reads its clock in whole 100-ns units too; its spin sums the steps
// between reads and would never end on a finer clock whose steps truncate to none.
// Where DXVK waits is not where the model does: DXVK waits on its own
// dxvk-queue thread (on drivers without VK_KHR_present_wait, lavapipe among them)
// or dxvk-frame thread, once the frame's GPU work is done, and holds the
// presenting thread back through the swap chain's frame latency wait, which
// blocks Present until the frame two or three before has been let go. The
// presenting thread thus sees its Presents return on the same grid, but sleeps
// through the wait instead of spinning; the model's spin CPU is DXVK's queue
// thread's.
class DxvkLimiter : public ReferenceWait {
  public:
    DxvkLimiter(std::string name, std::int64_t granularity_ns)
        : ReferenceWait(std::move(name)), granularity_ns_(granularity_ns) {}

    void start(int fps) override {
        ReferenceWait::start(fps);
        has_next_ = false;
    }

  protected:
    void wait() override {
        const auto interval = static_cast<std::int64_t>(interval_ns_);
        const std::int64_t t1 = clock_ns();
        if (!has_next_) {
            // DXVK's first deadline is its clock's epoch, long past.
            next_ns_ = t1 + interval;
            has_next_ = true;
            return;
        }
        if (t1 < next_ns_) {
            sleep_then_spin(t1, next_ns_ - t1);
        }
        next_ns_ = t1 < next_ns_ + interval ? next_ns_ + interval : t1 + interval;
    }

  private:
    static constexpr std::int64_t kUnitNs = 100;

    static std::int64_t clock_ns() {
        return static_cast<std::int64_t>(now_ns()) / kUnitNs * kUnitNs;
    }

    // Waits until `wait_ns`, truncated to whole units, has passed since `from`.
    void sleep_then_spin(std::int64_t from, std::int64_t wait_ns) {
        const std::int64_t wait = wait_ns / kUnitNs * kUnitNs;
        const std::int64_t threshold = 4 * granularity_ns_ + wait / kUnitNs / 6 * kUnitNs;
        std::int64_t remaining = wait;
        std::int64_t t = from;
        while (remaining > threshold) {
            sleep_for(static_cast<std::uint64_t>(remaining - threshold));
            const std::int64_t t1 = clock_ns();
            remaining -= t1 - t;
            t = t1;
        }
        // No pause hint: DXVK spins on the bare clock read.
        while (remaining > 0) {
            const std::int64_t t1 = clock_ns();
            remaining -= t1 - t;
            t = t1;
        }
    }

    const std::int64_t granularity_ns_;
    std::int64_t next_ns_ = 0;
    bool has_next_ = false;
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
