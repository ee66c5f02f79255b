// Register-level model of the BNO055: reset values, pages, Config-only
// writes, reset and boot time, a small motion model behind the data
// registers, calibration levels, fault injection and a transaction log.
#include "strix/sim/virtual_chip.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <random>

namespace strix::sim {

namespace {

using std::chrono::nanoseconds;

constexpr size_t kRegs = 256;
using Page = std::array<uint8_t, kRegs>;

// Page 0
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t ACC_ID = 0x01;
constexpr uint8_t MAG_ID = 0x02;
constexpr uint8_t GYR_ID = 0x03;
constexpr uint8_t SW_REV_ID_LSB = 0x04;
constexpr uint8_t SW_REV_ID_MSB = 0x05;
constexpr uint8_t BL_REV_ID = 0x06;
constexpr uint8_t PAGE_ID = 0x07;
constexpr uint8_t DATA_FIRST = 0x08;  // ACC_DATA_X_LSB
constexpr uint8_t DATA_LAST = 0x34;   // TEMP
constexpr size_t DATA_LEN = DATA_LAST - DATA_FIRST + 1;
constexpr uint8_t CALIB_STAT = 0x35;
constexpr uint8_t ST_RESULT = 0x36;
constexpr uint8_t SYS_STATUS = 0x39;
constexpr uint8_t SYS_ERR = 0x3A;
constexpr uint8_t UNIT_SEL = 0x3B;
constexpr uint8_t OPR_MODE = 0x3D;
constexpr uint8_t PWR_MODE = 0x3E;
constexpr uint8_t SYS_TRIGGER = 0x3F;
constexpr uint8_t TEMP_SOURCE = 0x40;
constexpr uint8_t AXIS_MAP_CONFIG = 0x41;
constexpr uint8_t AXIS_MAP_SIGN = 0x42;
constexpr uint8_t OFFSETS_FIRST = 0x55;  // ACC_OFFSET_X_LSB .. MAG_RADIUS_MSB
constexpr size_t OFFSETS_LEN = 22;
// Page 1
constexpr uint8_t ACC_CONFIG = 0x08;
constexpr uint8_t MAG_CONFIG = 0x09;
constexpr uint8_t GYR_CONFIG_0 = 0x0A;
constexpr uint8_t GYR_CONFIG_1 = 0x0B;
constexpr uint8_t INT_MSK = 0x0F;
constexpr uint8_t INT_EN = 0x10;
constexpr uint8_t UNIQUE_ID_FIRST = 0x50;
constexpr uint8_t UNIQUE_ID_LAST = 0x5F;

constexpr uint8_t SYS_TRIGGER_RST_SYS = 0x20;
constexpr uint8_t SYS_TRIGGER_CLK_SEL = 0x80;  // the only bit that stays set; the others trigger

// SYS_STATUS codes: idle, fusion running, running without fusion.
constexpr uint8_t SYS_STATUS_IDLE = 0x00;
constexpr uint8_t SYS_STATUS_FUSION = 0x05;
constexpr uint8_t SYS_STATUS_NO_FUSION = 0x06;
constexpr uint8_t OPR_MODE_FIRST_FUSION = 0x08;  // IMUPlus

// Scales at UNIT_SEL bits 0..4 clear.
constexpr double kAccLsb = 100.0;    // per m/s^2
constexpr double kMagLsb = 16.0;     // per uT
constexpr double kGyrLsb = 16.0;     // per dps
constexpr double kEulLsb = 16.0;     // per degree
constexpr double kQuaLsb = 16384.0;  // per unit
constexpr double kGravity = 9.81;    // m/s^2
// Earth field in the world frame (x north, z up): about 40 uT, dipping down.
constexpr double kEarthField[3] = {20.0, 0.0, -35.0};

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

struct Quat {
    double w = 1, x = 0, y = 0, z = 0;
};

Quat mul(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat normalized(const Quat& q) {
    double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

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

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

bool validAxisMap(uint8_t v) {
    uint8_t x = v & 3, y = (v >> 2) & 3, z = (v >> 4) & 3;
    return x != 3 && y != 3 && z != 3 && x != y && y != z && x != z;
}

}  // namespace

uint16_t stampWord(uint32_t frame, unsigned word) {
    uint32_t bits;
    switch (word) {
        case 0:
            bits = frame & 0x7FF;
            break;
        case 1:
            bits = (frame >> 11) & 0x7FF;
            break;
        case 2:
            bits = frame >> 22;
            break;
        default:
            bits = static_cast<uint32_t>(splitmix64(uint64_t{frame} << 5 | word)) & 0x7FF;
            break;
    }
    return static_cast<uint16_t>((word & 0x1F) << 11 | bits);
}

uint8_t stampTemp(uint32_t frame) {
    return static_cast<uint8_t>(0x40 | (frame & 0x1F));
}

std::array<uint8_t, 45> stampBlock(uint32_t frame) {
    std::array<uint8_t, 45> d{};
    for (unsigned k = 0; k < 22; ++k) {
        const uint16_t w = stampWord(frame, k);
        d[2 * k] = static_cast<uint8_t>(w & 0xFF);
        d[2 * k + 1] = static_cast<uint8_t>(w >> 8);
    }
    d[44] = stampTemp(frame);
    return d;
}

nanoseconds steadyNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------

ChipBuilder& ChipBuilder::bootTime(nanoseconds t) {
    boot_time_ = t;
    return *this;
}
ChipBuilder& ChipBuilder::powerOnBooted(bool booted) {
    booted_ = booted;
    return *this;
}
ChipBuilder& ChipBuilder::chipId(uint8_t id) {
    chip_id_ = id;
    return *this;
}
ChipBuilder& ChipBuilder::clock(Clock c) {
    clock_ = std::move(c);
    return *this;
}
ChipBuilder& ChipBuilder::seed(uint64_t s) {
    seed_ = s;
    return *this;
}
ChipBuilder& ChipBuilder::uartSilentReset(bool silent) {
    uart_silent_reset_ = silent;
    return *this;
}
ChipBuilder& ChipBuilder::calibration(CalibLevels levels) {
    calib_ = levels;
    return *this;
}
ChipBuilder& ChipBuilder::calibrationRise(nanoseconds step) {
    calib_rise_ = step;
    return *this;
}
ChipBuilder& ChipBuilder::eulerDegrees(float heading, float roll, float pitch) {
    heading_ = heading;
    roll_ = roll;
    pitch_ = pitch;
    return *this;
}
ChipBuilder& ChipBuilder::angularRateDps(float x, float y, float z) {
    rate_x_ = x;
    rate_y_ = y;
    rate_z_ = z;
    return *this;
}
ChipBuilder& ChipBuilder::temperature(int8_t celsius) {
    temp_ = celsius;
    return *this;
}
ChipBuilder& ChipBuilder::stampedFrames(bool on) {
    stamped_ = on;
    return *this;
}
std::shared_ptr<VirtualChip> ChipBuilder::build() const {
    return std::make_shared<VirtualChip>(*this);
}

ChipBuilder makeChip() {
    return ChipBuilder{};
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct UartFaultEntry {
    UartFault fault;
    uint8_t status;
    nanoseconds delay;
};

struct VirtualChip::State {
    mutable std::mutex m;
    Clock clock;
    nanoseconds boot_time;
    bool uart_silent_reset;
    uint8_t chip_id;
    CalibLevels calib_at_reset;
    std::array<uint8_t, 16> unique_id{};

    std::array<Page, 2> regs{};
    uint8_t page = 0;
    nanoseconds boot_until{0};
    bool unplugged = false;
    bool silent_armed = false;  // go silent at the next reset
    bool silent = false;        // silent until replug
    uint32_t resets = 0;
    uint64_t transfers = 0;
    uint64_t refused = 0;
    uint64_t silenced = 0;
    bool keep_log = true;

    int fail_next = 0;
    double fail_p = 0;
    std::mt19937_64 rng;

    // Motion model: body-to-world orientation and body rates (dps).
    Quat q;
    double rate[3] = {0, 0, 0};
    nanoseconds motion_at{0};
    int8_t temp = 25;

    CalibLevels calib;
    std::optional<nanoseconds> rise_step;
    nanoseconds rise_accum{0};
    nanoseconds calib_at{0};

    std::optional<std::array<uint8_t, DATA_LEN>> data_override;
    bool stamped = false;
    uint32_t frame = 0;
    // Served reads per (register << 8 | length), oldest first.
    std::map<uint16_t, std::deque<ServedFrame>> served;
    std::deque<UartFaultEntry> uart_faults;
    double uart_fault_p = 0;
    nanoseconds uart_max_late{0};
    std::vector<UartFault> uart_fault_kinds;
    uint64_t uart_faults_taken = 0;
    std::vector<Transaction> log;

    nanoseconds now() const { return clock(); }

    uint8_t oprMode() const { return regs[0][OPR_MODE]; }
    bool configMode() const { return (oprMode() & 0x0F) == 0; }
    bool booting(nanoseconds t) const { return t < boot_until; }

    void resetValues() {
        for (auto& p : regs) p.fill(0);
        Page& p0 = regs[0];
        p0[CHIP_ID] = chip_id;
        p0[ACC_ID] = 0xFB;
        p0[MAG_ID] = 0x32;
        p0[GYR_ID] = 0x0F;
        p0[SW_REV_ID_LSB] = 0x08;  // firmware 0.3.0.8 as in datasheet rev 1.4
        p0[SW_REV_ID_MSB] = 0x03;
        p0[BL_REV_ID] = 0x15;  // unconfirmed: the datasheet gives no value
        p0[PAGE_ID] = 0x00;
        p0[ST_RESULT] = 0x0F;  // unconfirmed: all four self-tests passed
        p0[SYS_ERR] = 0x00;
        // The register map table gives 0x80 (Android orientation) while the
        // register description gives bit 7 = 0; the table's value is used.
        p0[UNIT_SEL] = 0x80;
        p0[OPR_MODE] = 0x00;
        p0[PWR_MODE] = 0x00;
        p0[SYS_TRIGGER] = 0x00;
        p0[TEMP_SOURCE] = 0x02;  // unconfirmed
        p0[AXIS_MAP_CONFIG] = 0x24;
        p0[AXIS_MAP_SIGN] = 0x00;
        Page& p1 = regs[1];
        p1[PAGE_ID] = 0x01;
        // Page 1 bytes derived from the default sensor settings table (4 g,
        // 62.5 Hz; mag 10 Hz regular; 2000 dps, 32 Hz), not read from a
        // register table: unconfirmed.
        p1[ACC_CONFIG] = 0x0D;
        p1[MAG_CONFIG] = 0x0B;
        p1[GYR_CONFIG_0] = 0x38;
        p1[GYR_CONFIG_1] = 0x00;
        std::copy(unique_id.begin(), unique_id.end(), p1.begin() + UNIQUE_ID_FIRST);
        page = 0;
        calib = calib_at_reset;
        rise_accum = nanoseconds{0};
    }

    void reset(nanoseconds t) {
        advance(t);
        resetValues();
        boot_until = t + boot_time;
        ++resets;
        if (silent_armed) {
            silent = true;
            silent_armed = false;
        }
    }

    // Bring the motion model and the calibration levels up to time t.
    void advance(nanoseconds t) {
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
        if (rise_step && *rise_step > nanoseconds{0} && !configMode() && t > calib_at) {
            rise_accum += t - calib_at;
            while (rise_accum >= *rise_step) {
                rise_accum -= *rise_step;
                for (uint8_t* l : {&calib.sys, &calib.gyro, &calib.accel, &calib.mag})
                    *l = static_cast<uint8_t>(std::min(3, *l + 1));
            }
        }
        calib_at = t;
    }

    void fillData(uint8_t* d) const {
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
        const double lia[3] = {0, 0, 0};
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

    uint8_t calibStat() const {
        return static_cast<uint8_t>((calib.sys & 3) << 6 | (calib.gyro & 3) << 4 | (calib.accel & 3) << 2 |
                                    (calib.mag & 3));
    }

    uint8_t sysStatus() const {
        if (configMode()) return SYS_STATUS_IDLE;
        return (oprMode() & 0x0F) >= OPR_MODE_FIRST_FUSION ? SYS_STATUS_FUSION : SYS_STATUS_NO_FUSION;
    }

    // Register image of the selected page as a read sees it now.
    Page image() const {
        Page p = regs[page];
        if (page == 0) {
            fillData(p.data() + DATA_FIRST);
            p[CALIB_STAT] = calibStat();
            p[SYS_STATUS] = sysStatus();
        }
        return p;
    }

    static bool alwaysWritable(uint8_t pg, uint8_t reg) {
        if (reg == PAGE_ID) return true;
        if (pg == 0) return reg == OPR_MODE || reg == SYS_TRIGGER;
        return reg == INT_MSK || reg == INT_EN;
    }

    static bool readOnly(uint8_t pg, uint8_t reg) {
        if (pg == 0) return reg <= BL_REV_ID || (reg >= DATA_FIRST && reg <= SYS_ERR);
        return reg >= UNIQUE_ID_FIRST && reg <= UNIQUE_ID_LAST;
    }

    // One register write; false when it reset the chip (the rest of a
    // multi-byte write is then lost).
    bool writeOne(nanoseconds t, uint8_t reg, uint8_t v) {
        if (readOnly(page, reg)) return true;
        if (!alwaysWritable(page, reg) && !configMode()) return true;  // ignored, as the chip does
        if (reg == PAGE_ID) {
            if (v <= 1) page = v;
            return true;
        }
        if (page == 0) {
            switch (reg) {
                case OPR_MODE:
                    advance(t);  // calibration rises only for the time spent outside Config
                    regs[0][OPR_MODE] = v;
                    return true;
                case SYS_TRIGGER:
                    if (v & SYS_TRIGGER_RST_SYS) {
                        reset(t);
                        return false;
                    }
                    regs[0][SYS_TRIGGER] = v & SYS_TRIGGER_CLK_SEL;
                    return true;
                case AXIS_MAP_CONFIG:
                    // An invalid placement keeps the previous configuration.
                    if (validAxisMap(v)) regs[0][reg] = v;
                    return true;
                default:
                    break;
            }
        }
        regs[page][reg] = v;
        return true;
    }

    Outcome admit(nanoseconds t) {
        ++transfers;
        Outcome o = Outcome::Ok;
        if (fail_next > 0) {
            --fail_next;
            o = Outcome::Refused;
        }
        if (unplugged || silent || booting(t)) {
            ++silenced;
            return Outcome::Silent;
        }
        if (o == Outcome::Ok && fail_p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < fail_p)
            o = Outcome::Refused;
        if (o == Outcome::Refused) ++refused;
        return o;
    }

    // A stamped read that touches the data block takes a new frame.
    bool takesFrame(uint8_t pg, uint8_t reg, size_t n) const {
        return stamped && !data_override && pg == 0 && n > 0 && reg <= DATA_LAST && reg + n - 1 >= DATA_FIRST;
    }

    void recordServed(uint8_t reg, size_t n, nanoseconds t) {
        auto& log_of = served[static_cast<uint16_t>(reg << 8 | (n & 0xFF))];
        log_of.push_back({frame, reg, static_cast<uint8_t>(n), t});
        if (log_of.size() > kServedWindow) log_of.pop_front();
    }

    void record(Transaction::Kind kind, uint8_t pg, uint8_t reg, const uint8_t* data, size_t n, nanoseconds t,
                bool ok) {
        if (!keep_log) return;
        Transaction tr{kind, pg, reg, {}, t, ok};
        if (ok) tr.data.assign(data, data + n);
        log.push_back(std::move(tr));
    }
};

// ---------------------------------------------------------------------------
// VirtualChip
// ---------------------------------------------------------------------------

VirtualChip::VirtualChip(const ChipBuilder& b) : s_(std::make_shared<State>()) {
    State& s = *s_;
    s.clock = b.clock_ ? b.clock_ : Clock(steadyNow);
    s.boot_time = b.boot_time_;
    s.uart_silent_reset = b.uart_silent_reset_;
    s.chip_id = b.chip_id_;
    s.calib_at_reset = b.calib_;
    s.rise_step = b.calib_rise_;
    s.rng.seed(b.seed_);
    for (auto& byte : s.unique_id) byte = static_cast<uint8_t>(s.rng());
    s.q = fromEuler(b.heading_, b.roll_, b.pitch_);
    s.rate[0] = b.rate_x_;
    s.rate[1] = b.rate_y_;
    s.rate[2] = b.rate_z_;
    s.temp = b.temp_;
    s.stamped = b.stamped_;
    nanoseconds t = s.now();
    s.motion_at = t;
    s.calib_at = t;
    s.resetValues();
    if (!b.booted_) s.boot_until = t + s.boot_time;
}

Outcome VirtualChip::serveRead(uint8_t reg, uint8_t* out, size_t n) {
    std::lock_guard<std::mutex> lock(s_->m);
    State& s = *s_;
    nanoseconds t = s.now();
    uint8_t pg = s.page;
    Outcome o = s.admit(t);
    if (o == Outcome::Ok) {
        s.advance(t);
        const bool new_frame = s.takesFrame(pg, reg, n);
        if (new_frame) ++s.frame;
        Page img = s.image();
        for (size_t i = 0; i < n; ++i) out[i] = reg + i < kRegs ? img[reg + i] : 0;
        if (new_frame) s.recordServed(reg, n, t);
    }
    s.record(Transaction::Kind::Read, pg, reg, out, n, t, o == Outcome::Ok);
    return o;
}

Outcome VirtualChip::serveWrite(uint8_t reg, const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> lock(s_->m);
    State& s = *s_;
    nanoseconds t = s.now();
    uint8_t pg = s.page;
    Outcome o = s.admit(t);
    if (o == Outcome::Ok) {
        for (size_t i = 0; i < n && reg + i < kRegs; ++i)
            if (!s.writeOne(t, static_cast<uint8_t>(reg + i), data[i])) break;
    }
    s.record(Transaction::Kind::Write, pg, reg, data, n, t, o == Outcome::Ok);
    return o;
}

bool VirtualChip::read(uint8_t reg, uint8_t* out, size_t n) {
    return serveRead(reg, out, n) == Outcome::Ok;
}

bool VirtualChip::write(uint8_t reg, const uint8_t* data, size_t n) {
    return serveWrite(reg, data, n) == Outcome::Ok;
}

uint8_t VirtualChip::peek(uint8_t page, uint8_t reg) const {
    std::lock_guard<std::mutex> lock(s_->m);
    State& s = *s_;
    s.advance(s.now());
    if (page > 1) return 0;
    if (page == 0) {
        if (reg >= DATA_FIRST && reg <= DATA_LAST) {
            std::array<uint8_t, DATA_LEN> d{};
            s.fillData(d.data());
            return d[reg - DATA_FIRST];
        }
        if (reg == CALIB_STAT) return s.calibStat();
        if (reg == SYS_STATUS) return s.sysStatus();
    }
    return s.regs[page][reg];
}

void VirtualChip::poke(uint8_t page, uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> lock(s_->m);
    if (page > 1) return;
    if (reg == PAGE_ID) {
        if (value <= 1) s_->page = value;
        return;
    }
    s_->regs[page][reg] = value;
}

std::array<uint8_t, 22> VirtualChip::offsets() const {
    std::lock_guard<std::mutex> lock(s_->m);
    std::array<uint8_t, 22> out{};
    std::copy_n(s_->regs[0].begin() + OFFSETS_FIRST, OFFSETS_LEN, out.begin());
    return out;
}

uint8_t VirtualChip::page() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->page;
}

OpMode VirtualChip::mode() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return static_cast<OpMode>(s_->oprMode());
}

bool VirtualChip::booting() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->booting(s_->now());
}

uint32_t VirtualChip::resetCount() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->resets;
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

void VirtualChip::setCalibration(CalibLevels levels) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->advance(s_->now());
    s_->calib = levels;
    s_->rise_accum = nanoseconds{0};
}

void VirtualChip::setCalibrationRise(std::optional<nanoseconds> step) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->advance(s_->now());
    s_->rise_step = step;
    s_->rise_accum = nanoseconds{0};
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

std::optional<ServedFrame> VirtualChip::findServedFrame(uint8_t reg, const uint8_t* bytes, size_t len) const {
    std::lock_guard<std::mutex> lock(s_->m);
    if (len == 0 || len > 255 || reg + len - 1 < DATA_FIRST || reg > DATA_LAST) return std::nullopt;
    auto it = s_->served.find(static_cast<uint16_t>(reg << 8 | len));
    if (it == s_->served.end()) return std::nullopt;
    // Only the bytes inside the data block are compared: outside it the
    // answer did not depend on the frame.
    const size_t first = std::max<size_t>(reg, DATA_FIRST), last = std::min<size_t>(reg + len - 1, DATA_LAST);
    for (auto f = it->second.rbegin(); f != it->second.rend(); ++f) {
        const auto block = stampBlock(f->frame);
        if (std::equal(block.begin() + (first - DATA_FIRST), block.begin() + (last - DATA_FIRST + 1),
                       bytes + (first - reg)))
            return *f;
    }
    return std::nullopt;
}

uint32_t VirtualChip::lastFrame() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->frame;
}

