// Threads for the concurrency tests: the game's presenting loop, and a watchdog
// that turns a hang into a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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

// Plays the game's presenting loop against the simulated host until stopped,
// counting the presents and callbacks it saw and timing its longest present.
class Presenter {
  public:
    Presenter() : thread_([this] { run(); }) {}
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

    // Waits until the host has run `n` callbacks in all, or counted `n` presents
    // in all, whoever made them.
    static void wait_for_callbacks(long long n) { wait_for("callback", n); }
    static void wait_for_presents(long long n) { wait_for("present", n); }

    long long presents() const { return presents_.load(); }
    long long callbacks() const { return callbacks_.load(); }
    std::int64_t longest_present_ns() const { return longest_present_ns_.load(); }

  private:
    static void wait_for(const char* counter, long long n) {
        while (kadenzo_sim_count(counter) < n) {
            std::this_thread::yield();
        }
    }

    void run() {
        while (!stop_.load()) {
            const auto start = std::chrono::steady_clock::now();
            callbacks_ += kadenzo_sim_present(nullptr, 0, 0);
            ++presents_;
            const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
            if (took > longest_present_ns_.load()) {
                longest_present_ns_.store(took);
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<long long> presents_{0};
    std::atomic<long long> callbacks_{0};
    std::atomic<std::int64_t> longest_present_ns_{0};
    std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace kadenzo_test
