/* Reads every output of a BNO055 once through the strix C interface, prints
 * the calibration status and saves the calibration to a file.
 *
 *   bno055_example [DEVICE [ADDRESS]]    I2C (default /dev/i2c-1 0x28)
 *   bno055_example --uart DEVICE         UART at 115200 baud
 *
 * --calibration FILE names the calibration file (default bno055.cal).
 * Exits with 1 when the sensor cannot be brought up or a reading fails.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <strix/bno055_c.h>

static int failures = 0;

static void print_vector(const char* name, const char* unit, bool ok, const bno055_vector3* v) {
    if (ok) {
        printf("%-20s x=%9.4f y=%9.4f z=%9.4f %s\n", name, v->x, v->y, v->z, unit);
    } else {
        printf("%-20s read failed\n", name);
        ++failures;
    }
}

static void usage(const char* program) {
    fprintf(stderr,
            "usage: %s [DEVICE [ADDRESS]] [--calibration FILE]\n"
            "       %s --uart DEVICE [--calibration FILE]\n",
            program, program);
}

int main(int argc, char** argv) {
    const char* device = NULL; /* NULL: the interface's default device */
    const char* uart_device = NULL;
    const char* calibration_file = "bno055.cal";
    unsigned long address = 0x28;
    int positional = 0;
    int i;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--uart") == 0 && i + 1 < argc) {
            uart_device = argv[++i];
        } else if (strcmp(argv[i], "--calibration") == 0 && i + 1 < argc) {
            calibration_file = argv[++i];
        } else if (argv[i][0] != '-' && positional == 0) {
            device = argv[i];
            ++positional;
        } else if (argv[i][0] != '-' && positional == 1) {
            address = strtoul(argv[i], NULL, 0); /* 0x28, 40 or 050 */
            ++positional;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (address > 0x7F) {
        fprintf(stderr, "address 0x%lx is not a 7-bit I2C address\n", address);
        return 2;
    }

    /* The handle is ours: bno055_destroy() frees it. */
    bno055_handle* imu =
        uart_device != NULL ? bno055_create_uart(uart_device, 115200) : bno055_create_i2c((uint8_t)address, device);
    if (imu == NULL) {
        fprintf(stderr, "cannot create the sensor object\n");
        return 1;
    }

    /* Nothing is opened until here; the driver logs why a bring-up fails. */
    if (!bno055_begin(imu, BNO055_OPMODE_NDOF)) {
        fprintf(stderr, "no BNO055 found\n");
        bno055_destroy(imu);
        return 1;
    }

    bno055_vector3 v;
    print_vector("accelerometer", "m/s^2", bno055_get_accelerometer(imu, &v), &v);
    print_vector("magnetometer", "uT", bno055_get_magnetometer(imu, &v), &v);
    print_vector("gyroscope", "rad/s", bno055_get_gyroscope(imu, &v), &v);
    /* The chip's own Euler registers: heading clockwise, roll and pitch as the
     * datasheet defines them (not the aerospace angles printed below). */
    print_vector("chip euler angles", "rad (x roll, y pitch, z heading)", bno055_get_euler_angles(imu, &v), &v);
    print_vector("linear acceleration", "m/s^2", bno055_get_linear_acceleration(imu, &v), &v);
    print_vector("gravity", "m/s^2", bno055_get_gravity(imu, &v), &v);

    bno055_quaternion q;
    if (bno055_get_quaternion(imu, &q)) {
        const bno055_vector3 deg = bno055_to_euler_degrees(&q);
        printf("%-20s w=%9.4f x=%9.4f y=%9.4f z=%9.4f\n", "quaternion", q.w, q.x, q.y, q.z);
        printf("%-20s roll=%8.2f pitch=%8.2f yaw=%8.2f degrees (aerospace)\n", "  as euler", deg.x, deg.y, deg.z);
    } else {
        printf("%-20s read failed\n", "quaternion");
        ++failures;
    }

    int8_t temperature;
    if (bno055_get_temperature(imu, &temperature)) {
        printf("%-20s %d C\n", "temperature", temperature);
    } else {
        printf("%-20s read failed\n", "temperature");
        ++failures;
    }

    /* Accelerometer, magnetometer and gyroscope of one moment. */
    bno055_raw_sensor_data raw;
    if (bno055_get_raw_sensor_data(imu, &raw)) {
        print_vector("raw accelerometer", "m/s^2", true, &raw.accel);
        print_vector("raw magnetometer", "uT", true, &raw.mag);
        print_vector("raw gyroscope", "rad/s", true, &raw.gyro);
    } else {
        printf("%-20s read failed\n", "raw sensor data");
        ++failures;
    }

    /* Levels 0..3; the fusion output is trustworthy once all reach 3. */
    bno055_calibration_status cal;
    bool calibrated = false;
    if (bno055_get_calibration_status(imu, &cal)) {
        calibrated = cal.sys == 3 && cal.gyro == 3 && cal.accel == 3 && cal.mag == 3;
        printf("calibration          sys=%u gyro=%u accel=%u mag=%u%s\n", (unsigned)cal.sys, (unsigned)cal.gyro,
               (unsigned)cal.accel, (unsigned)cal.mag, calibrated ? " (fully calibrated)" : "");
    } else {
        printf("calibration          read failed\n");
        ++failures;
    }

    /* 22 bytes that bno055_load_calibration_file() can give back to the chip
     * after the next power-up. Offsets of an uncalibrated chip are mostly
     * zeros: saving them would overwrite a good file with nothing useful. */
    if (!calibrated) {
        printf("calibration not saved to %s: not fully calibrated yet\n", calibration_file);
    } else if (bno055_save_calibration_file(imu, calibration_file)) {
        printf("calibration saved to %s\n", calibration_file);
    } else {
        ++failures;
    }

    bno055_diagnostics diag;
    if (bno055_get_diagnostics(imu, &diag)) {
        printf("bus: %u write failures, %u read failures, %u reconnects\n", (unsigned)diag.write_failures,
               (unsigned)diag.read_failures, (unsigned)diag.reconnect_attempts);
    }

    bno055_destroy(imu);
    return failures == 0 ? 0 : 1;
}
