#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "counters.h"
#include "kadenzo_sim.h"
#include "present_hook.h"

namespace kadenzo_sim {
namespace {

using Ovalix::Native::Hooks::HookPlace;
using Ovalix::Native::Hooks::PresentCallback;

struct Registration {
    std::string name;
    HookPlace place;
    PresentCallback callback;
    int running = 0;       // calls in progress, guarded by Host::mutex
    bool removed = false;  // set once; no call starts after it, guarded by Host::mutex
};

enum class Failure { none, register_call, unregister_call };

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
    for (auto it = regs.begin(); it != regs.end(); ++it) {
        if (*it == r) {
            regs.erase(it);
            break;
        }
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

Counters& counters() {
    static Counters* const c = new Counters;
    return *c;
}

}  // namespace kadenzo_sim

namespace Ovalix {
namespace Native {
namespace Hooks {

using kadenzo_sim::counters;
using kadenzo_sim::host;

HookmanagerD3D& HookmanagerD3D::instance() {
    static HookmanagerD3D* const manager = new HookmanagerD3D;
    return *manager;
}

bool HookmanagerD3D::init() {
    ++counters().init;
    auto& h = host();
    bool inited = false;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.ready) {
            h.inited = true;
        }
        inited = h.inited;
    }
#ifdef _WIN32
    // Unlocked: making a device and swap chain takes a while, and presents and
    // registrations need not wait for it. Registrations work whether or not a
    // real Present could be hooked.
    if (inited) {
        (void)kadenzo_sim::install_present_hook();
    }
#endif
    return inited;
}

bool HookmanagerD3D::inited() const {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.inited;
}

bool HookmanagerD3D::IDXGISwapChain_Present_register(const std::string& name, HookPlace place,
                                                     PresentCallback callback) {
    ++counters().register_calls;
    auto& h = host();
    std::unique_lock<std::mutex> lock(h.mutex);
    kadenzo_sim::throw_if_failing(h, kadenzo_sim::Failure::register_call, "register");
    if (!h.inited || !callback) {
        return false;
    }
    if (auto old = kadenzo_sim::find(h, name, place)) {
        kadenzo_sim::retire(h, lock, old);
    }
    auto r = std::make_shared<kadenzo_sim::Registration>();
    r->name = name;
    r->place = place;
    r->callback = std::move(callback);
    h.registrations.push_back(std::move(r));
    return true;
}

bool HookmanagerD3D::IDXGISwapChain_Present_unregister(const std::string& name, HookPlace place) {
    ++counters().unregister_calls;
    auto& h = host();
    std::unique_lock<std::mutex> lock(h.mutex);
    kadenzo_sim::throw_if_failing(h, kadenzo_sim::Failure::unregister_call, "unregister");
    auto r = kadenzo_sim::find(h, name, place);
    if (!r) {
        return false;
    }
    kadenzo_sim::retire(h, lock, r);
    return true;
}

}  // namespace Hooks
}  // namespace Native
}  // namespace Ovalix

using kadenzo_sim::counters;
using kadenzo_sim::host;

int kadenzo_sim_present(void* swap_chain, unsigned sync_interval, unsigned flags) {
    return kadenzo_sim::run_present_callbacks(static_cast<IDXGISwapChain*>(swap_chain),
                                              sync_interval, flags);
}

int kadenzo_sim::run_present_callbacks(IDXGISwapChain* chain, unsigned sync_interval,
                                       unsigned flags) {
    ++counters().present;
    auto& h = host();
    // A copy of the list, so that callbacks can run unlocked while registrations
    // change. It lives on the stack, so that a steady present loop does not
    // allocate; a thread_local vector would be destroyed at thread exit after
    // mingw-w64's emulated TLS had already freed it, crashing the thread.
    constexpr std::size_t kInlineRegistrations = 8;
    std::array<std::shared_ptr<kadenzo_sim::Registration>, kInlineRegistrations> inline_copy;
    std::vector<std::shared_ptr<kadenzo_sim::Registration>> overflow;
    std::unique_lock<std::mutex> lock(h.mutex);
    const std::size_t count = h.registrations.size();
    std::shared_ptr<kadenzo_sim::Registration>* snapshot = inline_copy.data();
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
        ++counters().callback;
        // The callbacks run unlocked so that registration calls from other threads
        // can proceed; `running` keeps their removal waiting instead.
        struct Done {
            kadenzo_sim::Host& h;
            std::unique_lock<std::mutex>& lock;
            kadenzo_sim::Registration& r;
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

void kadenzo_sim_set_ready(int ready) {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.ready = ready != 0;
}

void kadenzo_sim_fail_next(const char* operation) {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (operation != nullptr && std::strcmp(operation, "register") == 0) {
        h.fail_next = kadenzo_sim::Failure::register_call;
    } else if (operation != nullptr && std::strcmp(operation, "unregister") == 0) {
        h.fail_next = kadenzo_sim::Failure::unregister_call;
    } else {
        h.fail_next = kadenzo_sim::Failure::none;
    }
}

long long kadenzo_sim_count(const char* what) {
    if (what == nullptr) {
        return -1;
    }
    auto& c = counters();
    const struct {
        const char* name;
        std::atomic<long long>* counter;
    } table[] = {
        {"init", &c.init},
        {"register", &c.register_calls},
        {"unregister", &c.unregister_calls},
        {"present", &c.present},
        {"callback", &c.callback},
#ifndef _WIN32
        // On Windows these are the real winmm and ntdll calls, which cannot be counted.
        {"timer_begin", &c.timer_begin},
        {"timer_end", &c.timer_end},
        {"timer_refused", &c.timer_refused},
        {"delay", &c.delay},
#endif
    };
    for (const auto& entry : table) {
        if (std::strcmp(entry.name, what) == 0) {
            return entry.counter->load();
        }
    }
    return -1;
}

int kadenzo_sim_registered(void) {
    auto& h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return static_cast<int>(h.registrations.size());
}

void kadenzo_sim_reset(void) {
    auto& h = host();
    std::unique_lock<std::mutex> lock(h.mutex);
    while (!h.registrations.empty()) {
        auto r = h.registrations.back();
        kadenzo_sim::retire(h, lock, r);
    }
    h.ready = true;
    h.inited = false;
    h.fail_next = kadenzo_sim::Failure::none;
    auto& c = counters();
    for (auto* counter : {&c.init, &c.register_calls, &c.unregister_calls, &c.present, &c.callback,
                          &c.timer_begin, &c.timer_end, &c.timer_refused, &c.delay}) {
        counter->store(0);
    }
#ifndef _WIN32
    kadenzo_sim::reset_os_stand_ins();
#endif
}
