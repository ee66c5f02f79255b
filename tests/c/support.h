/* Helpers shared by the C tests. */
#ifndef STRIX_TESTS_C_SUPPORT_H
#define STRIX_TESTS_C_SUPPORT_H

#include "strix/bno055_c.h"

/* Collects what this process writes to standard error until
 * capture_stderr_end(), which returns it (valid until the next capture). */
void capture_stderr_begin(void);
const char* capture_stderr_end(void);

/* Fixes the bench chip's data registers and checks that every reading of
 * `h` returns the values they encode, in the right fields. */
void check_every_reading(bno055_handle* h);

/* The bytes a reading must leave in place when it fails. */
#define UNTOUCHED_BYTE 0xA5

#endif
