// Access to the libc functions this library stands in front of.
#pragma once

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace strix::interpose {

// The next definition after this library in the lookup order: libc itself,
// or a sanitizer's interceptor when one comes before us. Resolved on first
// use, because our hooks can run before any static constructor of ours.
template <typename Fn>
Fn realFunction(std::atomic<void*>& slot, const char* name) noexcept {
    void* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = dlsym(RTLD_NEXT, name);
        if (fn == nullptr) {
            static const char msg[] = "strix_interpose: libc function not found\n";
            // Not through write(): that is one of ours.
            (void)!syscall(SYS_write, 2, msg, sizeof msg - 1);
            std::abort();
        }
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(fn);
}

}  // namespace strix::interpose

// STRIX_REAL(close)(fd) calls libc's close.
#define STRIX_REAL(fn)                                                       \
    ([]() noexcept {                                                         \
        static std::atomic<void*> slot{nullptr};                             \
        return ::strix::interpose::realFunction<decltype(&::fn)>(slot, #fn); \
    }())
