// Motion interrupts: the configuration in physical units, the virtual chip's
// sources against motions, INT_STA and the latch, and their restore.
#include <cmath>

#include "bench.hpp"

namespace strix::test {
namespace {

using std::chrono::nanoseconds;

// A chip on a clock the test moves by hand, so that motions last exactly
// as long as scripted; the transport is open and the chip in NDOF.
struct MotionBench {
    std::atomic<int64_t> now_ns{1'000'000'000};
    std::shared_ptr<sim::VirtualChip> chip =
        sim::makeChip().clock([this] { return nanoseconds(now_ns.load()); }).build();
    LogCapture logs;
    std::unique_ptr<BNO055> imu = std::make_unique<BNO055>(sim::makeTransport(chip));

    MotionBench() {
        imu->setLogger(logs.logger());
        imu->setMode(OpMode::NDOF);
    }
    // Lets `ms` of chip time pass in 10 ms steps, as a running chip sees it.
    void run(int ms) {
        for (int i = 0; i < ms; i += 10) {
            now_ns += 10'000'000;
            chip->tick();
        }
    }
};

InterruptConfig onlySource(uint8_t bit) {
    InterruptConfig c;
    c.acc_any_motion.enabled = bit == irq::ACC_ANY_MOTION;
    c.acc_no_motion.enabled = bit == irq::ACC_NO_MOTION;
    c.acc_no_motion.duration_ms = 5000;
    c.acc_high_g.enabled = bit == irq::ACC_HIGH_G;
    c.acc_high_g.threshold_mg = 2000;
    c.gyr_any_motion.enabled = bit == irq::GYR_ANY_MOTION;
    c.gyr_any_motion.threshold_dps = 20;
    c.gyr_high_rate.enabled = bit == irq::GYR_HIGH_RATE;
    c.gyr_high_rate.threshold_dps = 250;
    return c;
}

struct Motion {
    const char* name;
    uint8_t fires;  // the one source this motion must raise
    void (*play)(MotionBench&);
};

const Motion kMotions[] = {
    {"shake", irq::ACC_ANY_MOTION,
     [](MotionBench& b) {
         b.chip->shake(15.0f, 5.0f, std::chrono::seconds(1));
         b.run(1000);
     }},
    {"stillness", irq::ACC_NO_MOTION, [](MotionBench& b) { b.run(6000); }},
    {"bump", irq::ACC_HIGH_G,
     [](MotionBench& b) {
         b.chip->setLinearAcceleration(0, 0, 30);  // 4 g with gravity, for 100 ms
         b.run(100);
         b.chip->setLinearAcceleration(0, 0, 0);
         b.run(100);
     }},
    {"jerk", irq::GYR_ANY_MOTION,
     [](MotionBench& b) {
         b.chip->setAngularRateDps(0, 0, 100);  // a sudden turn, below the high rate
         b.run(200);
         b.chip->setAngularRateDps(0, 0, 0);
         b.run(100);
     }},
    {"spin-up", irq::GYR_HIGH_RATE,
     [](MotionBench& b) {
         // Faster and faster, 10 dps per sample (below the any-motion
         // slope), then held above the high rate for 200 ms.
         for (int dps = 10; dps <= 400; dps += 10) {
             b.chip->setAngularRateDps(0, 0, static_cast<float>(dps));
             b.run(10);
         }
         b.run(200);
     }},
};

const uint8_t kSources[] = {irq::ACC_ANY_MOTION, irq::ACC_NO_MOTION, irq::ACC_HIGH_G, irq::GYR_ANY_MOTION,
                            irq::GYR_HIGH_RATE};

TEST(InterruptSources, EachFiresOnItsMotionAndOnNoOther) {
    for (uint8_t source : kSources) {
        for (const Motion& motion : kMotions) {
            SCOPED_TRACE(std::string(motion.name) + " with source 0x" + std::to_string(source));
            MotionBench b;
            ASSERT_TRUE(b.imu->configureInterrupts(onlySource(source)));
            b.run(100);  // settle after the Config window
            motion.play(b);
            const bool expected = motion.fires == source;
            EXPECT_EQ(b.chip->intStatus(), expected ? source : 0);
            EXPECT_EQ(b.chip->intPin(), expected);
        }
    }
}

TEST(InterruptSources, StatusClearsOnReadAndThePinStaysLatchedUntilRstInt) {
    MotionBench b;
    b.imu->setExtCrystalUse(true);
    ASSERT_TRUE(b.imu->configureInterrupts(onlySource(irq::ACC_ANY_MOTION)));
    kMotions[0].play(b);
    EXPECT_EQ(b.imu->readInterruptStatus(), std::optional<uint8_t>(irq::ACC_ANY_MOTION));
    EXPECT_EQ(b.imu->readInterruptStatus(), std::optional<uint8_t>(0));
    EXPECT_TRUE(b.chip->intPin()) << "reading INT_STA does not release the pin";
    b.chip->clearLog();
    ASSERT_TRUE(b.imu->clearInterrupt());
    EXPECT_FALSE(b.chip->intPin());
    // RST_INT with CLK_SEL kept: the external crystal stays selected.
    EXPECT_EQ(byteWrites(b.chip->log()), (std::vector<Write>{{0, reg::SYS_TRIGGER, 0xC0}}));
    EXPECT_EQ(b.chip->peek(0, reg::SYS_TRIGGER), 0x80);
    // A source that is enabled but not routed sets INT_STA and leaves INT low.
    InterruptConfig unrouted = onlySource(irq::ACC_ANY_MOTION);
    unrouted.acc_any_motion.to_pin = false;
    ASSERT_TRUE(b.imu->configureInterrupts(unrouted));
    kMotions[0].play(b);
    EXPECT_EQ(b.chip->intStatus(), irq::ACC_ANY_MOTION);
    EXPECT_FALSE(b.chip->intPin());
}

TEST(InterruptConfiguration, PhysicalUnitsBecomeRegistersForTheRangesInUse) {
    InterruptConfig c;
    c.acc_any_motion.enabled = true;
    c.acc_any_motion.threshold_mg = 100;  // 7.82 mg per LSB at 4 g: 13
    c.acc_any_motion.samples = 2;
    c.acc_any_motion.axes = {true, false, true};
    c.acc_high_g.enabled = true;
    c.acc_high_g.to_pin = false;
    c.acc_high_g.threshold_mg = 2000;     // 15.62 mg per LSB: 128
    c.acc_high_g.duration_ms = 50;        // (24 + 1) x 2 ms
    c.acc_no_motion.threshold_mg = 50;    // 6
    c.acc_no_motion.duration_ms = 24000;  // 20 s + 1 x 4 s
    c.gyr_any_motion.enabled = true;
    c.gyr_any_motion.threshold_dps = 10;  // 1 dps per LSB at 2000 dps
    c.gyr_any_motion.samples = 16;
    c.gyr_any_motion.awake_samples = 64;
    c.gyr_high_rate.threshold_dps = 125;  // 62.5 dps per LSB: 2
    c.gyr_high_rate.duration_ms = 10;     // (3 + 1) x 2.5 ms
    c.gyr_high_rate.filtered = true;

    MotionBench b;  // NDOF: fusion fixes 4 g and 2000 dps
    b.chip->clearLog();
    ASSERT_TRUE(b.imu->configureInterrupts(c));
    std::vector<uint8_t> page1;
    for (uint8_t r = reg::INT_MSK; r <= reg::GYR_AM_SET; ++r) page1.push_back(b.chip->peek(1, r));
    const std::vector<uint8_t> expected = {
        0x44,
        0x64,  // INT_MSK (high-g not routed), INT_EN
        13,
        0x01 | (0x5 << 2) | (7 << 5),  // ACC_AM_THRES, ACC_INT_SETTINGS
        24,
        128,
        6,
        0x01 | (0x11 << 1),      // ACC_HG_DURATION, ACC_HG_THRES, ACC_NM_THRES, ACC_NM_SET
        0x07 | (7 << 3) | 0x40,  // GYR_INT_SETTING: any-motion unfiltered
        2,
        3,
        2,
        3,
        2,
        3,  // high-rate threshold and duration per axis
        10,
        0x01 | (0x3 << 2),  // GYR_AM_THRES, GYR_AM_SET
    };
    EXPECT_EQ(page1, expected);
    EXPECT_EQ(b.chip->mode(), OpMode::NDOF) << "the Config window is closed again";
    EXPECT_EQ(b.chip->page(), 0);
    const auto writes = byteWrites(b.chip->log());
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes.front(), (Write{0, reg::OPR_MODE, 0x00}));
    EXPECT_EQ(writes.back(), (Write{0, reg::OPR_MODE, 0x0C}));
    // The enables come last on page 1, after every threshold.
    EXPECT_EQ(writes[writes.size() - 3], (Write{1, reg::INT_EN, 0x64}));

