// The driver's real Linux paths: I2C through an emulated i2c-dev node and the
// interrupt reader through an emulated sysfs GPIO tree.
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    allowRecoveryNow(*b.imu);  // a reading starts one recovery per second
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
        const auto deadline = Steady::now() + 60s;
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
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return deliveries >= edge; }));
    }
    b.imu->stopInterruptDrivenReading();  // returns without another edge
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
    // The reader releases the INT latch once as it starts; the refusals are
    // for the first edge's burst, not for that write.
    const auto started = Steady::now() + 60s;
    auto latchReleased = [&] {
        for (const auto& t : b.chip->log())
            if (t.kind == sim::Transaction::Kind::Write && t.reg == reg::SYS_TRIGGER && t.ok) return true;
        return false;
    };
    while (!latchReleased() && Steady::now() < started) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(latchReleased());
    b.chip->failNext(6);  // the whole readLen of the first edge
    ASSERT_EQ(strix_sim_gpio_raise(5), 0);
    // The next edge only once the reader has met every refusal: an earlier
    // one would be the same edge to the reader, still pending.
    const auto refused = Steady::now() + 60s;
    while (b.chip->refusedCount() < 6 && Steady::now() < refused) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(b.chip->refusedCount(), 6u);
    EXPECT_EQ(deliveries.load(), 0);
    ASSERT_EQ(strix_sim_gpio_raise(5), 0);
    const auto deadline = Steady::now() + 60s;
    while (deliveries.load() == 0 && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(deliveries.load(), 1);
    b.imu->stopInterruptDrivenReading();
}

TEST(InterruptReaderSysfs, UnopenableValueFileIsReportedAndTheLineUnexported) {
    GpioTree gpio;
    strix_sim_gpio_fail_value_open(23, 1);
    I2cBench b;
    EXPECT_FALSE(b.imu->startInterruptDrivenReading(23, nullptr));
    EXPECT_EQ(
        b.logs.count("Failed to open GPIO value sysfs file for interrupt monitoring: /sys/class/gpio/gpio23/value",
                     LogLevel::Error),
        1);
    EXPECT_EQ(strix_sim_gpio_exported(23), 0) << "a failed start leaves the line as it found it";
    EXPECT_EQ(sim::gpioHistory().back(), "unexport 23");
    b.imu->stopInterruptDrivenReading();
    EXPECT_FALSE(b.logs.contains("Hardware interrupt waiting thread stopped."));
    strix_sim_gpio_fail_value_open(23, 0);
}

// ---------------------------------------------------------------------------
// Motion interrupts end to end: the chip's INT pin wired to an emulated line
// ---------------------------------------------------------------------------

constexpr const char* kGpioChip = "/dev/gpiochip-strix-test";
constexpr int kIntLine = 3;

struct WiredBench : I2cBench {
    GpioTree gpio;
    WiredBench() {
        strix_sim_gpiochip_add(kGpioChip, 8);
        sim::wireInterrupt(chip, kGpioChip, kIntLine, 17);
        imu->setMode(OpMode::NDOF);
        InterruptConfig c;
        c.acc_high_g.enabled = true;
        c.acc_high_g.threshold_mg = 2000;
        EXPECT_TRUE(imu->configureInterrupts(c));
    }
    ~WiredBench() {
        imu->stopInterruptDrivenReading();
        sim::unwireInterrupt(chip);
        strix_sim_gpiochip_remove(kGpioChip);
    }
    // 4 g with gravity for at least 100 ms: samples enough for the high-g
    // duration, however late the chip takes them.
    void bump() {
        chip->setLinearAcceleration(0, 0, 30);
        std::this_thread::sleep_for(100ms);
        endBump();
    }
    // The same, held until `until` holds (false if it did not within 60 s).
    template <typename Until>
    bool bumpUntil(Until until);
    // Back at rest, and a sample of the chip at rest taken, so that the next
    // bump is a new motion for the engine.
    void endBump() {
        chip->setLinearAcceleration(0, 0, 0);
        const auto still = chip->now();
        while (chip->now() < still + 20ms) std::this_thread::sleep_for(1ms);
        chip->tick();
    }
};

