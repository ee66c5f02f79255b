// Connection recovery: reopen the bus, wait for the chip, reset it and write
// back the configuration the object remembers. Runs under the caller's lock.
#include "bno055_impl.hpp"

namespace strix {

namespace {

// Recovery holds the bus for its whole run: over UART each unanswered poll
// waits a whole timeout, so the polls also end once this much time has gone
// (on I2C the 100 polls take about 1 s and end first).
constexpr std::chrono::milliseconds POLL_BUDGET{1500};

// Polls CHIP_ID with single unlocked attempts until the chip answers 0xA0.
bool waitForChipId(BNO055::Impl& impl, int attempts) {
    const auto give_up = std::chrono::steady_clock::now() + POLL_BUDGET;
    for (int i = 0; i < attempts && (i == 0 || std::chrono::steady_clock::now() < give_up); ++i) {
        uint8_t id = 0;
        if (impl.pollChipId(id)) {
            impl.endPolls(i > 0);
            return true;
        }
        sleepFor(timing::POLL_STEP);
    }
    impl.endPolls(true);
    return false;
}

// Once the chip has been reset, a restoring write that meets a passing
// glitch is tried again: giving up would leave the chip unconfigured.
constexpr int RESTORE_TRIES = 3;
constexpr int CHECK_TRIES = 10;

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
    // Reading paths count their pause from the end of this run, so that the
    // bus is free between two of their runs.
    struct MarkEnd {
        Impl& d;
        ~MarkEnd() { d.last_recovery = std::chrono::steady_clock::now(); }
    } mark_end{*this};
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
    // A reset discards the chip's live calibration, which takes minutes of
    // motion to rebuild: only a chip that lost its configuration gets one,
    // and only a configuration begin set up is written back.
    if (!configured) {
        log(LogLevel::Info, "BNO055 reconnected; no configuration recorded to restore");
        return true;
    }
    // The chip has just answered: a check that goes unanswered meets a
    // passing glitch, which must not cost a reset either.
    ConfigState state = ConfigState::NoAnswer;
    for (int i = 0; i < CHECK_TRIES && state == ConfigState::NoAnswer; ++i) {
        if (i > 0) sleepFor(timing::POLL_STEP);
        state = checkConfiguration();
    }
    if (state == ConfigState::InPlace) {
        restore_pending = false;
        log(LogLevel::Info, "BNO055 reconnected; configuration still in place");
        return true;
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
