#include "registry.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "counters.h"

namespace kadenzo_sim {
namespace {

struct Registration {
    std::string name;
    HookPlace place;
    PresentCallback callback;
    int running = 0;       // calls in progress, guarded by Host::mutex
    bool removed = false;  // set once; no call starts after it, guarded by Host::mutex
};

struct Host {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::shared_ptr<Registration>> registrations;
    bool ready = true;
    bool inited = false;
    Failure fail_next = Failure::none;
};

Host& host() {
    static Host* const h = new Host;
    return *h;
}

void throw_if_failing(Host& h, Failure op, const char* what) {
    if (h.fail_next != op) {
        return;
    }
    h.fail_next = Failure::none;
    throw std::runtime_error(std::string("kadenzo_sim: injected failure in ") + what);
}

// Removes `r` and waits until no call of it is running. Must hold `lock`. A
// callback that removes itself from inside its own call would wait forever; no
// caller of this host does that.
void retire(Host& h, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Registration>& r) {
    r->removed = true;
    auto& regs = h.registrations;
    const auto it = std::find(regs.begin(), regs.end(), r);
    if (it != regs.end()) {
        regs.erase(it);
    }
    h.idle.wait(lock, [&] { return r->running == 0; });
}

std::shared_ptr<Registration> find(Host& h, const std::string& name, HookPlace place) {
    for (const auto& r : h.registrations) {
        if (r->name == name && r->place == place) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

bool init_manager() {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.ready) {
        h.inited = true;
    }
    return h.inited;
}

bool manager_inited() {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.inited;
}

bool add_callback(const std::string& name, HookPlace place, PresentCallback callback) {
    auto& h = host();
    std::unique_lock<std::mutex> lock(h.mutex);
    throw_if_failing(h, Failure::register_call, "register");
    if (!h.inited || !callback) {
        return false;
    }
    if (auto old = find(h, name, place)) {
        retire(h, lock, old);
    }
    auto r = std::make_shared<Registration>();
    r->name = name;
    r->place = place;
    r->callback = std::move(callback);
    h.registrations.push_back(std::move(r));
    return true;
}

bool remove_callback(const std::string& name, HookPlace place) {
    auto& h = host();
    std::unique_lock<std::mutex> lock(h.mutex);
    throw_if_failing(h, Failure::unregister_call, "unregister");
    auto r = find(h, name, place);
    if (!r) {
        return false;
    }
    retire(h, lock, r);
    return true;
}

int run_present_callbacks(IDXGISwapChain* chain, unsigned sync_interval, unsigned flags) {
    ++counter(Counter::present);
    auto& h = host();
    // A copy of the list, so that callbacks can run unlocked while registrations
    // change. It lives on the stack, so that a steady present loop does not
    // allocate; a thread_local vector would be destroyed at thread exit after
    // mingw-w64's emulated TLS had already freed it, crashing the thread.
    constexpr std::size_t kInlineRegistrations = 8;
    std::array<std::shared_ptr<Registration>, kInlineRegistrations> inline_copy;
    std::vector<std::shared_ptr<Registration>> overflow;
    std::unique_lock<std::mutex> lock(h.mutex);
    const std::size_t count = h.registrations.size();
    std::shared_ptr<Registration>* snapshot = inline_copy.data();
    if (count > kInlineRegistrations) {
        overflow.assign(h.registrations.begin(), h.registrations.end());
        snapshot = overflow.data();
    } else {
        std::copy(h.registrations.begin(), h.registrations.end(), inline_copy.begin());
    }
    int ran = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto& r = snapshot[i];
        if (r->removed) {
            continue;
        }
        ++r->running;
        lock.unlock();
        ++counter(Counter::callback);
        // The callbacks run unlocked so that registration calls from other threads
        // can proceed; `running` keeps their removal waiting instead.
        struct Done {
            Host& h;
            std::unique_lock<std::mutex>& lock;
            Registration& r;
            ~Done() {
                lock.lock();
                if (--r.running == 0) {
                    h.idle.notify_all();
                }
            }
        } done{h, lock, *r};
        r->callback(chain, sync_interval, flags);
        ++ran;
    }
    lock.unlock();
    return ran;
}

void fail_next(Failure failure) {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.fail_next = failure;
}

void set_ready(bool ready) {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.ready = ready;
}

int registered_callbacks() {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return static_cast<int>(h.registrations.size());
}

void reset_registry() {
    auto& h = host();
    std::unique_lock<std::mutex> lock(h.mutex);
    while (!h.registrations.empty()) {
        auto r = h.registrations.back();
        retire(h, lock, r);
    }
    h.ready = true;
    h.inited = false;
    h.fail_next = Failure::none;
}

}  // namespace kadenzo_sim