// The guard only ends a hang: a busy machine may take long.
template <typename Done>
bool waitUntil(Done done) {
    const auto deadline = Steady::now() + 60s;
    while (!done() && Steady::now() < deadline) std::this_thread::sleep_for(2ms);
    return done();
}

template <typename Until>
bool WiredBench::bumpUntil(Until until) {
    chip->setLinearAcceleration(0, 0, 30);
    const bool held = waitUntil(until);
    endBump();
    return held;
}

// Each bump is one high-g event; the reader releases the latch each time,
// or the pin would never rise again after the first.
TEST(InterruptReaderCdev, OneEventPerMotionAndTheLatchIsReleasedEachTime) {
    WiredBench b;
    std::mutex m;
    std::vector<BNO055::InterruptEvent> events;
    b.chip->clearLog();
    ASSERT_TRUE(b.imu->startInterruptEventReading(kGpioChip, kIntLine, [&](const BNO055::InterruptEvent& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
    }));
    EXPECT_EQ(strix_sim_gpiochip_requested(kGpioChip, kIntLine), 1);
    // The reader clears INT_STA as it starts: a bump before that would
    // leave its edge an event without a source.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& t : b.chip->log())
            if (t.kind == sim::Transaction::Kind::Write && t.reg == reg::SYS_TRIGGER && t.ok) return true;
        return false;
    })) << "the start's release";
    auto count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return events.size();
    };
    for (size_t n = 1; n <= 3; ++n) {
        // Held until the event came, so that a burst read at the edge sees it.
        ASSERT_TRUE(b.bumpUntil([&] { return count() >= n; })) << "event " << n;
        ASSERT_TRUE(waitUntil([&] { return !b.chip->intPin(); })) << "release " << n;
    }
    b.imu->stopInterruptDrivenReading();
    EXPECT_EQ(count(), 3u);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now_ns = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sources, irq::ACC_HIGH_G);
        EXPECT_GT(events[i].timestamp_ns, i == 0 ? 0 : events[i - 1].timestamp_ns);
        EXPECT_LE(events[i].timestamp_ns, now_ns);
    }
    EXPECT_GT(events[0].data.accel.z, 30.0f) << "the burst is read at the edge, during the bump";
    EXPECT_FALSE(b.chip->intPin());
    EXPECT_EQ(strix_sim_gpiochip_requested(kGpioChip, kIntLine), 0) << "stop releases the line";
    EXPECT_EQ(b.logs.count("Hardware interrupt event thread stopped.", LogLevel::Info), 1);
}

// A bus outage while an edge is handled fails the latch release: the pin
// stays high and raises no further edge until a release gets through. The
// driver's pauses and recovery runs are on the test clock, so the outage
// lasts as long as any number of recovery runs.
TEST(InterruptReaderCdev, ReleaseFailedInAnOutageIsRetriedOnceTheBusAnswers) {
    WiredBench b;
    tc::FastSleep fast;
    std::atomic<int> events{0};
    std::atomic<uint8_t> sources{0};
    ASSERT_TRUE(b.imu->startInterruptEventReading(kGpioChip, kIntLine, [&](const BNO055::InterruptEvent& e) {
        sources = e.sources;
        ++events;
    }));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& t : b.chip->log())
            if (t.kind == sim::Transaction::Kind::Write && t.reg == reg::SYS_TRIGGER && t.ok) return true;
        return false;
    })) << "the start's release";
    b.chip->setFailureProbability(1.0);
    b.bump();
    ASSERT_TRUE(waitUntil([&] { return b.logs.contains("I2C/UART write failed permanently"); }))
        << "the edge's release failed";
    EXPECT_TRUE(b.chip->intPin());
    EXPECT_EQ(events.load(), 0);
    b.chip->setFailureProbability(0.0);
    ASSERT_TRUE(waitUntil([&] { return !b.chip->intPin(); })) << "the release is tried again";
    b.bump();
    ASSERT_TRUE(waitUntil([&] { return events.load() >= 1; })) << "the reader hears the next event";
    EXPECT_EQ(sources.load(), irq::ACC_HIGH_G);
}

