// Pacing accuracy of the AllData polling reader over a transport with no
// delay: achieved rate and the spread of intervals between callbacks.
//   pacing_bench [seconds per rate]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/memory_transport.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::printf("%8s %10s %10s %10s %10s %10s\n", "rate_hz", "achieved", "mean_us", "stdev_us", "p99_us",
                "max_us");
    for (double rate : {100.0, 1000.0}) {
        strix::BNO055 imu(std::make_unique<strix::testing::MemoryTransport>());
        imu.setLogger([](strix::LogLevel, std::string_view) {});
        std::vector<Clock::time_point> stamps;
        stamps.reserve(static_cast<size_t>(rate * seconds * 1.2) + 16);
        imu.startAsyncReading(rate, [&](const strix::BNO055::AllData&) { stamps.push_back(Clock::now()); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        imu.stopAsyncReading();
        std::vector<double> gaps;
        for (size_t i = 1; i < stamps.size(); ++i)
            gaps.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
        if (gaps.empty()) continue;
        double mean = 0;
        for (double g : gaps) mean += g;
        mean /= static_cast<double>(gaps.size());
        double var = 0;
        for (double g : gaps) var += (g - mean) * (g - mean);
        const double stdev = std::sqrt(var / static_cast<double>(gaps.size()));
        std::vector<double> sorted = gaps;
        std::sort(sorted.begin(), sorted.end());
        const double p99 = sorted[static_cast<size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
        const double span = std::chrono::duration<double>(stamps.back() - stamps.front()).count();
        std::printf("%8.0f %10.1f %10.1f %10.1f %10.1f %10.1f\n", rate,
                    static_cast<double>(gaps.size()) / span, mean, stdev, p99, sorted.back());
    }
    return 0;
}
