// The interrupt engine of the virtual chip: the page-1 interrupt registers
// with their reset values, detection of the five motion sources from the
// motion model sampled at 100 Hz, INT_STA latched and cleared on read, and
// the INT pin latched until RST_INT.
#include <algorithm>
#include <cmath>

#include "chip_state.hpp"

namespace strix::sim {

namespace {

// Turns the chip's motion into interrupt events as its clock advances. Each advance calls onStep,
// which puts the elapsed time on a 10 ms grid and hands the samples to sample(). That compares
// them with the page-1 thresholds and moves one Run per detector forward; a run that gets long
// enough goes through fire() to the status byte and the pin. The VirtualChip methods at the end
// share this state under the chip mutex, and those that change the motion advance the clock first,
// so past time is judged by the old motion.
constexpr uint8_t INT_STA = 0x37;
constexpr uint8_t ACC_AM_THRES = 0x11;
constexpr uint8_t ACC_INT_SETTINGS = 0x12;
constexpr uint8_t ACC_HG_DURATION = 0x13;
constexpr uint8_t ACC_HG_THRES = 0x14;
constexpr uint8_t ACC_NM_THRES = 0x15;
constexpr uint8_t ACC_NM_SET = 0x16;
constexpr uint8_t GYR_INT_SETTING = 0x17;
constexpr uint8_t GYR_HR_X_SET = 0x18;
constexpr uint8_t GYR_AM_THRES = 0x1E;
// Reset values of INT_MSK .. GYR_AM_SET (datasheet 4.4).
constexpr uint8_t kResetValues[] = {0x00, 0x00, 0x14, 0x03, 0x0F, 0xC0, 0x0A, 0x0B, 0x00,
                                    0x01, 0x19, 0x01, 0x19, 0x01, 0x19, 0x04, 0x0A};

constexpr uint8_t BIT_GYR_AM = 0x04, BIT_GYR_HR = 0x08, BIT_ACC_HG = 0x20, BIT_ACC_AM = 0x40, BIT_ACC_NM = 0x80;

// Sample k is taken at k times 10 ms on the chip clock, so the grid does not depend on how often
// the chip is advanced.
constexpr nanoseconds kSample = std::chrono::milliseconds(10);  // 100 Hz, as in the fusion modes
constexpr double kSampleMs = 10.0;
// After this many samples of a constant model nothing changes but the
// running times: a long gap is counted in one go.
constexpr int64_t kSamplesOneByOne = 8;
constexpr double kMgPerMs2 = 1000.0 / 9.80665;

// Low byte first, the inverse of put16. The cast restores the sign: FF FF reads as -1.
int16_t get16(const uint8_t* p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

// One detector's progress: consecutive samples or time with its condition
// true, and whether it fired for the present run (one event per motion).
struct Run {
    int64_t samples = 0;
    bool fired = false;
    void reset() { *this = Run{}; }
};

class InterruptEngine final : public ChipHooks {
public:
    uint8_t status = 0;
    bool pin = false;
    // Called on level changes only. From tick() it runs with the chip mutex held, so a listener
    // must not call back into a method that locks it, such as intPin().
    std::function<void(bool)> listener;
    // Linear acceleration (sensor frame, m/s^2): a constant and a shake.
    double lia_const[3] = {0, 0, 0};
    // The shake is a sine added to the x axis alone.
    double shake_amp = 0, shake_hz = 0;
    nanoseconds shake_from{0}, shake_until{0};

    void onReset(ChipState& s) override {
        // The table is copied as one block, so its order must follow the register addresses from
        // INT_MSK up. The scripted motion and the listener survive a reset.
        std::copy(std::begin(kResetValues), std::end(kResetValues), s.regs[1].begin() + INT_MSK);
        status = 0;
        setPin(false);
        clearRuns();
    }

    bool onWrite(ChipState&, uint8_t page, uint8_t reg, uint8_t value) override {
        if (page == 0 && reg == SYS_TRIGGER && (value & SYS_TRIGGER_RST_INT)) setPin(false);
        return false;  // the register file keeps CLK_SEL and handles RST_SYS
    }

    void onImage(const ChipState&, uint8_t page, Page& image) override {
        // The live value is in status, not in the register file, so it is laid over the page image
        // here.
        if (page == 0) image[INT_STA] = status;
    }

    void afterRead(ChipState&, uint8_t page, uint8_t reg, size_t n) override {
        // Clears when the range read covers INT_STA: three bytes from 0x35 reach it, two do not.
        if (page == 0 && reg <= INT_STA && reg + n > INT_STA) status = 0;
    }

    void onStep(ChipState& s, nanoseconds from, nanoseconds to) override {
        // Must come before fillData, so that the linear part in the registers is the same one
        // subtracted below.
        updateLia(s, to);
        if (s.configMode() || s.booting(to)) {
            // The next sample then has no predecessor and its slopes count as zero, not as a jump
            // across the pause.
            have_prev = false;
            return;
        }
        // The samples taken in (from, to], all seeing the model at `to`
        // except the shake, which is evaluated at each.
        const int64_t first = from.count() / kSample.count() + 1;
        // From 25 to 47 ms gives samples 3 and 4, at 30 and 40 ms. A step starting at exactly 30
        // ms begins with sample 4, so no sample is taken twice.
        const int64_t last = to.count() / kSample.count();
        if (last < first) return;
        uint8_t d[DATA_LEN];
        s.fillData(d);
        double grav_lsb[3], gyr[3];
        for (int i = 0; i < 3; ++i) {
            // Leaves gravity alone, still in LSBs, so that each sample can add the linear
            // acceleration of its own moment.
            grav_lsb[i] = get16(d + 2 * i) - s.lia[i] * kAccLsb;
            gyr[i] = get16(d + 0x0C + 2 * i) / kGyrLsb;
        }
        const bool shaking = shake_until > from;
        for (int64_t k = first; k <= last; ++k) {
            const nanoseconds t = kSample * k;
            double acc_mg[3];
            for (int i = 0; i < 3; ++i) acc_mg[i] = (grav_lsb[i] / kAccLsb + liaAt(t, i)) * kMgPerMs2;
            int64_t weight = 1;
            // With samples 1 to 100 due, 1 to 8 are taken singly and the ninth stands for the
            // remaining 92. A shake that overlaps the step prevents this, since its samples
            // differ.
            if (!shaking && k - first >= kSamplesOneByOne) weight = last - k + 1;
            sample(s, t, acc_mg, gyr, weight);
            if (weight > 1) break;
        }
    }

    void setPin(bool level) {
        if (pin == level) return;
        pin = level;
        if (listener) listener(level);
    }

    void updateLia(ChipState& s, nanoseconds t) {
        for (int i = 0; i < 3; ++i) s.lia[i] = liaAt(t, i);
    }

private:
    double prev_acc[3] = {0, 0, 0};
    double prev_gyr[3] = {0, 0, 0};
    bool have_prev = false;
    Run am, nm, hg, gam, ghr;

    void clearRuns() {
        have_prev = false;
        am.reset();
        nm.reset();
        hg.reset();
        gam.reset();
        ghr.reset();
    }

    // The window is half open and the sine starts at zero: amplitude 2 at 5 Hz adds the full 2
    // m/s^2 after 50 ms.
    double liaAt(nanoseconds t, int axis) const {
        double v = lia_const[axis];
        if (axis == 0 && t >= shake_from && t < shake_until) {
            const double secs = std::chrono::duration<double>(t - shake_from).count();
            v += shake_amp * std::sin(2 * kPi * shake_hz * secs);
        }
        return v;
    }

    void fire(const ChipState& s, uint8_t bit) {
        const uint8_t enabled = s.regs[1][INT_EN];
        // An event whose enable bit is clear is dropped, and its run is already marked as fired,
        // so enabling it later in the same motion does not raise it. INT_MSK gates only the pin;
        // the status bit is set either way.
        if (!(enabled & bit)) return;
        status |= bit;
        if (s.regs[1][INT_MSK] & bit) setPin(true);
    }

    // Advances a detector by `weight` samples with its condition `on`;
    // fires once when the run reaches `needed` samples.
    void step(const ChipState& s, Run& r, bool on, int64_t weight, int64_t needed, uint8_t bit) {
        if (!on) {
            r.reset();
            return;
        }
        r.samples += weight;
        // Not an equality test, because a weighted sample can jump past the needed count.
        if (!r.fired && r.samples >= needed) {
            r.fired = true;
            fire(s, bit);
        }
    }

    void sample(const ChipState& s, nanoseconds, const double acc[3], const double gyr[3], int64_t weight) {
        const Page& p1 = s.regs[1];
        // Ranges: fixed by the fusion software, else the page-1 settings.
        const bool fusion = (s.oprMode() & 0x0F) >= OPR_MODE_FIRST_FUSION;
        const int acc_range = fusion ? 1 : (p1[ACC_CONFIG] & 0x03);
        // Range codes 5 to 7 are treated as 4. Each step up halves the gyroscope thresholds, while
        // each accelerometer step doubles its own.
        const int gyr_range = fusion ? 0 : std::min(p1[GYR_CONFIG_0] & 0x07, 4);
        const double acc_factor = double(1 << acc_range);
        const double gyr_factor = 1.0 / double(1 << gyr_range);
        // In mg: a register value of 20 in a fusion mode gives 20 * 3.91 * 2 = 156.4 mg.
        const double am_thres = p1[ACC_AM_THRES] * 3.91 * acc_factor;
        const double nm_thres = p1[ACC_NM_THRES] * 3.91 * acc_factor;
        const double hg_thres = p1[ACC_HG_THRES] * 7.81 * acc_factor;
        const double hg_ms = (p1[ACC_HG_DURATION] + 1) * 2.0;
        const double gam_thres = (p1[GYR_AM_THRES] & 0x7F) * 1.0 * gyr_factor;
        const uint8_t acc_set = p1[ACC_INT_SETTINGS];
        const uint8_t gyr_set = p1[GYR_INT_SETTING];
        const int am_samples = (acc_set & 0x03) + 1;
        const uint8_t am_axes = (acc_set >> 2) & 0x07, hg_axes = (acc_set >> 5) & 0x07;
        const uint8_t gam_axes = gyr_set & 0x07, ghr_axes = (gyr_set >> 3) & 0x07;

        bool am_on = false, nm_still = true, slow_on = false, hg_on = false, gam_on = false, ghr_on = false;
        double ghr_ms = 0;
        for (int i = 0; i < 3; ++i) {
            const double slope = have_prev ? std::fabs(acc[i] - prev_acc[i]) : 0.0;
            const double gslope = have_prev ? std::fabs(gyr[i] - prev_gyr[i]) : 0.0;
            // The any-motion axis bits also choose the axes for slow and no motion. No motion
            // needs all chosen axes to be still, the other two need just one moving.
            if (am_axes & (1 << i)) {
                am_on = am_on || slope > am_thres;
                nm_still = nm_still && slope <= nm_thres;
                slow_on = slow_on || slope > nm_thres;
            }
            if ((hg_axes & (1 << i)) && std::fabs(acc[i]) > hg_thres) hg_on = true;
            if ((gam_axes & (1 << i)) && gslope > gam_thres) gam_on = true;
            // Threshold and duration alternate per axis, hence the stride of two.
            const uint8_t hr_set = p1[GYR_HR_X_SET + 2 * i];
            const double hr_thres = (hr_set & 0x1F) * 62.5 * gyr_factor;
            if ((ghr_axes & (1 << i)) && std::fabs(gyr[i]) > hr_thres) {
                ghr_on = true;
                // With several axes over their thresholds, the longest duration applies. A value
                // of 25 gives 26 * 2.5 = 65 ms, which is 7 samples.
                ghr_ms = std::max(ghr_ms, (p1[GYR_HR_X_SET + 2 * i + 1] + 1) * 2.5);
            }
        }
        // Only after the slopes are computed, as they need the previous values.
        for (int i = 0; i < 3; ++i) {
            prev_acc[i] = acc[i];
            prev_gyr[i] = gyr[i];
        }
        have_prev = true;

        // Rounds up to whole samples, at least one: 32 ms needs 4.
        auto samplesFor = [](double ms) { return std::max<int64_t>(1, std::llround(std::ceil(ms / kSampleMs))); };
        // Slope detectors always advance by one: a weighted sample stands for a constant stretch,
        // where slopes are zero. Detectors of level or stillness take the full weight.
        step(s, am, am_on, 1, am_samples, BIT_ACC_AM);
        const uint8_t nm_set = p1[ACC_NM_SET];
        const int nm_dur = (nm_set >> 1) & 0x3F;
        if (nm_set & 0x01) {
            // No-motion: 1..16 s, then 4 s steps from 20 s, 8 s steps from 88 s.
            const double secs = nm_dur < 16   ? nm_dur + 1
                                : nm_dur < 32 ? 20 + (nm_dur - 16) * 4
                                              : 88 + (nm_dur - 32) * 8;
            // Code 20 means 20 + 4 * 4 = 36 s, or 3600 samples in a row.
            step(s, nm, nm_still, weight, samplesFor(secs * 1000.0), BIT_ACC_NM);
        } else {
            step(s, nm, slow_on, 1, nm_dur + 1, BIT_ACC_NM);
        }
        step(s, hg, hg_on, weight, samplesFor(hg_ms), BIT_ACC_HG);
        step(s, gam, gam_on, 1, 1, BIT_GYR_AM);
        step(s, ghr, ghr_on, weight, samplesFor(ghr_ms), BIT_GYR_HR);
    }
};

// Creates the engine on first use. The hooks list owns it and interrupt_engine only borrows the
// pointer, which stays valid when the list grows because the object is on the heap.
InterruptEngine& engine(ChipState& s) {
    if (s.interrupt_engine == nullptr) {
        s.hooks.push_back(std::make_unique<InterruptEngine>());
        s.interrupt_engine = s.hooks.back().get();
    }
    return static_cast<InterruptEngine&>(*s.interrupt_engine);
}

}  // namespace

void installInterruptEngine(ChipState& s) {
    engine(s);
}

void VirtualChip::setLinearAcceleration(float x, float y, float z) {
    std::lock_guard<std::mutex> lock(s_->m);
    State& s = *s_;
    s.advance(s.now());
    InterruptEngine& e = engine(s);
    e.lia_const[0] = x;
    e.lia_const[1] = y;
    e.lia_const[2] = z;
    e.updateLia(s, s.now());
    s.touchData();
}

void VirtualChip::shake(float amplitude_ms2, float frequency_hz, std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> lock(s_->m);
    State& s = *s_;
    // Read once, so the shake starts exactly where the advance ended. A new shake replaces one
    // still running.
    const nanoseconds t = s.now();
    s.advance(t);
    InterruptEngine& e = engine(s);
    e.shake_amp = amplitude_ms2;
    e.shake_hz = frequency_hz;
    e.shake_from = t;
    e.shake_until = t + duration;
}

// Lets detectors run, and the listener be called, without any register traffic.
void VirtualChip::tick() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->advance(s_->now());
}

// Gives the level as of the last advance; it does not move the clock, so call tick() first for the
// present state. intStatus() works the same way and, unlike a register read, clears nothing.
bool VirtualChip::intPin() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return engine(*s_).pin;
}

uint8_t VirtualChip::intStatus() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return engine(*s_).status;
}

// The current level is not reported to a new listener, only later changes. An empty function turns
// notification off.
void VirtualChip::setIntListener(std::function<void(bool level)> listener) {
    std::lock_guard<std::mutex> lock(s_->m);
    engine(*s_).listener = std::move(listener);
}

}  // namespace strix::sim
