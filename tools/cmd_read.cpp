// strix-bno055 read: every output of the chip once, with units.
#include <optional>

#include "core.hpp"
#include "format.hpp"

namespace strix::tool {

namespace {

// Takes the outputs in one burst and the calibration levels in a separate call after it, so the
// levels are slightly newer than the data. Nothing is printed until both are in.
int cmdRead(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    // Declared outside the block so that the data outlives the hold on the log.
    std::optional<BNO055::AllData> data;
    {
        HeldLog held(log);
        data = s.imu->getAllDataNoexcept();
        // An empty result carries no reason of its own; the held log supplies it, so the throw has
        // to stay inside this block.
        if (!data) throw Failure("reading the outputs of the BNO055 on " + s.where + " failed" + held.because());
    }
    const CalibrationStatus levels = s.imu->getCalibrationStatus();
    out(readReport(*data, levels));
    return EXIT_OK;
}

}  // namespace

extern const Command read_command = {
    "read",
    "read",
    "read every output once, with units",
    true,
    0,
    0,
    nullptr,
    {},
    R"(Usage: strix-bno055 [SENSOR OPTIONS] read

Bring the chip up and read every output once, in one 45-byte burst:
acceleration, linear acceleration and gravity (m/s²), magnetic field (µT),
angular rate (rad/s), Euler angles (radians and degrees), quaternion,
temperature (°C), and the four calibration levels. The Euler angles are the
chip's own registers (its heading, roll and pitch), not the aerospace
convention that toEulerDegrees computes from the quaternion.
)",
    cmdRead,
};

}  // namespace strix::tool
