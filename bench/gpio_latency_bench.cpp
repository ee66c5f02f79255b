// Latency from a rising GPIO edge to the interrupt reader's callback, through
// the emulated sysfs GPIO tree and i2c-dev node of the test bench (the
// emulation's own cost is included; on a board the kernel's edge delivery
// and the I2C burst replace it).
//   gpio_latency_bench [edges]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "interpose/strix_interpose.h"
#include "strix/bno055.hpp"
#include "strix/sim/virtual_chip.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const int edges = argc > 1 ? std::atoi(argv[1]) : 500;
    const char* node = "/dev/i2c-strix-bench";
    strix::sim::attachI2c(node, 0x28, strix::sim::makeChip().build());
    strix_sim_gpio_enable(1);
    std::vector<double> latencies;
    {
        strix::BNO055 imu(0x28, node);
        imu.setLogger([](strix::LogLevel, std::string_view) {});
        std::mutex m;
        std::condition_variable cv;
        Clock::time_point delivered;
        bool got = false;
        imu.startInterruptDrivenReading(17, [&](const strix::BNO055::RawSensorData&) {
            std::lock_guard<std::mutex> lock(m);
            delivered = Clock::now();
            got = true;
            cv.notify_all();
        });
        while (strix_sim_gpio_watchers(17) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < edges; ++i) {
            std::unique_lock<std::mutex> lock(m);
            got = false;
            const auto raised = Clock::now();
            strix_sim_gpio_raise(17);
            if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return got; })) continue;
            latencies.push_back(std::chrono::duration<double, std::micro>(delivered - raised).count());
        }
        imu.stopInterruptDrivenReading();
    }
    strix_sim_gpio_enable(0);
    if (latencies.empty()) return 1;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    std::printf("edges %zu  median %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n", latencies.size(), at(0.5),
                at(0.9), at(0.99), latencies.back());
    return 0;
}
