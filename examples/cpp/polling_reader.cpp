// Polling reader with a callback and auto-calibration: a background thread
// of the driver reads every output at 20 Hz and hands each reading to a
// callback; the calibration file is loaded at bring-up and saved by the
// reader once the chip reports full calibration. Ctrl-C stops it.
//
//   bno055_polling_reader [DEVICE [ADDRESS]] [--seconds N] [--calibration FILE]
//   bno055_polling_reader --uart DEVICE [--seconds N] [--calibration FILE]
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <strix/bno055.hpp>

namespace {

std::atomic<bool> stop_requested{false};

void onSignal(int) {
    stop_requested = true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* device = "/dev/i2c-1";
    const char* uart_device = nullptr;
    const char* calibration_file = "bno055_calibration.bin";
    unsigned long address = 0x28;
    double seconds = 0;  // 0: until Ctrl-C
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--uart") == 0 && has_value) {
            uart_device = argv[++i];
        } else if (std::strcmp(argv[i], "--seconds") == 0 && has_value) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--calibration") == 0 && has_value) {
            calibration_file = argv[++i];
        } else if (argv[i][0] != '-' && positional == 0) {
            device = argv[i];
            ++positional;
        } else if (argv[i][0] != '-' && positional == 1) {
            address = std::strtoul(argv[i], nullptr, 0);
            ++positional;
        } else {
            std::fprintf(stderr, "usage: %s [DEVICE [ADDRESS] | --uart DEVICE] [--seconds N] [--calibration FILE]\n",
                         argv[0]);
            return 2;
        }
    }

    std::unique_ptr<strix::BNO055> imu;
    if (uart_device) {
        strix::BNO055::UARTConfig uart;
        uart.device = uart_device;
        imu = std::make_unique<strix::BNO055>(uart);
    } else {
        imu = std::make_unique<strix::BNO055>(static_cast<uint8_t>(address), device);
    }

    // Enabled before begin, begin loads the file. The first run has none
    // yet: it starts uncalibrated and enables the automatic save after
    // begin, so that no missing-file error is logged.
    struct stat calibration_stat {};
    const bool have_calibration = ::stat(calibration_file, &calibration_stat) == 0;
    if (have_calibration) {
        imu->enableAutoCalibration(calibration_file);
    } else {
        std::printf(
            "no calibration file %s yet: starting uncalibrated; it is written once the chip reports full "
            "calibration\n",
            calibration_file);
    }
    if (!imu->begin(strix::OpMode::NDOF)) return 1;
    if (!have_calibration) imu->enableAutoCalibration(calibration_file);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The callback runs on the reader thread with a reading that lives only
    // for the call. It must not stop its own reader.
    std::atomic<long> readings{0};
    imu->startAsyncReading(20.0, [&readings](const strix::BNO055::AllData& d) {
        if (readings++ % 10 != 0) return;  // print twice a second
        const strix::Vector3 deg = strix::toEulerDegrees(d.quat);
        std::printf("aerospace roll %7.1f  pitch %7.1f  yaw %7.1f  temp %d C\n", deg.x, deg.y, deg.z, d.temp);
        std::fflush(stdout);
    });

    const auto start = std::chrono::steady_clock::now();
    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        try {
            const strix::CalibrationStatus c = imu->getCalibrationStatus();
            std::printf("calibration sys %u gyro %u accel %u mag %u\n", c.sys, c.gyro, c.accel, c.mag);
        } catch (const strix::IMUError& e) {
            std::fprintf(stderr, "%s\n", e.what());  // the reader goes on; so do we
        }
        if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) break;
    }
    // From this thread, never from the callback: stop joins the reader.
    imu->stopAsyncReading();

    struct stat st {};
    const bool saved = ::stat(calibration_file, &st) == 0 && st.st_size == 22;
    std::printf("%ld readings; calibration file %s: %s\n", readings.load(), calibration_file,
                saved ? "present" : "not written yet (the chip never reported full calibration)");
    return 0;
}
