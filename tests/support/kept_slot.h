// A Kadenzo in storage that the test keeps after the object is destroyed. The
// storage is then filled with a fixed pattern and, under AddressSanitizer,
// poisoned. A callback that still reaches the destroyed object writes its
// timestamps there: ASan reports it at once, and untouched() shows it in any
// build, where freed and reused memory could hide it.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "pacing/kadenzo.h"

#if defined(__SANITIZE_ADDRESS__)
#define KADENZO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADENZO_TEST_ASAN 1
#endif
#endif
#ifdef KADENZO_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kadenzo_test {

class KeptSlot {
  public:
    static constexpr unsigned char kPattern = 0xA5;

    KeptSlot() { bury(); }
    ~KeptSlot() {
        if (object_ != nullptr) {
            destroy();
        }
        unpoison();
    }
    KeptSlot(const KeptSlot&) = delete;
    KeptSlot& operator=(const KeptSlot&) = delete;

    // Constructs a new object in the slot, which must be empty.
    kadenzo::Kadenzo& create() {
        unpoison();
        object_ = new (storage_) kadenzo::Kadenzo;
        return *object_;
    }

    // Destroys the object in the slot and buries its storage.
    void destroy() {
        object_->~Kadenzo();
        object_ = nullptr;
        bury();
    }

    bool live() const { return object_ != nullptr; }
    kadenzo::Kadenzo& get() { return *object_; }

    // False once anything has written to the storage since its object was
    // destroyed; true while the slot holds a live object.
    bool untouched() {
        if (object_ != nullptr) {
            return true;
        }
        unpoison();
        bool intact = true;
        for (unsigned char byte : storage_) {
            intact = intact && byte == kPattern;
        }
        poison();
        return intact;
    }

  private:
    void bury() {
        std::memset(storage_, kPattern, sizeof storage_);
        poison();
    }
    void poison() {
#ifdef KADENZO_TEST_ASAN
        ASAN_POISON_MEMORY_REGION(storage_, sizeof storage_);
#endif
    }
    void unpoison() {
#ifdef KADENZO_TEST_ASAN
        ASAN_UNPOISON_MEMORY_REGION(storage_, sizeof storage_);
#endif
    }

    alignas(kadenzo::Kadenzo) unsigned char storage_[sizeof(kadenzo::Kadenzo)];
    kadenzo::Kadenzo* object_ = nullptr;
};

}  // namespace kadenzo_test
