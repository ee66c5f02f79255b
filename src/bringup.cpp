// Bring-up and configuration: begin, reset, modes, power modes, axis
// placement and the crystal, with the pauses the chip needs between steps.
#include <algorithm>
#include <cstdio>

#include "bno055_impl.hpp"
#include "plausibility.hpp"

namespace strix {

namespace {

using namespace std::chrono_literals;

// Polls CHIP_ID, 10 ms apart. A poll that is not acknowledged is one
// unsuccessful attempt: a chip still booting is no failure, and with no chip
// at all the loop ends after its bound with one error line from the caller.
// Returns how many polls failed before the chip answered 0xA0, or -1.
int pollChipId(BNO055::Impl& impl, int attempts, uint8_t& id) {
    for (int i = 0; i < attempts; ++i) {
        std::unique_lock<std::mutex> lock(impl.bus_mutex);
        if (impl.pollChipId(id)) {
            impl.endPolls(i > 0);
            return i;
        }
        lock.unlock();
        sleepFor(timing::POLL_STEP);
    }
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    impl.endPolls(true);
    return -1;
}

}  // namespace

namespace {

// Marks a bring-up in progress for its whole length; a successful one leaves
// the chip freshly configured, so nothing is left to restore.
class BringUp {
public:
    explicit BringUp(BNO055::Impl& d) : d_(d) { set(true); }
    ~BringUp() { set(false); }
    void succeeded() { succeeded_ = true; }

private:
    void set(bool on) {
        std::lock_guard<std::mutex> lock(d_.bus_mutex);
        d_.bringing_up = on;
        if (!on && succeeded_) d_.restore_pending = false;
    }
    BNO055::Impl& d_;
    bool succeeded_ = false;
};

}  // namespace

bool BNO055::begin(OpMode mode) {
    Impl& d = *impl_;
    // The whole bring-up is a Config-mode window for the readers.
    std::lock_guard<std::recursive_mutex> window(d.window_mutex);
    // Bring-up opens the bus itself, without the lock; a transfer of another
    // thread opens it on demand under the lock, hence the lock for the check.
    {
        std::lock_guard<std::mutex> lock(d.bus_mutex);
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

    d.setRecordedMode(OpMode::Config);
    d.write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config), retries::WRITE8);
    sleepFor(timing::MODE_TO_CONFIG);
    d.writeSystemReset();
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
        std::lock_guard<std::mutex> lock(d.bus_mutex);
        d.unit_sel = val::UNIT_SEL_DEFAULT;
        d.irq_config_valid = false;  // the reset put the interrupt registers back to their defaults
    }
    d.write8(reg::UNIT_SEL, val::UNIT_SEL_DEFAULT, retries::WRITE8);
    sleepFor(timing::RESTORE_STEP);
    d.write8(reg::SYS_TRIGGER, val::SYS_NONE, retries::WRITE8);
    sleepFor(timing::RESTORE_STEP);

    if (mode == OpMode::AMG) {
        d.log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
        {
            // Page 1 holds no data registers: no other transfer (a reader's
            // burst) may run while the chip is switched there.
            std::lock_guard<std::mutex> lock(d.bus_mutex);
            d.write8_locked(reg::PAGE_ID, val::PAGE_1, retries::WRITE8);
            sleepFor(timing::PAGE1_STEP);
            d.write8_locked(reg::ACC_CONFIG, val::ACC_CONFIG_AMG, retries::WRITE8);
            sleepFor(timing::PAGE1_STEP);
            d.write8_locked(reg::GYR_CONFIG_0, val::GYR_CONFIG_0_AMG, retries::WRITE8);
            sleepFor(timing::PAGE1_STEP);
            d.write8_locked(reg::GYR_CONFIG_1, val::GYR_CONFIG_1_AMG, retries::WRITE8);
            sleepFor(timing::PAGE1_STEP);
            d.write8_locked(reg::PAGE_ID, val::PAGE_0, retries::WRITE8);
        }
        sleepFor(timing::RESTORE_STEP);
    }

    setMode(mode);
    sleepFor(timing::AFTER_MODE_SET);
    bring_up.succeeded();
    {
        std::lock_guard<std::mutex> lock(d.bus_mutex);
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
    impl_->setRecordedMode(mode);
    impl_->write8(reg::OPR_MODE, static_cast<uint8_t>(mode), retries::WRITE8);
    sleepFor(modeSwitchPause(mode));
}

OpMode BNO055::getMode() {
    uint8_t value = 0;
    if (!plausibility::readChecked8(*impl_, reg::OPR_MODE, value, plausibility::oprMode))
        throw IMUError("Failed to get OPR_MODE");
    return static_cast<OpMode>(value);
}

void BNO055::enterSuspendMode() {
    std::lock_guard<std::recursive_mutex> window(impl_->window_mutex);
    impl_->setRecordedMode(OpMode::Config);
    impl_->write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config), retries::WRITE8);
    sleepFor(timing::MODE_TO_CONFIG);
    sleepFor(timing::CONFIG_EXTRA);
    impl_->write8(reg::PWR_MODE, val::PWR_SUSPEND, retries::WRITE8);
    sleepFor(timing::RESTORE_STEP);
}

void BNO055::enterNormalMode() {
    std::lock_guard<std::recursive_mutex> window(impl_->window_mutex);
    impl_->write8(reg::PWR_MODE, val::PWR_NORMAL, retries::WRITE8);
    sleepFor(timing::RESTORE_STEP);
    const OpMode mode = impl_->recordedMode();
    impl_->write8(reg::OPR_MODE, static_cast<uint8_t>(mode), retries::WRITE8);
    sleepFor(modeSwitchPause(mode));
    sleepFor(timing::AFTER_MODE_SET);
}

template <typename Record, typename Writes>
void BNO055::Impl::inConfigMode(BNO055& self, Record&& record, Writes&& writes) {
    std::lock_guard<std::recursive_mutex> window(window_mutex);
    OpMode previous;
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        previous = current_mode;
        current_mode = OpMode::Config;
        record();
    }
    write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config), retries::WRITE8);
    sleepFor(timing::MODE_TO_CONFIG);
    writes();
    self.setMode(previous);
}

void BNO055::setAxisRemap(AxisMapConfig config) {
    const auto value = static_cast<uint8_t>(config);
    impl_->inConfigMode(
        *this, [&] { impl_->axis_config = value; },
        [&] { impl_->write8(reg::AXIS_MAP_CONFIG, value, retries::WRITE8); });
}

void BNO055::setAxisSign(AxisMapSign sign) {
    const auto value = static_cast<uint8_t>(sign);
    impl_->inConfigMode(
        *this, [&] { impl_->axis_sign = value; }, [&] { impl_->write8(reg::AXIS_MAP_SIGN, value, retries::WRITE8); });
}

void BNO055::setExtCrystalUse(bool use_xtal) {
    impl_->inConfigMode(
        *this, [&] { impl_->use_ext_crystal = use_xtal; },
        [&] {
            impl_->write8(reg::PAGE_ID, val::PAGE_0, retries::WRITE8);
            impl_->write8(reg::SYS_TRIGGER, use_xtal ? val::SYS_CLK_EXT : val::SYS_NONE, retries::WRITE8);
        });
}

}  // namespace strix
