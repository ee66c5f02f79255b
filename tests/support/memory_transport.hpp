// A Transport that copies register bytes from memory with no delay: the
// baseline for measuring the driver's own cost per transfer.
#pragma once

#include <array>
#include <cstring>

#include "strix/bno055.hpp"

namespace strix::testing {

class MemoryTransport : public Transport {
public:
    std::array<uint8_t, 256> regs{};

    MemoryTransport() {
        regs[reg::CHIP_ID] = val::CHIP_ID_BNO055;
        // Nonzero data within the sensors' ranges (high bytes below 0x10),
        // which the driver's checks accept outside the fusion modes.
        for (int i = 0; i < 45; ++i)
            regs[reg::ACC_DATA_X_LSB + i] = static_cast<uint8_t>(i % 2 ? (i * 7 + 1) & 0x0F : i * 7 + 1);
    }
    bool open() override { return true; }
    void close() override {}
    bool write8(uint8_t r, uint8_t value) override {
        regs[r] = value;
        return true;
    }
    bool writeLen(uint8_t r, const uint8_t* data, uint8_t len) override {
        std::memcpy(&regs[r], data, len);
        return true;
    }
    bool read8(uint8_t r, uint8_t& value) override {
        value = regs[r];
        return true;
    }
    bool readLen(uint8_t r, uint8_t* data, uint8_t len) override {
        std::memcpy(data, &regs[r], len);
        return true;
    }
};

}  // namespace strix::testing
