// What every reader thread shares: how it is started, and how a stop from
// its own callback is recognised.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bno055_impl.hpp"

namespace strix {

// Creates the reader thread; if that fails the reader counts as stopped again
// so that a later start is not refused for a thread that never ran. A reader
// whose callback destroyed the sensor deletes the sensor's state at its end.
template <typename Body>
void launch(BNO055::Impl& d, std::atomic<bool>& running, std::thread& thread, Body body) {
    if (thread.joinable()) thread.join();
    running.store(true);
    try {
        // The reader starts once its handle is stored: a callback that
        // destroys the sensor reads that handle to detach its own thread.
        std::lock_guard<std::mutex> stored(d.launch_mutex);
        thread = std::thread([&d, body = std::move(body)]() mutable {
            { std::lock_guard<std::mutex> wait_for_handle(d.launch_mutex); }
            body();
            if (d.orphaned) delete &d;
        });
    } catch (...) {
        running.store(false);
        throw;
    }
}

// The run flag of the reader running on this thread, if any: a callback can
// run before the starting thread has stored the thread handle, so the handle
// cannot tell whether a stop comes from the reader's own callback.
inline thread_local const std::atomic<bool>* tl_reader_flag = nullptr;

// What a polling reader thread logged since its readings last succeeded.
// While they keep failing, a line it has already shown is counted instead of
// shown again (the log sink consults it through tl_log_streak).
struct LogStreak {
    bool failing = false;
    std::vector<std::string> shown;
    uint64_t suppressed = 0;
};
inline thread_local LogStreak* tl_log_streak = nullptr;

inline bool refuseSelfStop(BNO055::Impl& d, const std::atomic<bool>& running, const char* what) {
    if (tl_reader_flag != &running) return false;
    d.log(LogLevel::Error, std::string("Cannot stop the ") + what + " from its own callback");
    return true;
}

}  // namespace strix
