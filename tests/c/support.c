#define _POSIX_C_SOURCE 200809L

#include "support.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

int check_failures = 0;
const char* check_context = NULL;

static int saved_stderr = -1;
static FILE* capture_file = NULL;
static char captured[16384];

void capture_stderr_begin(void) {
    fflush(stderr);
    capture_file = tmpfile();
    saved_stderr = dup(STDERR_FILENO);
    if (capture_file == NULL || saved_stderr < 0) {
        fprintf(stderr, "cannot capture standard error\n");
        ++check_failures;
        return;
    }
    dup2(fileno(capture_file), STDERR_FILENO);
}

const char* capture_stderr_end(void) {
    size_t n = 0;
    captured[0] = '\0';
    if (capture_file == NULL || saved_stderr < 0) {
        return captured;
    }
    fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    saved_stderr = -1;
    rewind(capture_file);
    n = fread(captured, 1, sizeof captured - 1, capture_file);
    captured[n] = '\0';
    fclose(capture_file);
    capture_file = NULL;
    return captured;
}
