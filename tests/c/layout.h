#ifndef STRIX_TESTS_C_LAYOUT_H
#define STRIX_TESTS_C_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const size_t strix_c_layout[];
extern const size_t strix_c_layout_count;

#ifdef __cplusplus
}
#endif

#endif
