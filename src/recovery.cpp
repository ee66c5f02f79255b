// Connection recovery: reopen the bus, wait for the chip, reset it and write
// back the configuration the object remembers. Runs under the caller's lock.
#include "bno055_impl.hpp"

namespace strix {

namespace {

// Polls CHIP_ID with single unlocked attempts until the chip answers 0xA0.
bool waitForChipId(BNO055::Impl& impl, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        uint8_t id = 0;
        if (impl.read8Attempt(reg::CHIP_ID, id) && id == val::CHIP_ID_BNO055) return true;
        sleepFor(timing::POLL_STEP);
    }
    return false;
}

// Once the chip has been reset, a restoring write that meets a passing
// glitch is tried again: giving up would leave the chip unconfigured.
constexpr int RESTORE_TRIES = 3;

template <typename Write>
bool withRetries(Write write) {
    for (int i = 0; i < RESTORE_TRIES; ++i) {
        if (write()) return true;
        sleepFor(timing::RETRY_PAUSE);
    }
    return false;
}

}  // namespace

bool BNO055::Impl::reconnect() {
    ++reconnect_attempts;
    log(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
    // Cleared only when the configuration is back: a run that fails at any
    // step leaves the chip's state unknown.
    restore_pending = true;
    auto notRestored = [this] {
        log(LogLevel::Error, "Reconnection failed: BNO055 configuration not restored");
        return false;
    };
    if (isOpen()) closeBus();
    sleepFor(timing::RECONNECT_CLOSED);
    if (!open_i2c()) return false;

    if (!waitForChipId(*this, retries::DETECT_ATTEMPTS)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot");
        return false;
    }
    if (!withRetries([&] { return writeSystemReset_raw(); })) return notRestored();
    sleepFor(timing::RESET_WAIT);
    if (!waitForChipId(*this, retries::BOOT_ATTEMPTS)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 did not boot after reset");
        return false;
    }
    sleepFor(timing::BOOT_SETTLE);

    struct Step {
        uint8_t reg;
        uint8_t value;
        std::chrono::milliseconds pause;
    };
    const Step before_offsets[] = {
        {reg::PWR_MODE, val::PWR_NORMAL, timing::RESTORE_STEP},
        {reg::PAGE_ID, val::PAGE_0, std::chrono::milliseconds(0)},
        {reg::SYS_TRIGGER, use_ext_crystal ? val::SYS_CLK_EXT : val::SYS_NONE, timing::RESTORE_STEP},
        {reg::UNIT_SEL, unit_sel, timing::RESTORE_STEP},
        {reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config), timing::RESTORE_CONFIG},
        {reg::AXIS_MAP_CONFIG, axis_config, timing::RESTORE_STEP},
        {reg::AXIS_MAP_SIGN, axis_sign, timing::RESTORE_STEP},
    };
    for (const Step& step : before_offsets) {
        if (!withRetries([&] { return write8_raw(step.reg, step.value); })) return notRestored();
        sleepFor(step.pause);
    }
    if (!restoreInterrupts_raw()) return notRestored();
    if (offsets_valid) {
        if (!withRetries([&] { return writeLen_raw(reg::ACC_OFFSET_X_LSB, saved_offsets.data(), val::OFFSETS_LEN); }))
            return notRestored();
        sleepFor(timing::RESTORE_STEP);
    }
    if (!withRetries([&] { return write8_raw(reg::OPR_MODE, static_cast<uint8_t>(current_mode)); }))
        return notRestored();
    sleepFor(timing::RESTORE_MODE);
    restore_pending = false;

    log(LogLevel::Info, "BNO055 reconnected successfully and state restored");
    return true;
}

}  // namespace strix
