// Bring-up and configuration: begin, reset, modes, power modes, axis
// placement and the crystal, with the pauses the chip needs between steps.
#include <algorithm>
#include <cstdio>

#include "bno055_impl.hpp"
#include "plausibility.hpp"

namespace strix {

namespace {

using namespace std::chrono_literals;

// Bring-up's CHIP_ID polls, 10 ms apart, holding the bus. A poll that is
// not acknowledged is one unsuccessful attempt: a chip still booting is no
// failure, and with no chip at all the loop ends after its bound with one
// error line from the caller. Returns how many polls failed before the chip
// answered 0xA0, or -1.
int pollChipId(BNO055::Impl& impl, int attempts, uint8_t& id) {
    std::lock_guard<FairMutex> lock(impl.bus_mutex);
    return impl.waitForChipId(attempts, id, std::nullopt);
}

}  // namespace

namespace {

// Marks a bring-up in progress for its whole length; a successful one leaves
// the chip freshly configured, so nothing is left to restore. One that gave
// up after its reset leaves the chip in its reset state (UNIT_SEL 0x80, the
// default placement, no offsets): the next transfer that reaches it checks
// it and restores the recorded configuration.
class BringUp {
public:
    explicit BringUp(BNO055::Impl& d) : d_(d) { set(true); }
    ~BringUp() { set(false); }
    void resetSent() { reset_sent_ = true; }
    void succeeded() { succeeded_ = true; }

private:
    void set(bool on) {
        std::lock_guard<FairMutex> lock(d_.bus_mutex);
        d_.bringing_up = on;
        if (on) return;
        if (succeeded_) {
            d_.restore_pending = d_.config_lost = false;
        } else if (reset_sent_) {
            d_.restore_pending = true;
        }
    }
    BNO055::Impl& d_;
    bool reset_sent_ = false;
    bool succeeded_ = false;
};

}  // namespace

bool BNO055::begin(OpMode mode) {
    Impl& d = *impl_;
    // The whole bring-up is a Config-mode window for the readers.
    std::lock_guard<FairRecursiveMutex> window(d.window_mutex);
    // Bring-up opens the bus itself, without the lock; a transfer of another
    // thread opens it on demand under the lock, hence the lock for the check.
    {
        std::lock_guard<FairMutex> lock(d.bus_mutex);
        if (!d.open_i2c()) return false;
    }
    BringUp bring_up(d);

    uint8_t id = 0;
    if (pollChipId(d, retries::DETECT_ATTEMPTS, id) < 0) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", id);
        d.log(LogLevel::Error, std::string("BNO055 not detected. Found ID: 0x") + hex);
        return false;
    }

    {
        std::lock_guard<FairMutex> lock(d.bus_mutex);
        d.current_mode = OpMode::Config;
        d.mode_known = true;
        d.suspended = false;
    }
    d.write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config), retries::WRITE8);
    sleepFor(timing::MODE_TO_CONFIG);
    d.writeSystemReset();
    bring_up.resetSent();
    sleepFor(timing::RESET_WAIT);

    const int boot_polls = pollChipId(d, retries::BOOT_ATTEMPTS, id);
    if (boot_polls < 0) {
        d.log(LogLevel::Error, "BNO055 did not respond after software reset");
        return false;
    }
    // A chip that answers early still gets the datasheet's reset-to-Config
    // time, at most the settle pause more; one that took that long already
    // is ready.
    const auto waited = timing::RESET_WAIT + boot_polls * timing::POLL_STEP;
    sleepFor(std::min<std::chrono::milliseconds>(timing::BOOT_SETTLE, timing::RESET_TO_CONFIG - waited));
    d.write8(reg::PWR_MODE, val::PWR_NORMAL, retries::WRITE8);
    sleepFor(timing::RESTORE_STEP);
    d.write8(reg::PAGE_ID, val::PAGE_0, retries::WRITE8);
    {
        std::lock_guard<FairMutex> lock(d.bus_mutex);
        d.unit_sel = val::UNIT_SEL_DEFAULT;
        d.irq_config_valid = false;  // the reset put the interrupt registers back to their defaults
    }
    d.write8(reg::UNIT_SEL, val::UNIT_SEL_DEFAULT, retries::WRITE8);
    sleepFor(timing::RESTORE_STEP);
    d.write8(reg::SYS_TRIGGER, val::SYS_NONE, retries::WRITE8);
    sleepFor(timing::RESTORE_STEP);

    if (mode == OpMode::AMG) {
        d.log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
        // The chip is in Config mode after its reset: the window only
        // selects page 1, which holds no data registers.
        ConfigWindow page1(d, ConfigWindow::Enter::PageOnly);
        page1.selectPage(val::PAGE_1);
        sleepFor(timing::PAGE1_STEP);
        page1.write(reg::ACC_CONFIG, val::ACC_CONFIG_AMG, timing::PAGE1_STEP);
        page1.write(reg::GYR_CONFIG_0, val::GYR_CONFIG_0_AMG, timing::PAGE1_STEP);
        page1.write(reg::GYR_CONFIG_1, val::GYR_CONFIG_1_AMG, timing::PAGE1_STEP);
        if (!page1.close()) {
            d.log(LogLevel::Error, "AMG sensor settings not written to the chip");
            return false;
        }
        sleepFor(timing::RESTORE_STEP);
    }

    setMode(mode);
    sleepFor(timing::AFTER_MODE_SET);
    bring_up.succeeded();
    {
        std::lock_guard<FairMutex> lock(d.bus_mutex);
        d.configured = true;
    }

    d.loadCalibrationAtBringUp(*this);
    return true;
}

