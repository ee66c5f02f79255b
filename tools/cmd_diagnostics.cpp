// strix-bno055 diagnostics: burst reads as fast as the bus allows, and the driver's counters.
#include <cstdio>
#include <optional>

#include "core.hpp"
#include "format.hpp"

namespace strix::tool {

namespace {

constexpr long DIAGNOSTIC_BURSTS = 100;
// Must match the labels padded by hand below, for example "mode" plus 16 spaces, or the system
// info lines fall out of column.
constexpr size_t DIAGNOSTICS_LABEL_WIDTH = 20;

// Times each burst on its own and counts the successes. Failed reads do not stop the run or change
// the exit status; they show up in the report.
int cmdDiagnostics(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    const OpMode mode = s.imu->getMode();
    const CalibrationStatus levels = s.imu->getCalibrationStatus();
    // A count of 0 means no limit for stream; here it selects the default, so the division by
    // `bursts` below never sees 0.
    const long bursts = o.count > 0 ? o.count : DIAGNOSTIC_BURSTS;
    long ok = 0;
    std::chrono::duration<double> spent{0};
    {
        HeldLog held(log);
        for (long i = 0; i < bursts; ++i) {
            const auto t0 = Clock::now();
            if (s.imu->getAllDataNoexcept()) ++ok;
            // Failed bursts add their time too, and the average divides by all of them: 100 bursts
            // in 0.2 s give 2 ms each, even if 10 failed.
            spent += Clock::now() - t0;
        }
    }
    std::optional<SystemInfo> info;
    {
        HeldLog held(log);
        info = s.imu->getSystemInfoNoexcept();
    }
    // Taken after the bursts and the system info read, so that failures counted during them are in
    // the report.
    const Diagnostics d = s.imu->getDiagnostics();
    char line[160];
    std::string text = "BNO055 on " + s.where + "\n";
    text += std::string("mode                ") + modeName(mode) + "\n";
    text += "calibration         " + levelsText(levels) + "\n";
    text += info ? systemInfoReport(*info, DIAGNOSTICS_LABEL_WIDTH) : "system info         could not be read\n";
    std::snprintf(line, sizeof line, "burst reads         %ld of %ld succeeded, %s each on average\n", ok, bursts,
                  durationText(spent / static_cast<double>(bursts)).c_str());
    text += line;
    // Four lines of a 20-character label, at most 10 digits and a newline make 124 characters,
    // which fits in `line`.
    std::snprintf(line, sizeof line,
                  "write failures      %u\nread failures       %u\nreconnect attempts  %u\ncorrupt reads       %u\n",
                  d.write_failures, d.read_failures, d.reconnect_attempts, d.corrupt_reads);
    text += line;
    out(text);
    return EXIT_OK;
}

}  // namespace

extern const Command diagnostics_command = {
    "diagnostics",
    "diagnostics",
    "exercise the bus and show the driver's failure counters",
    true,
    0,
    0,
    nullptr,
    {"--count"},
    R"(Usage: strix-bno055 [SENSOR OPTIONS] diagnostics [OPTIONS]

Bring the chip up, read back its mode and calibration levels, its identity
and health (as detect shows them), run a series of 45-byte burst reads as
fast as the bus allows, and show how many succeeded, their average time, and
the driver's counters of failed writes, failed reads, reconnection attempts
and readings refused as corrupted (read again).

Options:
  --count N              number of burst reads (default 100)
)",
    cmdDiagnostics,
};

}  // namespace strix::tool
