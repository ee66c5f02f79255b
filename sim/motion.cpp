// Motion and fusion model behind the data registers: an orientation turned
// by the body rates over the chip's clock, and the sensor and fusion
// outputs derived from it.
#include <algorithm>
#include <cmath>

#include "chip_state.hpp"

namespace strix::sim {

namespace {

// Scales at UNIT_SEL bits 0..4 clear.
constexpr double kAccLsb = 100.0;    // per m/s^2
constexpr double kMagLsb = 16.0;     // per uT
constexpr double kGyrLsb = 16.0;     // per dps
constexpr double kEulLsb = 16.0;     // per degree
constexpr double kQuaLsb = 16384.0;  // per unit
constexpr double kGravity = 9.81;    // m/s^2
// Earth field in the world frame (x north, z up): about 40 uT, dipping down.
constexpr double kEarthField[3] = {20.0, 0.0, -35.0};

Quat mul(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat normalized(const Quat& q) {
    double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

struct Euler {
    double heading, roll, pitch;  // degrees
};

Euler toEuler(const Quat& q) {
    double roll = std::atan2(2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y));
    double s = std::clamp(2 * (q.w * q.y - q.x * q.z), -1.0, 1.0);
    double pitch = std::asin(s);
    double yaw = std::atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
    double heading = yaw / kDeg;
    if (heading < 0) heading += 360.0;
    return {heading, roll / kDeg, pitch / kDeg};
}

// World vector seen in the sensor frame: conj(q) * v * q.
void toSensor(const Quat& q, const double in[3], double out[3]) {
    Quat v{0, in[0], in[1], in[2]};
    Quat c{q.w, -q.x, -q.y, -q.z};
    Quat r = mul(mul(c, v), q);
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
}

int16_t toLsb(double v) {
    double r = std::lround(v);
    return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

void put16(uint8_t* p, int16_t v) {
    auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

// Yaw (heading) about z, then pitch about y, then roll about x: the
// convention of toEulerDegrees, so that the Euler registers and the
// quaternion registers describe the same orientation.
Quat fromEuler(double heading_deg, double roll_deg, double pitch_deg) {
    double cy = std::cos(heading_deg * kDeg / 2), sy = std::sin(heading_deg * kDeg / 2);
    double cp = std::cos(pitch_deg * kDeg / 2), sp = std::sin(pitch_deg * kDeg / 2);
    double cr = std::cos(roll_deg * kDeg / 2), sr = std::sin(roll_deg * kDeg / 2);
    return normalized({cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                       cr * cp * sy - sr * sp * cy});
}

void ChipState::advance(nanoseconds t) {
    const nanoseconds from = motion_at;
    double dt = std::chrono::duration<double>(t - motion_at).count();
    if (dt > 0) {
        double wx = rate[0] * kDeg, wy = rate[1] * kDeg, wz = rate[2] * kDeg;
        double w = std::sqrt(wx * wx + wy * wy + wz * wz);
        if (w > 0) {
            double half = w * dt / 2, s = std::sin(half) / w;
            q = normalized(mul(q, Quat{std::cos(half), wx * s, wy * s, wz * s}));
        }
    }
    motion_at = t;
    advanceCalibration(t);
    if (t > from)
        for (auto& h : hooks) h->onStep(*this, from, t);
}

void ChipState::fillData(uint8_t* d) const {
    if (data_override) {
        std::copy(data_override->begin(), data_override->end(), d);
        return;
    }
    if (stamped) {
        const auto block = stampBlock(frame);
        std::copy(block.begin(), block.end(), d);
        return;
    }
    std::fill(d, d + DATA_LEN, 0);
    if (configMode()) return;  // fusion stops and the outputs read zero
    double grav[3], mag[3];
    const double up[3] = {0, 0, kGravity};
    toSensor(q, up, grav);
    toSensor(q, kEarthField, mag);
    for (int i = 0; i < 3; ++i) {
        put16(d + 0x00 + 2 * i, toLsb((grav[i] + lia[i]) * kAccLsb));
        put16(d + 0x06 + 2 * i, toLsb(mag[i] * kMagLsb));
        put16(d + 0x0C + 2 * i, toLsb(rate[i] * kGyrLsb));
        put16(d + 0x20 + 2 * i, toLsb(lia[i] * kAccLsb));
        put16(d + 0x26 + 2 * i, toLsb(grav[i] * kAccLsb));
    }
    Euler e = toEuler(q);
    int16_t heading = toLsb(e.heading * kEulLsb);
    if (heading >= 360 * 16) heading -= 360 * 16;
    put16(d + 0x12, heading);
    put16(d + 0x14, toLsb(e.roll * kEulLsb));
    put16(d + 0x16, toLsb(e.pitch * kEulLsb));
    put16(d + 0x18, toLsb(q.w * kQuaLsb));
    put16(d + 0x1A, toLsb(q.x * kQuaLsb));
    put16(d + 0x1C, toLsb(q.y * kQuaLsb));
    put16(d + 0x1E, toLsb(q.z * kQuaLsb));
    d[DATA_LEN - 1] = static_cast<uint8_t>(temp);
}

void VirtualChip::setEulerDegrees(float heading, float roll, float pitch) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->advance(s_->now());
    s_->q = fromEuler(heading, roll, pitch);
}

void VirtualChip::setAngularRateDps(float x, float y, float z) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->advance(s_->now());
    s_->rate[0] = x;
    s_->rate[1] = y;
    s_->rate[2] = z;
}

void VirtualChip::setTemperature(int8_t celsius) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->temp = celsius;
}

void VirtualChip::setDataOverride(const std::array<uint8_t, 45>& bytes) {
    static_assert(DATA_LEN == 45, "data block is 0x08..0x34");
    std::lock_guard<std::mutex> lock(s_->m);
    s_->data_override = bytes;
}

void VirtualChip::clearDataOverride() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->data_override.reset();
}

}  // namespace strix::sim