bool BNO055::reset() {
    impl_->log(LogLevel::Info, "Performing hardware reset...");
    return begin(impl_->recordedMode());
}

void BNO055::setMode(OpMode mode) {
    {
        std::lock_guard<FairMutex> lock(impl_->bus_mutex);
        impl_->current_mode = mode;
        impl_->mode_known = true;
    }
    impl_->write8(reg::OPR_MODE, static_cast<uint8_t>(mode), retries::WRITE8);
    sleepFor(modeSwitchPause(mode));
}

OpMode BNO055::getMode() {
    uint8_t value = 0;
    if (!plausibility::readChecked8(*impl_, reg::OPR_MODE, value, plausibility::oprMode, false))
        throw IMUError("Failed to get OPR_MODE");
    return static_cast<OpMode>(value);
}

void BNO055::enterSuspendMode() {
    Impl& d = *impl_;
    ConfigWindow window(d, ConfigWindow::Enter::Config, timing::CONFIG_EXTRA);
    // The chip stays in Config mode asleep, and wakes into it.
    d.current_mode = OpMode::Config;
    d.suspended = true;
    window.write(reg::PWR_MODE, val::PWR_SUSPEND, timing::RESTORE_STEP);
    if (!window.close(true)) d.log(LogLevel::Error, "Suspend mode not entered");
}

void BNO055::enterNormalMode() {
    Impl& d = *impl_;
    ConfigWindow window(d);
    d.suspended = false;
    window.write(reg::PWR_MODE, val::PWR_NORMAL, timing::RESTORE_STEP);
    if (!window.close()) d.log(LogLevel::Error, "Normal power mode not entered");
    sleepFor(timing::AFTER_MODE_SET);
}

template <typename Record>
bool BNO055::Impl::configSetting(Record&& record, uint8_t r, uint8_t value) {
    ConfigWindow window(*this);
    // Recorded first: a recovery during the window restores the new value.
    record();
    window.write(r, value);
    return window.close();
}

namespace {

// AXIS_MAP_CONFIG: two bits per output naming X (0), Y (1) or Z (2), each
// once, bits 7:6 clear; the chip ignores any other value.
bool validAxisMap(uint8_t v) {
    const int x = v & 3, y = (v >> 2) & 3, z = (v >> 4) & 3;
    return (v & 0xC0) == 0 && x != 3 && y != 3 && z != 3 && x != y && y != z && x != z;
}

std::string hexByte(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

}  // namespace

void BNO055::setAxisRemap(AxisMapConfig config) {
    const auto value = static_cast<uint8_t>(config);
    if (!validAxisMap(value)) {
        impl_->log(LogLevel::Error, "Axis remap refused: " + hexByte(value) + " names an axis twice");
        return;
    }
    if (!impl_->configSetting([&] { impl_->axis_config = value; }, reg::AXIS_MAP_CONFIG, value))
        impl_->log(LogLevel::Error, "Axis remap not written to the chip");
}

void BNO055::setAxisSign(AxisMapSign sign) {
    const auto value = static_cast<uint8_t>(sign);
    if (value > 0x07) {
        impl_->log(LogLevel::Error, "Axis sign refused: " + hexByte(value) + " has bits beyond X, Y and Z");
        return;
    }
    if (!impl_->configSetting([&] { impl_->axis_sign = value; }, reg::AXIS_MAP_SIGN, value))
        impl_->log(LogLevel::Error, "Axis sign not written to the chip");
}

void BNO055::setExtCrystalUse(bool use_xtal) {
    Impl& d = *impl_;
    ConfigWindow window(d);
    d.use_ext_crystal = use_xtal;
    // SYS_TRIGGER is on page 0 only.
    window.selectPage(val::PAGE_0);
    window.write(reg::SYS_TRIGGER, use_xtal ? val::SYS_CLK_EXT : val::SYS_NONE);
    if (!window.close()) d.log(LogLevel::Error, "Crystal selection not written to the chip");
}

}  // namespace strix
