// Latency from a rising GPIO edge to the interrupt reader's callback, through
// the test bench's emulated sysfs GPIO tree and its emulated GPIO character
// device, with the chip on an emulated i2c-dev node (the emulation's own cost
// is included; on a board the kernel's edge delivery and the I2C transfers
// replace it). Each edge costs the reader the 18-byte burst, the INT_STA read
// and the RST_INT write before the callback.
//   gpio_latency_bench [edges]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "interpose/strix_interpose.h"
#include "strix/bno055.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNode = "/dev/i2c-strix-bench";
constexpr const char* kGpioChip = "/dev/gpiochip-strix-bench";
constexpr int kLine = 17;

struct Delivery {
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point at;
    bool got = false;
    void mark() {
        std::lock_guard<std::mutex> lock(m);
        at = Clock::now();
        got = true;
        cv.notify_all();
    }
};

void report(const char* name, std::vector<double> us) {
    if (us.empty()) {
        std::printf("%-28s no edge delivered\n", name);
        return;
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%-28s edges %zu  median %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n", name, us.size(), at(0.5),
                at(0.9), at(0.99), us.back());
}

// Raises `edges` edges one at a time and measures each until its callback.
std::vector<double> measure(int edges, Delivery& d, const std::function<void()>& raise) {
    std::vector<double> us;
    for (int i = 0; i < edges; ++i) {
        std::unique_lock<std::mutex> lock(d.m);
        d.got = false;
        const auto raised = Clock::now();
        raise();
        if (!d.cv.wait_for(lock, std::chrono::seconds(2), [&] { return d.got; })) continue;
        us.push_back(std::chrono::duration<double, std::micro>(d.at - raised).count());
    }
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const int edges = argc > 1 ? std::atoi(argv[1]) : 500;
    strix::sim::attachI2c(kNode, 0x28, strix::sim::makeChip().build());
    strix_sim_gpio_enable(1);
    strix_sim_gpiochip_add(kGpioChip, 32);
    std::vector<double> sysfs, cdev, cdev_stamp;
    {
        strix::BNO055 imu(0x28, kNode);
        imu.setLogger([](strix::LogLevel, std::string_view) {});
        Delivery d;
        if (!imu.startInterruptDrivenReading(kLine, [&](const strix::BNO055::RawSensorData&) { d.mark(); })) return 1;
        sysfs = measure(edges, d, [] { strix_sim_gpio_raise(kLine); });
        imu.stopInterruptDrivenReading();

        // The kernel's timestamp of the edge to the callback, too: what a
        // user of InterruptEvent can compute on a board.
        const bool started = imu.startInterruptEventReading(kGpioChip, kLine, [&](const auto& e) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double now_ns = double(now.tv_sec) * 1e9 + double(now.tv_nsec);
            cdev_stamp.push_back((now_ns - double(e.timestamp_ns)) / 1e3);
            d.mark();
        });
        if (!started) return 1;
        cdev = measure(edges, d, [] { strix_sim_gpiochip_raise(kGpioChip, kLine); });
        imu.stopInterruptDrivenReading();
    }
    strix_sim_gpiochip_remove(kGpioChip);
    strix_sim_gpio_enable(0);
    report("sysfs GPIO", sysfs);
    report("GPIO character device", cdev);
    report("  event timestamp to callback", cdev_stamp);
    return sysfs.empty() || cdev.empty() ? 1 : 0;
}
