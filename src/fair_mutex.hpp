// Mutexes that hand themselves on in the order the threads asked. A reader
// whose readings follow each other back to back (its rate above what the
// bus gives, or a bus that keeps failing) releases the bus and asks again at
// once; with std::mutex it wins again nearly every time, and another
// thread's call (a Python program's get_all_data) waits for seconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace strix {

// A ticket lock. BasicLockable: use with std::lock_guard and std::unique_lock.
// Uncontended, a lock and an unlock are two atomic operations; a thread
// that must wait sleeps on a condition variable.
class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() {
        const uint64_t ticket = next_.fetch_add(1);
        if (serving_.load() == ticket) return;
        std::unique_lock<std::mutex> l(m_);
        ++waiters_;
        turn_.wait(l, [&] { return serving_.load() == ticket; });
        --waiters_;
    }
    void unlock() {
        serving_.fetch_add(1);
        // A waiter counts itself before it looks at serving_, both in the
        // one total order of these operations: either it sees the new
        // ticket, or this sees it waiting and wakes it (after it slept: the
        // lock of m_ waits for that).
        if (waiters_.load() == 0) return;
        { std::lock_guard<std::mutex> l(m_); }
        turn_.notify_all();
    }

private:
    std::atomic<uint64_t> next_{0};     // the ticket the next thread to ask gets
    std::atomic<uint64_t> serving_{0};  // the ticket that holds the mutex, or gets it next
    std::atomic<int> waiters_{0};
    std::mutex m_;
    std::condition_variable turn_;
};

// The same, taken again by the thread that holds it without waiting.
class FairRecursiveMutex {
public:
    FairRecursiveMutex() = default;
    FairRecursiveMutex(const FairRecursiveMutex&) = delete;
    FairRecursiveMutex& operator=(const FairRecursiveMutex&) = delete;

    // Only the holder ever finds its own id in owner_.
    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        base_.lock();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        base_.unlock();
    }

private:
    FairMutex base_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // the holder's
};

}  // namespace strix
