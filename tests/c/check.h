/* A minimal harness for the C tests: CHECK records a failure and goes on;
 * each binary runs one named case per ctest entry. Exit status 0 passes,
 * 1 fails, 77 skips (registered as SKIP_RETURN_CODE). */
#ifndef STRIX_TESTS_C_CHECK_H
#define STRIX_TESTS_C_CHECK_H

#include <math.h>
#include <stdio.h>
#include <string.h>

#define CHECK_SKIP 77

typedef struct check_case {
    const char* name;
    int (*run)(void); /* 0 when the case ran, CHECK_SKIP when it skipped */
} check_case;

/* Defined in support.c: failures of all translation units of a binary,
 * and an optional label printed with each failure (the row of a table). */
extern int check_failures;
extern const char* check_context;

#define CHECK(cond) check_at((cond), #cond, __FILE__, __LINE__)
#define CHECK_NEAR(actual, expected, tolerance) \
    check_near_at((double)(actual), (double)(expected), (tolerance), #actual, __FILE__, __LINE__)

static inline int check_at(int ok, const char* what, const char* file, int line) {
    if (!ok) {
        ++check_failures;
        fprintf(stderr, "%s:%d: CHECK failed: %s%s%s\n", file, line, what, check_context ? " in " : "",
                check_context ? check_context : "");
    }
    return ok;
}

static inline int check_near_at(double actual, double expected, double tolerance, const char* what, const char* file,
                                int line) {
    if (fabs(actual - expected) > tolerance) {
        ++check_failures;
        fprintf(stderr, "%s:%d: %s is %.9g, expected %.9g%s%s\n", file, line, what, actual, expected,
                check_context ? " in " : "", check_context ? check_context : "");
        return 0;
    }
    return 1;
}

/* The skip reason goes to stdout, where ctest shows it. */
static inline int check_skip(const char* reason) {
    printf("SKIP: %s\n", reason);
    return CHECK_SKIP;
}

/* main() of every test binary: run the case named by argv[1]. */
static inline int check_main(int argc, char** argv, const check_case* cases, size_t count) {
    size_t i;
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    for (i = 0; i < count; ++i) {
        if (strcmp(argv[1], cases[i].name) == 0) {
            const int status = cases[i].run();
            if (status == CHECK_SKIP) {
                return CHECK_SKIP;
            }
            return check_failures == 0 ? 0 : 1;
        }
    }
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
}

#endif
