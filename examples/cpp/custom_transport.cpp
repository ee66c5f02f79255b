// A custom Transport: the driver talks to the chip through six byte-level
// operations, so any bus can carry it (a USB bridge, a remote board, a test
// double). This one serves an in-memory register map that answers like a
// resting BNO055 and prints every register write the driver makes.
//
//   bno055_custom_transport
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include <strix/bno055.hpp>

namespace {

class MemoryTransport final : public strix::Transport {
public:
    MemoryTransport() {
        regs_[strix::reg::CHIP_ID] = strix::val::CHIP_ID_BNO055;
        put16(strix::reg::ACC_DATA_X_LSB + 4, 981);  // z: 9.81 m/s^2 at 100 LSB per m/s^2
        put16(strix::reg::GRV_DATA_X_LSB + 4, 981);
        put16(strix::reg::EUL_HEADING_LSB, 90 * 16);  // heading 90 degrees at 16 LSB per degree
        put16(strix::reg::QUA_DATA_W_LSB, 1 << 14);   // identity quaternion, 2^14 LSB per unit
        regs_[strix::reg::TEMP] = 21;
        regs_[strix::reg::CALIB_STAT] = 0xFF;  // all four levels at 3
    }

    bool open() override {
        std::puts("transport: open");
        return true;
    }
    void close() override { std::puts("transport: close"); }

    bool write8(uint8_t reg, uint8_t value) override { return writeLen(reg, &value, 1); }

    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len) override {
        if (reg + len > regs_.size()) return false;
        std::printf("transport: write 0x%02X <-", reg);
        for (uint8_t i = 0; i < len; ++i) std::printf(" %02X", data[i]);
        std::printf("\n");
        if (reg == strix::reg::PAGE_ID) {
            page_ = data[0];
        } else if (page_ == 0 && reg > strix::reg::TEMP) {
            // Configuration registers only: the data registers stay as the
            // "sensor" left them; page 1 writes are accepted and dropped.
            std::memcpy(&regs_[reg], data, len);
        }
        return true;
    }

    bool read8(uint8_t reg, uint8_t& value) override { return readLen(reg, &value, 1); }

    bool readLen(uint8_t reg, uint8_t* data, uint8_t len) override {
        if (reg + len > regs_.size()) return false;
        std::memcpy(data, &regs_[reg], len);
        return true;
    }

private:
    void put16(uint8_t reg, int16_t v) {
        regs_[reg] = static_cast<uint8_t>(v & 0xFF);
        regs_[reg + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }

    std::array<uint8_t, 0x80> regs_{};
    uint8_t page_ = 0;
};

}  // namespace

int main() {
    // The driver owns the transport and calls it under its bus lock, with its
    // own retries and recovery around every call.
    strix::BNO055 imu(std::make_unique<MemoryTransport>());
    if (!imu.begin(strix::OpMode::NDOF)) return 1;

    const strix::Vector3 a = imu.getAccelerometer();
    const strix::Vector3 e = imu.getEulerAngles();
    const strix::CalibrationStatus c = imu.getCalibrationStatus();
    std::printf("acceleration %.2f %.2f %.2f m/s^2\n", a.x, a.y, a.z);
    std::printf("heading %.1f degrees (chip's Euler register)\n", e.z * 180.0f / 3.14159265f);
    std::printf("temperature %d C\n", imu.getTemperature());
    std::printf("fully calibrated: %s\n", c.isFullyCalibrated() ? "yes" : "no");
    const strix::Diagnostics d = imu.getDiagnostics();
    std::printf("failed reads %u, failed writes %u\n", d.read_failures, d.write_failures);
    return 0;
}
