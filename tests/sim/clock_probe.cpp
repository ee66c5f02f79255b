#include "clock_probe.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

namespace {
timespec toTimespec(int64_t ns) {
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}
}  // namespace

extern "C" {

void probe_nanosleep(int64_t ns) {
    timespec req = toTimespec(ns), rem{};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void probe_clock_nanosleep(int64_t ns) {
    timespec req = toTimespec(ns), rem{};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

void probe_usleep(uint32_t us) {
    if (::usleep(us) != 0) errno = 0;
}

void probe_sleep(uint32_t s) {
    if (::sleep(s) != 0) errno = 0;
}

}  // extern "C"
