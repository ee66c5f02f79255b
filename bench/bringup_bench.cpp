// Bring-up time on I2C in real time: begin(NDOF) against the virtual chip
// behind the emulated i2c-dev node, with the datasheet's 650 ms from reset to
// Config mode, and begin with nothing answering at the address. Also reports
// what a user would see: log lines, the failure counters, chip resets.
//   bringup_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interpose/strix_interpose.h"
#include "strix/bno055.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const char* const kNode = "/dev/i2c-strix-bench";

struct Run {
    bool ok = false;
    double ms = 0;
    int warnings = 0;  // warning and error lines
    strix::Diagnostics diag;
    uint32_t resets = 0;
    std::string last_line;
};

Run bringUp(bool chip_present) {
    auto chip = strix::sim::makeChip().bootTime(std::chrono::milliseconds(650)).build();
    if (!chip_present) chip->unplug();
    strix::sim::attachI2c(kNode, 0x28, chip);
    Run r;
    {
        strix::BNO055 imu(0x28, kNode);
        imu.setLogger([&](strix::LogLevel level, std::string_view text) {
            if (level != strix::LogLevel::Info) ++r.warnings;
            r.last_line = std::string(text);
        });
        const auto start = Clock::now();
        r.ok = imu.begin(strix::OpMode::NDOF);
        r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        r.diag = imu.getDiagnostics();
    }
    r.resets = chip->resetCount();
    strix::sim::detachI2c(kNode);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> ms;
    bool quiet = true;
    for (int i = 0; i < runs; ++i) {
        const Run r = bringUp(true);
        if (!r.ok) {
            std::printf("begin(NDOF) failed: %s\n", r.last_line.c_str());
            return 1;
        }
        ms.push_back(r.ms);
        const uint32_t counted = r.diag.read_failures + r.diag.write_failures + r.diag.reconnect_attempts;
        if (r.warnings != 0 || counted != 0 || r.resets != 1) {
            quiet = false;
            std::printf("run %d: %d warning/error lines, counters %u/%u/%u, %u chip resets\n", i, r.warnings,
                        r.diag.write_failures, r.diag.read_failures, r.diag.reconnect_attempts, r.resets);
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("begin(NDOF) on I2C, 650 ms boot: %d runs, median %.1f ms, min %.1f ms, max %.1f ms; %s\n", runs,
                ms[ms.size() / 2], ms.front(), ms.back(),
                quiet ? "no warning or error line, counters 0, one chip reset each" : "NOT quiet (see above)");
    const Run none = bringUp(false);
    std::printf("begin with no chip at the address: %s after %.1f ms, %d warning/error line(s): \"%s\"\n",
                none.ok ? "true (!)" : "false", none.ms, none.warnings, none.last_line.c_str());
    return quiet && !none.ok ? 0 : 1;
}