void VirtualChip::failNext(int transfers) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->fail_next = std::max(0, transfers);
}

void VirtualChip::setFailureProbability(double p) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->fail_p = std::clamp(p, 0.0, 1.0);
}

void VirtualChip::unplug() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->unplugged = true;
}

void VirtualChip::replug() {
    std::lock_guard<std::mutex> lock(s_->m);
    State& s = *s_;
    nanoseconds t = s.now();
    s.unplugged = false;
    s.silent = false;
    s.silent_armed = false;
    s.advance(t);
    s.resetValues();
    s.boot_until = t + s.boot_time;
}

void VirtualChip::resetNow() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->reset(s_->now());
}

void VirtualChip::setChipId(uint8_t id) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->chip_id = id;
    s_->regs[0][CHIP_ID] = id;
}

void VirtualChip::setSilentAfterReset(bool silent) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->silent_armed = silent;
    if (!silent) s_->silent = false;
}

void VirtualChip::queueUartFault(UartFault fault, uint8_t status, nanoseconds delay) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->uart_faults.push_back({fault, status, delay});
}

void VirtualChip::setRandomUartFaults(double p, nanoseconds max_late, std::vector<UartFault> kinds) {
    if (kinds.empty())
        kinds = {UartFault::ErrorStatus, UartFault::Late,        UartFault::Truncate,
                 UartFault::Garbage,     UartFault::WrongLength, UartFault::Silent};
    std::lock_guard<std::mutex> lock(s_->m);
    s_->uart_fault_p = std::clamp(p, 0.0, 1.0);
    s_->uart_max_late = std::max(nanoseconds{0}, max_late);
    s_->uart_fault_kinds = std::move(kinds);
}

