// strix-bno055 load-calibration: offsets from a file to the chip.
#include "core.hpp"

namespace strix::tool {

namespace {

// The file is checked before the sensor is opened, so a file that is refused leaves the chip
// untouched.
int cmdLoadCalibration(const Options& o, ToolLog& log) {
    const std::string& path = o.args.at(0);
    checkCalibrationFile(path);
    Sensor s = openSensor(o, log);
    {
        HeldLog held(log);
        // A true result is not enough: an error logged since the hold began also counts as
        // failure, so success is reported only when both agree. The hold is still in scope to give
        // the reason.
        if (!s.imu->loadCalibrationFile(path) || log.errorSinceHold())
            throw Failure("could not load calibration from " + path + held.because());
    }
    out("Loaded calibration offsets from " + path + "\n");
    return EXIT_OK;
}

}  // namespace

extern const Command load_calibration_command = {
    "load-calibration",
    "load-calibration FILE",
    "write the offsets saved in FILE to the chip",
    true,
    1,
    1,
    "FILE",
    {},
    R"(Usage: strix-bno055 [SENSOR OPTIONS] load-calibration FILE

Write the offsets saved in FILE (exactly 22 bytes, as written by calibrate or
save-calibration) to the chip. The chip keeps them until it is reset: run
later commands with --no-reset, or give --calibration FILE to any command.
)",
    cmdLoadCalibration,
};

}  // namespace strix::tool
