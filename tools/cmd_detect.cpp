// strix-bno055 detect: bring the chip up and say whether a BNO055 answered.
#include "core.hpp"
#include "format.hpp"

namespace strix::tool {

namespace {

// There is no branch for a missing chip: once openSensor returns, the chip counts as found, and a
// failure has to leave as an exception. The mode is asked from the driver rather than taken from
// o.mode, which is empty when no mode was requested.
int cmdDetect(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    const OpMode mode = s.imu->getMode();
    const CalibrationStatus levels = s.imu->getCalibrationStatus();
    // With --no-reset the chip was not brought up, so the text claims only that it answers.
    out((o.no_reset ? "BNO055 answering on " : "BNO055 found on ") + s.where + "\n");
    out(std::string("mode          ") + modeName(mode) + "\n");
    out("calibration   " + levelsText(levels) + "\n");
    return EXIT_OK;
}

}  // namespace

extern const Command detect_command = {
    "detect",
    "detect",
    "bring the chip up and say whether it was found",
    true,
    0,
    0,
    nullptr,
    {},
    R"(Usage: strix-bno055 [SENSOR OPTIONS] detect

Bring the chip up (reset, base configuration, the requested mode) and report
whether a BNO055 was found, with the reason when it was not. With --no-reset,
checks only that the chip answers, and reports its mode.
)",
    cmdDetect,
};

}  // namespace strix::tool
