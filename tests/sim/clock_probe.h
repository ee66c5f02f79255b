/* A stand-in for the driver library in the test clock's own test: a shared
 * library whose sleeps the clock may skip. Each call sleeps as the driver
 * does, from inside this library (no tail call). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void probe_nanosleep(int64_t ns);
void probe_clock_nanosleep(int64_t ns);
void probe_usleep(uint32_t us);
void probe_sleep(uint32_t s);

#ifdef __cplusplus
}
#endif
