// The driver's one Config window: Config mode and page selection for every
// step that needs them, each write read back, and the state recovery uses
// to continue an open window instead of resetting a chip that kept its
// configuration.
#include "bno055_impl.hpp"

namespace strix {

namespace {

// A write that reads back different (the chip was not in Config mode) is
// tried once more after Config mode and the page are asserted again.
constexpr int WRITE_TRIES = 2;

}  // namespace

ConfigWindow::ConfigWindow(BNO055::Impl& d, Enter enter, std::chrono::milliseconds settle)
    : d_(d), window_lock_(d.window_mutex), bus_lock_(d.bus_mutex) {
    resets_at_open_ = d_.chip_resets;
    d_.window_state = BNO055::Impl::WindowState{true, false, 0, d_.axis_config, d_.axis_sign};
    if (!d_.mode_known) {
        // An object that never ran begin nor setMode: the mode to return to
        // is the one the chip runs in.
        uint8_t mode = 0;
        if (d_.read8_locked(reg::OPR_MODE, mode, retries::READ8)) {
            d_.current_mode = static_cast<OpMode>(mode & 0x0F);
            d_.mode_known = true;
        } else {
            ok_ = false;
        }
    }
    if (enter == Enter::Config) enterConfig(settle);
}

ConfigWindow::~ConfigWindow() {
    close();
}

bool ConfigWindow::enterConfig(std::chrono::milliseconds settle) {
    if (!ok_) return false;
    // Recorded before the write: a recovery during it finds the chip meant
    // to be in Config mode, which is no sign of a reset.
    d_.window_state.config = true;
    entered_ = true;
    const auto config = static_cast<uint8_t>(OpMode::Config);
    if (!write(reg::OPR_MODE, config, timing::MODE_TO_CONFIG)) return false;
    sleepFor(settle);
    return true;
}

bool ConfigWindow::selectPage(uint8_t page) {
    if (!ok_) return false;
    d_.window_state.page = page;
    if (page != 0) d_.page_maybe_1 = true;
    ok_ = d_.write8_locked(reg::PAGE_ID, page, retries::WRITE8);
    if (ok_ && page == 0) d_.page_maybe_1 = false;
    return ok_;
}

bool ConfigWindow::reassert() {
    if (d_.window_state.config) {
        if (!d_.write8_locked(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config), retries::WRITE8)) return false;
        sleepFor(timing::MODE_TO_CONFIG);
    }
    if (d_.window_state.page != 0 && !d_.write8_locked(reg::PAGE_ID, d_.window_state.page, retries::WRITE8))
        return false;
    return true;
}

bool ConfigWindow::write(uint8_t r, uint8_t value, std::chrono::milliseconds pause) {
    if (!ok_) return false;
    for (int i = 0; i < WRITE_TRIES; ++i) {
        if (i > 0 && !reassert()) break;
        if (!d_.write8_locked(r, value, retries::WRITE8)) break;
        sleepFor(pause);
        uint8_t back = 0;
        if (!d_.read8_locked(r, back, retries::READ8)) break;
        if (back == value) return true;
    }
    ok_ = false;
    return false;
}

bool ConfigWindow::writeBlock(uint8_t r, const uint8_t* data, uint8_t count, std::chrono::milliseconds pause) {
    if (!ok_) return false;
    std::array<uint8_t, 255> back{};
    for (int i = 0; i < WRITE_TRIES; ++i) {
        if (i > 0 && !reassert()) break;
        if (!d_.writeLen_locked(r, data, count, retries::WRITE_LEN)) break;
        sleepFor(pause);
        if (!d_.readLen(r, back.data(), count, retries::READ_LEN, BNO055::Impl::Locking::Held)) break;
        if (std::equal(data, data + count, back.begin())) return true;
    }
    ok_ = false;
    return false;
}

bool ConfigWindow::read(uint8_t r, uint8_t& value) {
    if (!ok_) return false;
    ok_ = d_.read8_locked(r, value, retries::READ8);
    return ok_;
}

bool ConfigWindow::readBlock(uint8_t r, uint8_t* data, uint8_t count) {
    if (!ok_) return false;
    ok_ = d_.readLen(r, data, count, retries::READ_LEN, BNO055::Impl::Locking::Held);
    return ok_;
}

bool ConfigWindow::chipWasReset() const {
    return d_.chip_resets != resets_at_open_;
}

bool ConfigWindow::close(bool stay_in_config) {
    if (closed_) return ok_;
    closed_ = true;
    bool ok = ok_;
    if (d_.window_state.page != 0 || d_.page_maybe_1) {
        d_.window_state.page = 0;
        if (d_.write8_locked(reg::PAGE_ID, val::PAGE_0, retries::WRITE8))
            d_.page_maybe_1 = false;
        else
            ok = false;
    }
    if (entered_ && !stay_in_config) {
        d_.window_state.config = false;
        const OpMode mode = d_.current_mode;
        ok = d_.write8_locked(reg::OPR_MODE, static_cast<uint8_t>(mode), retries::WRITE8) && ok;
        sleepFor(modeSwitchPause(mode));
    }
    d_.window_state = BNO055::Impl::WindowState{};
    // The chip may be left in Config mode or on page 1: the next transfer
    // that succeeds checks it and puts it back.
    if (!ok && d_.configured) d_.restore_pending = true;
    ok_ = ok;
    bus_lock_.unlock();
    window_lock_.unlock();
    return ok;
}

}  // namespace strix
