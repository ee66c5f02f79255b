// Calibration: the CALIB_STAT levels, rising with time spent outside Config
// mode, and the offset and radius registers.
#include <algorithm>
#include <iterator>

#include "chip_state.hpp"

namespace strix::sim {

namespace {

// Groups of the offset block (from 0x55): accelerometer, magnetometer and
// gyroscope offsets x, y, z, then the accelerometer and magnetometer radii.
// The chip takes a group when its last (MSB) byte is written.
constexpr size_t kGroupEnd[] = {6, 12, 18, 20, 22};

void putWord(uint8_t* p, int16_t v) {
    p[0] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

}  // namespace

void ChipState::advanceCalibration(nanoseconds t) {
    if (rise_step && *rise_step > nanoseconds{0} && !configMode() && t > calib_at) {
        rise_accum += t - calib_at;
        bool rose = false;
        while (rise_accum >= *rise_step) {
            rise_accum -= *rise_step;
            for (uint8_t* l : {&calib.sys, &calib.gyro, &calib.accel, &calib.mag})
                *l = static_cast<uint8_t>(std::min(3, *l + 1));
            rose = true;
        }
        if (rose) learnOffsets();
    }
    calib_at = t;
}

CalibLevels ChipState::levels() const {
    if (replaying() && replaySample().calib) return *replaySample().calib;
    return calib;
}

uint8_t ChipState::calibStat() const {
    const CalibLevels l = levels();
    return static_cast<uint8_t>((l.sys & 3) << 6 | (l.gyro & 3) << 4 | (l.accel & 3) << 2 | (l.mag & 3));
}

// Offsets approach the chip's own estimate as each sensor's level rises,
// the radii appear with the first level; a sensor at level 0 keeps what the
// registers hold (zero after a reset). Groups the host wrote since the last
// reset stay as written: the model takes a restored calibration as the
// chip's estimate, so that a saved profile reads back as loaded.
void ChipState::learnOffsets() {
    uint8_t* r = regs[0].data() + OFFSETS_FIRST;
    const uint8_t by_sensor[3] = {calib.accel, calib.mag, calib.gyro};
    for (int sensor = 0; sensor < 3; ++sensor) {
        const int level = std::min<int>(by_sensor[sensor], 3);
        if (level == 0 || (host_groups & (1u << sensor))) continue;
        for (int axis = 0; axis < 3; ++axis) {
            const int k = sensor * 3 + axis;
            putWord(r + 2 * k, static_cast<int16_t>(calib_target[k] * level / 3));
        }
    }
    if (calib.accel > 0 && !(host_groups & (1u << 3))) putWord(r + 18, calib_target[9]);
    if (calib.mag > 0 && !(host_groups & (1u << 4))) putWord(r + 20, calib_target[10]);
}

void ChipState::writeOffset(uint8_t reg, uint8_t v) {
    const size_t i = reg - OFFSETS_FIRST;
    offsets_pending[i] = v;
    offsets_pending_mask |= 1u << i;
    for (size_t g = 0, begin = 0; g < std::size(kGroupEnd); begin = kGroupEnd[g++]) {
        if (i + 1 != kGroupEnd[g]) continue;
        for (size_t j = begin; j < kGroupEnd[g]; ++j)
            if (offsets_pending_mask & (1u << j)) regs[0][OFFSETS_FIRST + j] = offsets_pending[j];
        for (size_t j = begin; j < kGroupEnd[g]; ++j) offsets_pending_mask &= ~(1u << j);
        host_groups |= 1u << g;
    }
}

std::array<uint8_t, 22> VirtualChip::offsets() const {
    std::lock_guard<std::mutex> lock(s_->m);
    std::array<uint8_t, 22> out{};
    std::copy_n(s_->regs[0].begin() + OFFSETS_FIRST, OFFSETS_LEN, out.begin());
    return out;
}

void VirtualChip::setCalibration(CalibLevels levels) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->advance(s_->now());
    s_->calib = levels;
    s_->rise_accum = nanoseconds{0};
    s_->learnOffsets();
}

void VirtualChip::setCalibrationRise(std::optional<nanoseconds> step) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->advance(s_->now());
    s_->rise_step = step;
    s_->rise_accum = nanoseconds{0};
}

}  // namespace strix::sim
