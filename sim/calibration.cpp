// Calibration: the CALIB_STAT levels, rising with time spent outside Config
// mode, and the offset and radius registers.
#include <algorithm>

#include "chip_state.hpp"

namespace strix::sim {

void ChipState::advanceCalibration(nanoseconds t) {
    // A zero step must be kept out, as the loop below would never end.
    if (rise_step && *rise_step > nanoseconds{0} && !configMode() && t > calib_at) {
        rise_accum += t - calib_at;
        // The remainder carries over: with a 2 s step, 5 s raises each level by two, up to 3, and
        // leaves 1 s.
        while (rise_accum >= *rise_step) {
            rise_accum -= *rise_step;
            for (uint8_t* l : {&calib.sys, &calib.gyro, &calib.accel, &calib.mag})
                *l = static_cast<uint8_t>(std::min(3, *l + 1));
        }
    }
    // Moves on in Config mode too, so that time is never credited later.
    calib_at = t;
}

uint8_t ChipState::calibStat() const {
    // Levels sys 3, gyro 3, accel 1, mag 0 give 0xF4.
    return static_cast<uint8_t>((calib.sys & 3) << 6 | (calib.gyro & 3) << 4 | (calib.accel & 3) << 2 |
                                (calib.mag & 3));
}

std::array<uint8_t, 22> VirtualChip::offsets() const {
    std::lock_guard<std::mutex> lock(s_->m);
    std::array<uint8_t, 22> out{};
    std::copy_n(s_->regs[0].begin() + OFFSETS_FIRST, OFFSETS_LEN, out.begin());
    return out;
}

void VirtualChip::setCalibration(CalibLevels levels) {
    std::lock_guard<std::mutex> lock(s_->m);
    // Settles the time elapsed so far before the new levels replace the old.
    s_->advance(s_->now());
    s_->calib = levels;
    s_->rise_accum = nanoseconds{0};
}

void VirtualChip::setCalibrationRise(std::optional<nanoseconds> step) {
    std::lock_guard<std::mutex> lock(s_->m);
    // Time already elapsed counts at the old step.
    s_->advance(s_->now());
    s_->rise_step = step;
    s_->rise_accum = nanoseconds{0};
}

}  // namespace strix::sim
