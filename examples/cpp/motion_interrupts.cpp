// Motion interrupts: enable accelerometer any-motion and high-g, wait for
// rising edges of the chip's INT pin on a GPIO character-device line, and
// print each event (kernel timestamp, sources, acceleration). Ctrl-C stops it.
//
//   bno055_motion_interrupts [I2C_DEVICE [GPIOCHIP [LINE]]]
//   (defaults: /dev/i2c-1, /dev/gpiochip0, 17)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <strix/bno055.hpp>

namespace {

std::atomic<bool> stop_requested{false};

void onSignal(int) {
    stop_requested = true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* device = argc > 1 ? argv[1] : "/dev/i2c-1";
    const char* gpiochip = argc > 2 ? argv[2] : "/dev/gpiochip0";
    const unsigned line = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 17;

    strix::BNO055 imu(0x28, device);
    if (!imu.begin(strix::OpMode::NDOF)) return 1;

    strix::InterruptConfig config;
    config.acc_any_motion.enabled = true;
    config.acc_any_motion.threshold_mg = 100.0;
    config.acc_high_g.enabled = true;
    config.acc_high_g.threshold_mg = 2500.0;
    if (!imu.configureInterrupts(config)) return 1;

    const bool started = imu.startInterruptEventReading(gpiochip, line, [](const strix::BNO055::InterruptEvent& e) {
        std::printf("%llu ns %s%s accel %.2f %.2f %.2f m/s^2\n", static_cast<unsigned long long>(e.timestamp_ns),
                    (e.sources & strix::irq::ACC_ANY_MOTION) ? "any-motion " : "",
                    (e.sources & strix::irq::ACC_HIGH_G) ? "high-g " : "", e.data.accel.x, e.data.accel.y,
                    e.data.accel.z);
        std::fflush(stdout);
    });
    if (!started) return 1;  // the driver has said why

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    imu.stopInterruptDrivenReading();
    return 0;
}
