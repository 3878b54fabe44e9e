// Threads for the concurrency tests: the game's presenting loop, and a watchdog
// that turns a hang into a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "kadenzo_sim.h"

namespace kadenzo_test {

// Aborts the test program unless disarmed (destroyed) within the time given. A
// present held forever, by a callback on a destroyed object, say, leaves a thread
// that can be neither joined nor left running; the switching thread may hang
// with it, waiting in the host for that callback to return.
class Watchdog {
  public:
    Watchdog(std::chrono::seconds limit, const char* what)
        : thread_([this, limit, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!disarmed_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "%s did not finish within %lld s: a wait never ended\n",
                               what, static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        disarmed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable disarmed_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is set up
};

// Plays the game's presenting loop on a thread of its own until stopped, counting
// the presents and callbacks it saw and timing its longest present. A present is
// kadenzo_sim_present unless the game presents another way (a real swap chain),
// given as a function that returns how many callbacks it ran, if it knows.
class Presenter {
  public:
    using PresentFn = std::function<int()>;

    explicit Presenter(PresentFn present = [] { return kadenzo_sim_present(nullptr, 0, 0); })
        : present_(std::move(present)), thread_([this] { run(); }) {}
    ~Presenter() { stop(); }
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // Stops the loop and waits for the present in progress to return.
    void stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
    }

    // Waits until the host has run `n` callbacks in all, or this loop has made
    // `n` presents. False if that did not happen within `limit`.
    static bool wait_for_callbacks(long long n,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait_until([n] { return kadenzo_sim_count("callback") >= n; }, limit);
    }
    bool wait_for_presents(long long n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait_until([this, n] { return presents_.load() >= n; }, limit);
    }

    long long presents() const { return presents_.load(); }
    long long callbacks() const { return callbacks_.load(); }
    std::int64_t longest_present_ns() const { return longest_present_ns_.load(); }

  private:
    template <typename Done>
    static bool wait_until(Done done, std::chrono::seconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    void run() {
        while (!stop_.load()) {
            const auto start = std::chrono::steady_clock::now();
            callbacks_ += present_();
            ++presents_;
            const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
            if (took > longest_present_ns_.load()) {
                longest_present_ns_.store(took);
            }
        }
    }

    const PresentFn present_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> presents_{0};
    std::atomic<long long> callbacks_{0};
    std::atomic<std::int64_t> longest_present_ns_{0};
    std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace kadenzo_test
