/* The C interface over the UART protocol, against the virtual chip behind a
 * pseudo-terminal: bring-up, readings, calibration, files and power modes on
 * one handle (each bring-up costs the chip's 600 ms reset pause). */
#define _POSIX_C_SOURCE 200809L

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "strix/bno055_c.h"
#include "support.h"
#include "test_bench.h"

#define OPR_MODE 0x3D
#define PWR_MODE 0x3E
#define SYS_TRIGGER 0x3F
#define CALIBRATION_PATH "strix_c_uart_test.bin"

static void check_calibration_levels(bno055_handle* h) {
    static const struct {
        const char* name;
        bno055_calibration_status levels; /* sys, gyro, accel, mag */
        bool full;
    } ROWS[] = {
        {"all 3", {3, 3, 3, 3}, true},    {"sys 2", {2, 3, 3, 3}, false}, {"gyro 2", {3, 2, 3, 3}, false},
        {"accel 2", {3, 3, 2, 3}, false}, {"mag 2", {3, 3, 3, 2}, false}, {"distinct levels", {0, 1, 2, 3}, false},
    };
    size_t i;
    for (i = 0; i < sizeof ROWS / sizeof ROWS[0]; ++i) {
        bno055_calibration_status status;
        const bno055_calibration_status* want = &ROWS[i].levels;
        check_context = ROWS[i].name;
        bench_set_calibration(want->sys, want->gyro, want->accel, want->mag);
        memset(&status, UNTOUCHED_BYTE, sizeof status);
        CHECK(bno055_get_calibration_status(h, &status));
        CHECK(status.sys == want->sys && status.gyro == want->gyro && status.accel == want->accel &&
              status.mag == want->mag);
        CHECK(bno055_is_fully_calibrated(h) == ROWS[i].full);
    }
    check_context = NULL;
}

/* Each counter lands in its own field: only failed reads are counted here. */
static void check_diagnostics(bno055_handle* h) {
    bno055_diagnostics before;
    bno055_diagnostics after;
    bno055_vector3 v;
    CHECK(bno055_get_diagnostics(h, &before));
    bench_fail_next(2);
    CHECK(bno055_get_accelerometer(h, &v)); /* succeeds on its third attempt */
    CHECK(bno055_get_diagnostics(h, &after));
    CHECK(after.read_failures == before.read_failures + 2);
    CHECK(after.write_failures == before.write_failures);
    CHECK(after.reconnect_attempts == before.reconnect_attempts);
}

static void check_calibration_files(bno055_handle* h) {
    struct stat st;
    char path[64];
    const char* log;
    bool reset_ok;

    unlink(CALIBRATION_PATH);
    CHECK(!bno055_save_calibration_file(h, NULL));
    CHECK(!bno055_load_calibration_file(h, NULL));
    CHECK(bno055_save_calibration_file(h, CALIBRATION_PATH));
    CHECK(stat(CALIBRATION_PATH, &st) == 0 && st.st_size == 22);
    CHECK(bno055_load_calibration_file(h, CALIBRATION_PATH));
    CHECK(!bno055_load_calibration_file(h, "/nonexistent/strix-c-test.bin"));

    /* The driver keeps its own copy of the path: the caller's buffer is
     * scribbled over before the bring-up that loads the file. bno055_reset()
     * is that bring-up, in the mode selected last. */
    strcpy(path, CALIBRATION_PATH);
    bno055_enable_auto_calibration(h, path);
    memset(path, 'x', sizeof path - 1);
    capture_stderr_begin();
    reset_ok = bno055_reset(h);
    log = capture_stderr_end();
    CHECK(reset_ok);
    CHECK(strstr(log, "Successfully loaded calibration from: " CALIBRATION_PATH "\n") != NULL);
    CHECK(bno055_get_mode(h) == BNO055_OPMODE_NDOF);
    bno055_disable_auto_calibration(h);
    unlink(CALIBRATION_PATH);
}

static void check_power_and_crystal(bno055_handle* h) {
    bno055_enter_suspend_mode(h);
    CHECK(bench_peek(PWR_MODE) == 0x02);
    CHECK(bench_peek(OPR_MODE) == BNO055_OPMODE_CONFIG);
    /* Suspend recorded Config as the mode to come back to. */
    bno055_enter_normal_mode(h);
    CHECK(bench_peek(PWR_MODE) == 0x00);
    CHECK(bno055_get_mode(h) == BNO055_OPMODE_CONFIG);
    bno055_set_mode(h, BNO055_OPMODE_NDOF);

    bno055_set_ext_crystal_use(h, true);
    CHECK(bench_last_write(SYS_TRIGGER) == 0x80);
    CHECK(bno055_get_mode(h) == BNO055_OPMODE_NDOF);
    bno055_set_ext_crystal_use(h, false);
    CHECK(bench_last_write(SYS_TRIGGER) == 0x00);
}

static int uart_bring_up(void) {
    bno055_handle* h;
    const char* device = bench_start_uart();
    if (device == NULL) {
        return check_skip("no pseudo-terminal available for the virtual chip");
    }
    h = bno055_create_uart(device, 115200);
    CHECK(h != NULL);
    if (h == NULL) {
        bench_stop_uart();
        return 0;
    }
    CHECK(bench_transfer_count() == 0);
    CHECK(bno055_begin(h, BNO055_OPMODE_NDOF));
    CHECK(bno055_get_mode(h) == BNO055_OPMODE_NDOF);

    check_every_reading(h);
    check_calibration_levels(h);
    check_diagnostics(h);
    check_calibration_files(h);
    check_power_and_crystal(h);

    bno055_destroy(h);
    bench_stop_uart();
    return 0;
}

int main(int argc, char** argv) {
    static const check_case CASES[] = {
        {"uart_bring_up", uart_bring_up},
    };
    return check_main(argc, argv, CASES, sizeof CASES / sizeof CASES[0]);
}