// The emulated line as a reader sees it: its level follows the wired INT
// pin, and a lost edge raises the level without an event.
TEST(GpioChipEmulation, LevelFollowsThePinAndALostEdgeOnlyRaisesIt) {
    WiredBench b;
    const int chip = ::open(kGpioChip, O_RDWR | O_CLOEXEC);
    ASSERT_GE(chip, 0);
    gpio_v2_line_request req{};
    req.offsets[0] = kIntLine;
    req.num_lines = 1;
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
    ASSERT_EQ(::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req), 0);
    ::close(chip);
    auto level = [&] {
        gpio_v2_line_values v{};
        v.mask = 1;
        EXPECT_EQ(::ioctl(req.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
        return v.bits & 1;
    };
    auto pending = [&] {
        pollfd p{req.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    EXPECT_EQ(level(), 0u);
    ASSERT_EQ(strix_sim_gpiochip_drop_edges(kGpioChip, kIntLine, 1), 0);
    b.bump();
    EXPECT_TRUE(waitUntil([&] { return level() == 1u; }));
    EXPECT_FALSE(pending()) << "the edge was lost";
    ASSERT_TRUE(b.imu->clearInterrupt());
    EXPECT_EQ(level(), 0u);
    b.bump();
    EXPECT_TRUE(waitUntil(pending)) << "the next edge arrives";
    EXPECT_EQ(level(), 1u);
    ::close(req.fd);
}

// An edge the kernel lost (an overflowing event queue) leaves the line high:
// the reader finds it high once its wait ends and handles the event.
TEST(InterruptReaderCdev, LineFoundHighWithoutItsEdgeIsHandled) {
    WiredBench b;
    std::atomic<int> events{0};
    std::atomic<uint8_t> sources{0};
    ASSERT_TRUE(b.imu->startInterruptEventReading(kGpioChip, kIntLine, [&](const BNO055::InterruptEvent& e) {
        sources = e.sources;
        ++events;
    }));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& t : b.chip->log())
            if (t.kind == sim::Transaction::Kind::Write && t.reg == reg::SYS_TRIGGER && t.ok) return true;
        return false;
    })) << "the start's release";
    ASSERT_EQ(strix_sim_gpiochip_drop_edges(kGpioChip, kIntLine, 1), 0);
    b.bump();
    ASSERT_TRUE(waitUntil([&] { return events.load() >= 1; })) << "the event whose edge was lost";
    EXPECT_EQ(sources.load(), irq::ACC_HIGH_G);
    EXPECT_TRUE(waitUntil([&] { return !b.chip->intPin(); }));
    b.bump();
    ASSERT_TRUE(waitUntil([&] { return events.load() >= 2; })) << "and the next one, by its edge";
    b.imu->stopInterruptDrivenReading();
    EXPECT_EQ(events.load(), 2);
}

// The first event after a start reports what fired after the start, not a
// source left in INT_STA from before.
TEST(InterruptReaderCdev, FirstEventReportsNoSourceFromBeforeTheStart) {
    WiredBench b;
    InterruptConfig c;
    c.acc_high_g.enabled = true;
    c.acc_high_g.threshold_mg = 2000;
    c.gyr_high_rate.enabled = true;
    c.gyr_high_rate.threshold_dps = 250;
    ASSERT_TRUE(b.imu->configureInterrupts(c));
    b.imu->clearInterrupt();
    b.bump();
    ASSERT_TRUE(waitUntil([&] { return b.chip->intStatus() == irq::ACC_HIGH_G; })) << "a bump before the start";
    std::mutex m;
    std::vector<uint8_t> sources;
    ASSERT_TRUE(b.imu->startInterruptEventReading(kGpioChip, kIntLine, [&](const BNO055::InterruptEvent& e) {
        std::lock_guard<std::mutex> lock(m);
        sources.push_back(e.sources);
    }));
    ASSERT_TRUE(waitUntil([&] { return !b.chip->intPin(); })) << "the start releases the latch";
    b.chip->setAngularRateDps(0, 0, 400);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !sources.empty();
    }));
    b.chip->setAngularRateDps(0, 0, 0);
    b.imu->stopInterruptDrivenReading();
    EXPECT_EQ(sources.front(), irq::GYR_HIGH_RATE);
}

