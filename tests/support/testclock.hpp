// Test clock: makes the driver's fixed delays instant in a test binary.
//
// Linking libstrix_testclock.so into a test executable interposes nanosleep,
// clock_nanosleep, usleep and sleep (a shared library the executable links
// comes before libc in symbol lookup). While fast sleep is on, a sleep whose
// caller lies in the driver library (a loaded object whose path contains the
// sleep filter, "libstrix.so" by default) returns at once: its requested
// duration is recorded and added to the virtual clock. Every other sleep,
// and every sleep while fast sleep is off, is a real one.
//
// Give virtualNow to the virtual chip (makeChip().clock(virtualNow)) so that
// its boot time and log timestamps follow the driver's skipped sleeps.
//
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace strix::testing {

void setFastSleep(bool on);
bool fastSleep();

// Requested durations of the skipped sleeps, oldest first; clears the record.
std::vector<std::chrono::nanoseconds> takeRecordedSleeps();

// Monotonic clock plus every skipped sleep so far.
std::chrono::nanoseconds virtualNow();

// Every skipped sleep so far: a clock that moves only with the driver's
// sleeps, for runs that must not depend on how fast the machine is.
std::chrono::nanoseconds skippedSleeps();

// Which callers' sleeps are skipped: those in a loaded object whose path
// contains `substring`.
void setSleepFilter(std::string substring);

// Fast sleep on for a scope; the previous state comes back afterwards.
class FastSleep {
public:
    FastSleep() : previous_(fastSleep()) { setFastSleep(true); }
    ~FastSleep() { setFastSleep(previous_); }
    FastSleep(const FastSleep&) = delete;
    FastSleep& operator=(const FastSleep&) = delete;

private:
    bool previous_;
};

}  // namespace strix::testing
