// The driver's real Linux paths: I2C through an emulated i2c-dev node and the
// interrupt reader through an emulated sysfs GPIO tree.
#include <unistd.h>

#include <thread>

#include "bench.hpp"
#include "interpose/strix_interpose.h"

namespace strix::test {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kNode = "/dev/i2c-strix-test";

struct I2cBench {
    std::shared_ptr<sim::VirtualChip> chip;
    LogCapture logs;
    std::unique_ptr<BNO055> imu;

    explicit I2cBench(sim::ChipBuilder builder = virtualChip().bootTime(500ms)) : chip(builder.build()) {
        tc::takeRecordedSleeps();
        sim::attachI2c(kNode, 0x28, chip);
        imu = std::make_unique<BNO055>(0x28, kNode);
        imu->setLogger(logs.logger());
    }
    ~I2cBench() {
        imu.reset();
        sim::detachI2c(kNode);
    }
};

TEST(I2c, BringUpReadLoseAndRegainTheChip) {
    I2cBench b;
    tc::FastSleep fast;
    ASSERT_TRUE(b.imu->begin(OpMode::NDOF));
    b.imu->setAxisRemap(AxisMapConfig::P6);
    b.imu->setAxisSign(AxisMapSign::P6);
    b.imu->setExtCrystalUse(true);
    OffsetsBlock block;
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x80 + i);
    b.imu->setSensorOffsets(block);
    ASSERT_TRUE(b.imu->getAllDataNoexcept());
    ASSERT_TRUE(b.imu->getAccelerometerNoexcept());

    // Lost: a single-register read retries, recovers (and fails), reports.
    b.chip->unplug();
    EXPECT_FALSE(b.imu->getTemperatureNoexcept());
    EXPECT_EQ(b.logs.count("Reconnection failed: BNO055 not detected or failed to boot"), 1);
    EXPECT_EQ(b.imu->getDiagnostics().reconnect_attempts, 1u);

    // Back after a power cycle with every register at its reset value: the
    // next failing read recovers and restores the recorded configuration.
    b.chip->replug();
    EXPECT_EQ(b.chip->peek(0, reg::AXIS_MAP_CONFIG), 0x24);
    const auto temp = b.imu->getTemperatureNoexcept();
    EXPECT_TRUE(temp.has_value());
    EXPECT_EQ(b.logs.count("BNO055 reconnected successfully and state restored"), 1);
    EXPECT_EQ(b.chip->peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(b.chip->peek(0, reg::AXIS_MAP_SIGN), 0x07);
    EXPECT_EQ(b.chip->peek(0, reg::SYS_TRIGGER) & 0x80, 0x80);
    EXPECT_EQ(b.chip->offsets(), block);
    EXPECT_EQ(b.chip->mode(), OpMode::NDOF);
    EXPECT_TRUE(b.imu->getAllDataNoexcept());
}

TEST(I2c, AbsentSlaveAddressIsRefusedAtOpen) {
    auto chip = virtualChip().build();
    sim::attachI2c(kNode, 0x29, chip);
    {
        BNO055 imu(0x28, kNode);
        LogCapture logs;
        imu.setLogger(logs.logger());
        EXPECT_FALSE(imu.begin());
        EXPECT_EQ(logs.texts(), std::vector<std::string>{"Failed to set I2C slave address"});
    }
    sim::detachI2c(kNode);
}

struct GpioTree {
    GpioTree() { strix_sim_gpio_enable(1); }
    ~GpioTree() { strix_sim_gpio_enable(0); }
    static bool waitForWatcher(int pin) {
        const auto deadline = Steady::now() + 5s;
        while (strix_sim_gpio_watchers(pin) < 1 && Steady::now() < deadline) std::this_thread::sleep_for(2ms);
        return strix_sim_gpio_watchers(pin) >= 1;
    }
};

TEST(InterruptReaderSysfs, ExportsWatchesDeliversPerEdgeAndUnexports) {
    GpioTree gpio;
    I2cBench b;  // a real bus: the sysfs mode, not the mock one
    std::mutex m;
    std::condition_variable cv;
    int deliveries = 0;
    ASSERT_TRUE(b.imu->startInterruptDrivenReading(17, [&](const BNO055::RawSensorData&) {
        std::lock_guard<std::mutex> lock(m);
        ++deliveries;
        cv.notify_all();
    }));
    ASSERT_TRUE(GpioTree::waitForWatcher(17));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(deliveries, 0) << "no edge, no reading";
    for (int edge = 1; edge <= 3; ++edge) {
        ASSERT_EQ(strix_sim_gpio_raise(17), 0);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return deliveries >= edge; }));
    }
    const auto stop_start = Steady::now();
    b.imu->stopInterruptDrivenReading();
    const auto stop_took = Steady::now() - stop_start;
    EXPECT_LT(stop_took, 1s) << "stop waits for at most one 100 ms poll";
    EXPECT_EQ(deliveries, 3);
    EXPECT_EQ(sim::gpioHistory(),
              (std::vector<std::string>{"export 17", "gpio17/direction in", "gpio17/edge rising", "unexport 17"}));
    EXPECT_EQ(strix_sim_gpio_exported(17), 0);
    EXPECT_EQ(b.logs.count("Hardware interrupt waiting thread stopped.", LogLevel::Info), 1);
    // One 18-byte burst per edge.
    int bursts = 0;
    for (const auto& t : b.chip->log()) bursts += t.kind == sim::Transaction::Kind::Read && t.data.size() == 18;
    EXPECT_EQ(bursts, 3);
}

TEST(InterruptReaderSysfs, FailedReadingAtAnEdgeIsSkipped) {
    GpioTree gpio;
    I2cBench b;
    std::atomic<int> deliveries{0};
    ASSERT_TRUE(b.imu->startInterruptDrivenReading(5, [&](const BNO055::RawSensorData&) { ++deliveries; }));
    ASSERT_TRUE(GpioTree::waitForWatcher(5));
    b.chip->failNext(6);  // the whole readLen of the first edge
    ASSERT_EQ(strix_sim_gpio_raise(5), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(deliveries.load(), 0);
    ASSERT_EQ(strix_sim_gpio_raise(5), 0);
    const auto deadline = Steady::now() + 2s;
    while (deliveries.load() == 0 && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(deliveries.load(), 1);
    b.imu->stopInterruptDrivenReading();
}

TEST(InterruptReaderSysfs, UnopenableValueFileIsReportedAndLeavesTheLineExported) {
    GpioTree gpio;
    strix_sim_gpio_fail_value_open(23, 1);
    I2cBench b;
    EXPECT_FALSE(b.imu->startInterruptDrivenReading(23, nullptr));
    EXPECT_EQ(
        b.logs.count("Failed to open GPIO value sysfs file for interrupt monitoring: /sys/class/gpio/gpio23/value",
                     LogLevel::Error),
        1);
    EXPECT_EQ(strix_sim_gpio_exported(23), 1);
    b.imu->stopInterruptDrivenReading();
    EXPECT_FALSE(b.logs.contains("Hardware interrupt waiting thread stopped."));
    strix_sim_gpio_fail_value_open(23, 0);
}

}  // namespace
}  // namespace strix::test