    // Outside fusion the page-1 ranges count: at 16 g and 250 dps the same
    // 100 mg is 100 / 31.28 = 3 LSB and 10 dps 80 LSB.
    MotionBench amg;
    amg.imu->setMode(OpMode::Config);
    amg.chip->poke(1, reg::ACC_CONFIG, 0x0F);
    amg.chip->poke(1, reg::GYR_CONFIG_0, 0x03);
    amg.imu->setMode(OpMode::AMG);
    ASSERT_TRUE(amg.imu->configureInterrupts(c));
    EXPECT_EQ(amg.chip->peek(1, reg::ACC_AM_THRES), 3);
    EXPECT_EQ(amg.chip->peek(1, reg::GYR_AM_THRES), 80);
}

TEST(InterruptConfiguration, OutOfRangeValuesAreRefusedAndNothingIsWritten) {
    struct Case {
        void (*set)(InterruptConfig&);
        const char* error;
    };
    const Case cases[] = {
        {[](InterruptConfig& c) { c.acc_any_motion.threshold_mg = 2000; },
         "acc_any_motion.threshold_mg 2000 mg outside 0 .. 1994.1 mg"},
        {[](InterruptConfig& c) { c.acc_any_motion.threshold_mg = std::nan(""); },
         "acc_any_motion.threshold_mg nan mg outside 0 .. 1994.1 mg"},
        {[](InterruptConfig& c) { c.acc_any_motion.samples = 5; }, "acc_any_motion.samples 5 outside 1 .. 4"},
        {[](InterruptConfig& c) { c.acc_high_g.duration_ms = 0; }, "acc_high_g.duration_ms 0 ms outside 2 .. 512 ms"},
        // Beyond the range of lround: once written as 0, so that high-g fired on gravity.
        {[](InterruptConfig& c) { c.acc_high_g.threshold_mg = 1e30; },
         "acc_high_g.threshold_mg 1e+30 mg outside 0 .. 3983.1 mg"},
        {[](InterruptConfig& c) { c.gyr_high_rate.duration_ms = 1e300; },
         "gyr_high_rate.duration_ms 1e+300 ms outside 2.5 .. 640 ms"},
        // Slow-motion counts 1 .. 4 samples in the two low bits of its field.
        {[](InterruptConfig& c) {
             c.acc_no_motion.slow_motion = true;
             c.acc_no_motion.samples = 5;
         },
         "acc_no_motion.samples 5 outside 1 .. 4"},
        {[](InterruptConfig& c) { c.acc_no_motion.duration_ms = 18000; },
         "acc_no_motion.duration_ms 18000 ms is no no-motion time of the chip (1 .. 16 s, 20 .. 80 s in 4 s steps, 88 "
         ".. 336 s in 8 s steps)"},
        {[](InterruptConfig& c) { c.gyr_any_motion.samples = 12; }, "gyr_any_motion.samples 12 is not 8, 16, 32 or 64"},
        {[](InterruptConfig& c) { c.gyr_high_rate.threshold_dps = -1; },
         "gyr_high_rate.threshold_dps -1 dps outside 0 .. 1937.5 dps"},
        {[](InterruptConfig& c) {
             c.acc_any_motion.enabled = c.acc_no_motion.enabled = true;
             c.acc_no_motion.axes.z = false;
         },
         "acc_any_motion.axes and acc_no_motion.axes differ, but the chip has one axis setting for both"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        MotionBench b;
        b.chip->clearLog();
        InterruptConfig c;
        k.set(c);
        EXPECT_FALSE(b.imu->configureInterrupts(c));
        EXPECT_EQ(b.logs.count(std::string("Interrupt configuration refused: ") + k.error, LogLevel::Error), 1)
            << ::testing::PrintToString(b.logs.texts());
        // In a fusion mode the ranges are known: nothing reaches the chip.
        EXPECT_TRUE(b.chip->log().empty());
        EXPECT_EQ(b.chip->peek(1, reg::INT_EN), 0);
        EXPECT_EQ(b.chip->mode(), OpMode::NDOF);
    }
}

// A refused configuration used to switch to Config and back, which restarts
// the relative heading of IMUPlus; outside fusion only the ranges are read.
TEST(InterruptConfiguration, ARefusedConfigurationLeavesTheModeAlone) {
    for (const OpMode mode : {OpMode::IMUPlus, OpMode::AMG}) {
        SCOPED_TRACE(static_cast<int>(mode));
        MotionBench b;
        b.imu->setMode(mode);
        b.chip->clearLog();
        InterruptConfig c;
        c.acc_any_motion.samples = 0;
        EXPECT_FALSE(b.imu->configureInterrupts(c));
        for (const auto& w : byteWrites(b.chip->log())) EXPECT_EQ(w.reg, reg::PAGE_ID);
        EXPECT_EQ(b.chip->mode(), mode);
        EXPECT_EQ(b.chip->page(), 0);
    }
}

// An object that never ran begin recorded Config as its mode and wrote the
// thresholds with the chip in NDOF, where the chip ignores them.
TEST(InterruptConfiguration, AnObjectThatNeverRanBeginStillEntersConfig) {
    Bench b;
    b.chip->poke(0, reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF));
    tc::FastSleep fast;
    ASSERT_TRUE(b.imu->configureInterrupts(onlySource(irq::ACC_HIGH_G)));
    EXPECT_EQ(b.chip->peek(1, reg::ACC_HG_THRES), 128);
    EXPECT_EQ(b.chip->peek(1, reg::INT_EN), irq::ACC_HIGH_G);
    EXPECT_EQ(b.chip->mode(), OpMode::NDOF) << "back in the mode the chip ran in";
    EXPECT_EQ(b.chip->page(), 0);
}

// The defaults are the reset values at +-4 g and 2000 dps (the any-motion
// threshold was 0x0A against the reset 0x14).
TEST(InterruptConfiguration, DefaultsEncodeToTheResetValues) {
    InterruptConfig c;
    for (InterruptAxes* a : {&c.acc_any_motion.axes, &c.acc_no_motion.axes, &c.acc_high_g.axes, &c.gyr_any_motion.axes,
                             &c.gyr_high_rate.axes})
        *a = InterruptAxes{false, false, false};
    c.gyr_any_motion.filtered = c.gyr_high_rate.filtered = true;
    InterruptRegisters regs{};
    std::string error;
    ASSERT_TRUE(BNO055::Impl::encodeInterrupts(c, 1, 0, regs, error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(regs.begin(), regs.end()),
              std::vector<uint8_t>(INTERRUPT_RESET_VALUES.begin(), INTERRUPT_RESET_VALUES.end()));
}

TEST(InterruptConfiguration, RecoveryRestoresItAfterTheChipLostIt) {
    Bench b(virtualChip().bootTime(500ms));
    tc::FastSleep fast;
    ASSERT_TRUE(b.imu->begin(OpMode::NDOF));
    ASSERT_TRUE(b.imu->configureInterrupts(onlySource(irq::ACC_HIGH_G)));
    std::vector<uint8_t> configured;
    for (uint8_t r = reg::INT_MSK; r <= reg::GYR_AM_SET; ++r) configured.push_back(b.chip->peek(1, r));
    b.chip->replug();  // power lost: reset values everywhere
    EXPECT_EQ(b.chip->peek(1, reg::INT_EN), 0);
    EXPECT_EQ(b.chip->peek(1, reg::ACC_HG_THRES), 0xC0);
    {
        std::lock_guard<FairMutex> lock(b.impl().bus_mutex);
        ASSERT_TRUE(b.impl().reconnect());
    }
    std::vector<uint8_t> restored;
    for (uint8_t r = reg::INT_MSK; r <= reg::GYR_AM_SET; ++r) restored.push_back(b.chip->peek(1, r));
    EXPECT_EQ(restored, configured);
    EXPECT_EQ(b.chip->page(), 0);
    EXPECT_EQ(b.chip->mode(), OpMode::NDOF);
    // A new bring-up resets the chip's interrupts: recovery no longer restores them.
    ASSERT_TRUE(b.imu->begin(OpMode::NDOF));
    b.chip->replug();
    {
        std::lock_guard<FairMutex> lock(b.impl().bus_mutex);
        ASSERT_TRUE(b.impl().reconnect());
    }
    EXPECT_EQ(b.chip->peek(1, reg::INT_EN), 0);
}

}  // namespace
}  // namespace strix::test
