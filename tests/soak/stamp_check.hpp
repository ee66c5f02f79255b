// Checks a delivered reading against the frames a stamped virtual chip
// served: the reading's floats are turned back into register bytes and must
// be exactly the answer the chip gave to some read of the same register and
// length, and on one thread no reading may come from an older frame than the
// one before (two readings within one update period share a frame).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "strix/bno055.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace strix::soak {

// The driver's conversion scales, as single-precision constants.
constexpr float SCALE_ACCEL = 0.01f;
constexpr float SCALE_MAG = 0.0625f;
constexpr float SCALE_ANGLE = static_cast<float>(M_PI / 2880.0);
constexpr float SCALE_QUAT = 1.0f / 16384.0f;

using Bytes = std::vector<uint8_t>;

// The register value behind a delivered float: the one int16 whose product
// with the scale is exactly x, or nullopt when there is none.
inline std::optional<int16_t> registerValue(float x, float scale) {
    const double r = std::nearbyint(static_cast<double>(x) / static_cast<double>(scale));
    if (!(r >= -32768.0 && r <= 32767.0)) return std::nullopt;
    const auto v = static_cast<int16_t>(r);
    if (static_cast<float>(v) * scale != x) return std::nullopt;
    return v;
}

inline bool append(Bytes& out, float x, float scale) {
    const auto v = registerValue(x, scale);
    if (!v) return false;
    const auto u = static_cast<uint16_t>(*v);
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
    return true;
}

inline bool append(Bytes& out, const Vector3& v, float scale) {
    return append(out, v.x, scale) && append(out, v.y, scale) && append(out, v.z, scale);
}

// Register order of the Euler block: heading (z), roll (x), pitch (y).
inline bool appendEuler(Bytes& out, const Vector3& e) {
    return append(out, e.z, SCALE_ANGLE) && append(out, e.x, SCALE_ANGLE) && append(out, e.y, SCALE_ANGLE);
}

inline bool append(Bytes& out, const Quaternion& q) {
    return append(out, q.w, SCALE_QUAT) && append(out, q.x, SCALE_QUAT) && append(out, q.y, SCALE_QUAT) &&
           append(out, q.z, SCALE_QUAT);
}

inline std::optional<Bytes> bytesOf(const Vector3& v, float scale) {
    Bytes out;
    if (!append(out, v, scale)) return std::nullopt;
    return out;
}

inline std::optional<Bytes> eulerBytes(const Vector3& e) {
    Bytes out;
    if (!appendEuler(out, e)) return std::nullopt;
    return out;
}

inline std::optional<Bytes> bytesOf(const Quaternion& q) {
    Bytes out;
    if (!append(out, q)) return std::nullopt;
    return out;
}

inline std::optional<Bytes> bytesOf(const BNO055::RawSensorData& d) {
    Bytes out;
    if (!append(out, d.accel, SCALE_ACCEL) || !append(out, d.mag, SCALE_MAG) || !append(out, d.gyro, SCALE_ANGLE))
        return std::nullopt;
    return out;
}

inline std::optional<Bytes> bytesOf(const BNO055::AllData& d) {
    Bytes out;
    if (!append(out, d.accel, SCALE_ACCEL) || !append(out, d.mag, SCALE_MAG) || !append(out, d.gyro, SCALE_ANGLE) ||
        !appendEuler(out, d.euler) || !append(out, d.quat) || !append(out, d.linear_accel, SCALE_ACCEL) ||
        !append(out, d.gravity, SCALE_ACCEL))
        return std::nullopt;
    out.push_back(static_cast<uint8_t>(d.temp));
    return out;
}

// The bits of a read at `reg` of `len` bytes that a bus corruption (bit 7
// set) may change without the driver being able to tell: bit 7 of the
// magnetometer's and the gyroscope's low bytes, which no invariant of the
// chip ties to anything (8 uT or 8 dps).
inline Bytes unseenCorruption(uint8_t reg, size_t len) {
    Bytes mask(len, 0);
    for (uint8_t low = reg::MAG_DATA_X_LSB; low < reg::EUL_HEADING_LSB; low += 2)
        if (low >= reg && low < reg + len) mask[low - reg] = 0x80;
    return mask;
}

// What one delivered reading turned out to be.
struct Verdict {
    bool ok;
    std::string problem;  // empty when ok
    uint32_t frame = 0;
};

// One thread's sequence of readings: each must be an answer the chip gave
// for that register and length, from no older a frame than the last one.
class FrameSequence {
public:
    explicit FrameSequence(std::shared_ptr<sim::VirtualChip> chip) : chip_(std::move(chip)) {}

    // `ignore`: per byte, bits not compared (see unseenCorruption).
    Verdict check(const char* what, uint8_t reg, size_t len, const std::optional<Bytes>& bytes,
                  const Bytes* ignore = nullptr) {
        if (!bytes) return {false, std::string(what) + ": a value that no register word converts to"};
        if (bytes->size() != len) return {false, std::string(what) + ": wrong length"};
        if (ignore && ignore->size() != len) return {false, std::string(what) + ": wrong mask length"};
        const auto served = chip_->findServedFrame(reg, bytes->data(), len, ignore ? ignore->data() : nullptr);
        if (!served) return {false, std::string(what) + ": bytes " + hex(*bytes) + " were never served for this read"};
        if (served->frame < last_) {
            return {false,
                    std::string(what) + ": frame " + std::to_string(served->frame) +
                        " is older than the previous reading's frame " + std::to_string(last_),
                    served->frame};
        }
        last_ = served->frame;
        return {true, {}, served->frame};
    }

    // TEMP carries only five bits of the frame: the value must be one the
    // chip served for a temperature read; its age cannot be told.
    Verdict checkTemperature(int8_t value) {
        const auto byte = static_cast<uint8_t>(value);
        if (byte < 0x20 || byte > 0x3F || !chip_->findServedFrame(reg::TEMP, &byte, 1))
            return {false, "temperature " + std::to_string(value) + " was never served"};
        return {true, {}};
    }

    static std::string hex(const Bytes& b) {
        static const char* digits = "0123456789ABCDEF";
        std::string s;
        for (uint8_t v : b) {
            s += digits[v >> 4];
            s += digits[v & 15];
        }
        return s;
    }

private:
    std::shared_ptr<sim::VirtualChip> chip_;
    uint32_t last_ = 0;
};

}  // namespace strix::soak
