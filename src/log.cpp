// Log lines: to the caller's logger, or one line on standard error. A reader
// whose readings keep failing shows each of its lines once; on standard
// error, a message repeated in a loop is shown a few times per window and the
// rest are counted.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "reader_thread.hpp"

namespace strix {

namespace {

const char* levelTag(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "[INFO]";
        case LogLevel::Warning:
            return "[WARNING]";
        case LogLevel::Error:
            return "[ERROR]";
    }
    return "[ERROR]";
}

// Identical standard-error lines: at most SHOWN_PER_WINDOW of them within
// WINDOW of the first; the next one after that says how many were left out.
constexpr int SHOWN_PER_WINDOW = 3;
constexpr std::chrono::seconds WINDOW{10};
constexpr size_t TRACKED = 32;
// Distinct lines a failing reader remembers.
constexpr size_t MAX_STREAK_LINES = 64;

struct Repeats {
    std::string line;
    std::chrono::steady_clock::time_point window_start;
    int shown = 0;
    uint64_t suppressed = 0;
};

std::mutex repeats_mutex;
std::vector<Repeats> repeats;  // most recent last

// Whether `line` is written now; `note` gets what to add to it.
bool admit(const std::string& line, std::string& note) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(repeats_mutex);
    auto it = std::find_if(repeats.begin(), repeats.end(), [&](const Repeats& r) { return r.line == line; });
    if (it == repeats.end()) {
        if (repeats.size() >= TRACKED) repeats.erase(repeats.begin());
        repeats.push_back({line, now, 1, 0});
        return true;
    }
    if (now - it->window_start >= WINDOW) {
        if (it->suppressed > 0) note = " (" + std::to_string(it->suppressed) + " identical messages suppressed)";
        it->window_start = now;
        it->shown = 1;
        it->suppressed = 0;
        return true;
    }
    if (it->shown >= SHOWN_PER_WINDOW) {
        ++it->suppressed;
        return false;
    }
    if (++it->shown == SHOWN_PER_WINDOW) note = " (repeats suppressed for 10 s)";
    return true;
}

}  // namespace

void BNO055::Impl::log(LogLevel level, std::string_view message) const {
    if (LogStreak* streak = tl_log_streak) {
        if (streak->failing && std::find(streak->shown.begin(), streak->shown.end(), message) != streak->shown.end()) {
            ++streak->suppressed;
            return;
        }
        if (streak->shown.size() < MAX_STREAK_LINES) streak->shown.emplace_back(message);
    }
    if (logger) {
        logger(level, message);
        return;
    }
    std::string line = "[strix::BNO055] ";
    line += levelTag(level);
    line += ' ';
    line += message;
    std::string note;
    if (!admit(line, note)) return;
    line += note;
    line += '\n';
    // One write so that lines of different threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace strix