TEST(InterruptReaderSysfs, KeepsDeliveringOnTheWiredChip) {
    WiredBench b;
    std::atomic<int> deliveries{0};
    ASSERT_TRUE(b.imu->startInterruptDrivenReading(17, [&](const BNO055::RawSensorData&) { ++deliveries; }));
    for (int n = 1; n <= 2; ++n) {
        b.bump();
        ASSERT_TRUE(waitUntil([&] { return deliveries.load() >= n; })) << "delivery " << n;
        ASSERT_TRUE(waitUntil([&] { return !b.chip->intPin(); })) << "release " << n;
    }
    EXPECT_EQ(deliveries.load(), 2);
    EXPECT_FALSE(b.chip->intPin());
}

TEST(InterruptReaderCdev, StartFailsOnEachBadLineWithItsReason) {
    WiredBench b;
    const std::string chip = kGpioChip;
    // Another holder of line 2.
    strix::BNO055 other(0x28, kNode);
    ASSERT_TRUE(other.startInterruptEventReading(kGpioChip, 2, nullptr));
    struct Case {
        std::string path;
        unsigned line;
        std::string error;
    };
    // What this system answers to the chip-info request on a file that is no
    // GPIO chip: ENOTTY from the kernel, ENOSYS under qemu-user, which does
    // not translate GPIO requests.
    std::string not_a_chip;
    {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        gpiochip_info info{};
        ASSERT_NE(::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
        not_a_chip = std::strerror(errno);
        ::close(fd);
    }
    const Case cases[] = {
        {"/dev/gpiochip-strix-missing", 0,
         "Failed to open GPIO chip: /dev/gpiochip-strix-missing (No such file or directory)"},
        {"/dev/null", 0, "Not a GPIO chip: /dev/null (" + not_a_chip + ")"},
        {chip, 8, "GPIO line 8 out of range (the chip has 8 lines): " + chip},
        {chip, 2, "Failed to request GPIO line: " + chip + " line 2 (Device or resource busy)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        b.logs.clear();
        EXPECT_FALSE(b.imu->startInterruptEventReading(c.path, c.line, nullptr));
        EXPECT_FALSE(BNO055::Impl::of(*b.imu).irq_thread.joinable());
        EXPECT_EQ(b.logs.texts(), std::vector<std::string>{c.error});
    }
    other.stopInterruptDrivenReading();
    EXPECT_TRUE(b.imu->startInterruptEventReading(kGpioChip, 2, nullptr)) << "the line was released";
}

// A line that goes away ends its reader with an error line, instead of a
// reader that spins or waits forever.
TEST(InterruptReaders, EndWithAnErrorWhenTheLineGoesAway) {
    {
        WiredBench b;
        ASSERT_TRUE(b.imu->startInterruptEventReading(kGpioChip, kIntLine, nullptr));
        strix_sim_gpiochip_remove(kGpioChip);
        ASSERT_TRUE(waitUntil([&] { return !BNO055::Impl::of(*b.imu).irq_running; }));
        EXPECT_EQ(b.logs.count("GPIO line went away: " + std::string(kGpioChip) + " line 3 (No such device)",
                               LogLevel::Error),
                  1);
        EXPECT_FALSE(b.logs.contains("Hardware interrupt event thread stopped."));
    }
    {
        WiredBench b;
        std::atomic<int> deliveries{0};
        ASSERT_TRUE(b.imu->startInterruptDrivenReading(17, [&](const BNO055::RawSensorData&) { ++deliveries; }));
        // Someone else unexports the line under the reader.
        const int fd = ::open("/sys/class/gpio/unexport", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "17", 2), 2);
        ::close(fd);
        ASSERT_TRUE(waitUntil([&] { return !BNO055::Impl::of(*b.imu).irq_running; }));
        EXPECT_EQ(
            b.logs.count("GPIO value file went away: /sys/class/gpio/gpio17/value (No such device)", LogLevel::Error),
            1);
        EXPECT_EQ(deliveries.load(), 0) << "no reading without an edge";
    }
}

}  // namespace
}  // namespace strix::test