std::optional<std::pair<UartFault, std::pair<uint8_t, nanoseconds>>> VirtualChip::takeUartFault() {
    std::lock_guard<std::mutex> lock(s_->m);
    State& s = *s_;
    UartFaultEntry e{UartFault::None, 0, nanoseconds{0}};
    if (!s.uart_faults.empty()) {
        e = s.uart_faults.front();
        s.uart_faults.pop_front();
    } else if (s.uart_fault_p > 0 && std::uniform_real_distribution<double>(0, 1)(s.rng) < s.uart_fault_p) {
        const auto& kinds = s.uart_fault_kinds;
        e.fault = kinds[std::uniform_int_distribution<size_t>(0, kinds.size() - 1)(s.rng)];
        e.status = static_cast<uint8_t>(std::uniform_int_distribution<int>(0x02, 0x0A)(s.rng));
        e.delay = nanoseconds(std::uniform_int_distribution<int64_t>(0, s.uart_max_late.count())(s.rng));
    } else {
        return std::nullopt;
    }
    ++s.uart_faults_taken;
    return std::make_pair(e.fault, std::make_pair(e.status, e.delay));
}

uint64_t VirtualChip::uartFaultsTaken() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->uart_faults_taken;
}

bool VirtualChip::uartSilentReset() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->uart_silent_reset;
}

std::vector<Transaction> VirtualChip::log() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->log;
}

std::vector<Transaction> VirtualChip::writes() const {
    std::lock_guard<std::mutex> lock(s_->m);
    std::vector<Transaction> out;
    for (const Transaction& t : s_->log)
        if (t.kind == Transaction::Kind::Write && t.ok) out.push_back(t);
    return out;
}

void VirtualChip::clearLog() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->log.clear();
}

uint64_t VirtualChip::transferCount() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->transfers;
}

uint64_t VirtualChip::refusedCount() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->refused;
}

uint64_t VirtualChip::silentCount() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->silenced;
}

void VirtualChip::keepLog(bool on) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->keep_log = on;
}

std::chrono::nanoseconds VirtualChip::now() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->now();
}

}  // namespace strix::sim
