// Mutexes that hand themselves on in the order the threads asked. A reader
// whose readings follow each other back to back (its rate above what the
// bus gives, or a bus that keeps failing) releases the bus and asks again at
// once; with std::mutex it wins again nearly every time, and another
// thread's call (a Python program's get_all_data) waits for seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace strix {

// Lockable: use with std::lock_guard and std::unique_lock.
class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() {
        std::unique_lock<std::mutex> l(m_);
        const uint64_t ticket = next_++;
        turn_.wait(l, [&] { return serving_ == ticket; });
    }
    bool try_lock() {
        std::lock_guard<std::mutex> l(m_);
        if (serving_ != next_) return false;  // held, or others wait
        ++next_;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the ticket the next thread to ask gets
    uint64_t serving_ = 0;  // the ticket that holds the mutex, or gets it next
};

// The same, taken again by the thread that holds it without waiting.
class FairRecursiveMutex {
public:
    FairRecursiveMutex() = default;
    FairRecursiveMutex(const FairRecursiveMutex&) = delete;
    FairRecursiveMutex& operator=(const FairRecursiveMutex&) = delete;

    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> l(m_);
        if (depth_ > 0 && owner_ == self) {
            ++depth_;
            return;
        }
        const uint64_t ticket = next_++;
        turn_.wait(l, [&] { return serving_ == ticket; });
        owner_ = self;
        depth_ = 1;
    }
    bool try_lock() {
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> l(m_);
        if (depth_ > 0 && owner_ == self) {
            ++depth_;
            return true;
        }
        if (serving_ != next_) return false;
        ++next_;
        owner_ = self;
        depth_ = 1;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_);
            if (--depth_ > 0) return;
            owner_ = std::thread::id();
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable turn_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
    std::thread::id owner_;
    int depth_ = 0;
};

}  // namespace strix
