// The bus layer: retry counts, back-off pauses, counters, log lines, opening
// failures, logger, lifecycle and moves.
#include <sstream>

#include "bench.hpp"

namespace strix::test {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::vector<nanoseconds> repeat(nanoseconds d, int n) { return std::vector<nanoseconds>(static_cast<size_t>(n), d); }

std::vector<nanoseconds> concat(std::initializer_list<std::vector<nanoseconds>> parts) {
    std::vector<nanoseconds> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(BusLayer, ConstructorsTouchNothing) {
    ::testing::internal::CaptureStderr();
    {
        BNO055 i2c(0x28, "/nonexistent/i2c-7");
        BNO055 uart(BNO055::UARTConfig{"/nonexistent/tty", 115200, 0.1, false});
        auto counters = std::make_shared<sim::TransportCounters>();
        BNO055 injected(sim::makeTransport(sim::makeChip().build(), counters));
        for (BNO055* imu : {&i2c, &uart, &injected}) {
            const Diagnostics d = imu->getDiagnostics();
            EXPECT_EQ(d.write_failures + d.read_failures + d.reconnect_attempts, 0u);
        }
        EXPECT_EQ(counters->opens, 0);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(BusLayer, UARTConfigDefaults) {
    const BNO055::UARTConfig config;
    EXPECT_EQ(config.device, "/dev/ttyUSB0");
    EXPECT_EQ(config.baud, 115200);
    EXPECT_EQ(config.timeout, 0.1);
    EXPECT_FALSE(config.low_latency);
}

TEST(BusLayer, ReadLenOnDeadBusDropsFrameWithoutRecovery) {
    Bench b;
    b.chip->unplug();
    tc::FastSleep fast;
    uint8_t buf[6];
    EXPECT_FALSE(b.impl().readLen(reg::ACC_DATA_X_LSB, buf, 6, 5));
    const Diagnostics d = b.imu->getDiagnostics();
    EXPECT_EQ(d.read_failures, 6u);
    EXPECT_EQ(d.reconnect_attempts, 0u);
    EXPECT_EQ(b.logs.texts(), std::vector<std::string>{"I2C/UART readLen drop (frame skipped)"});
    EXPECT_EQ(b.logs.lines()[0].level, LogLevel::Warning);
    // Growing back-off of 0.5 ms steps, then the close and reopen.
    EXPECT_EQ(tc::takeRecordedSleeps(),
              (std::vector<nanoseconds>{500us, 1000us, 1500us, 2000us, 2500us}));
    EXPECT_EQ(b.counters->closes, 1);
    EXPECT_EQ(b.counters->opens, 2);
}

TEST(BusLayer, ReadLenRecoversOnLastResortReopen) {
    Bench b;
    b.chip->failNext(5);
    tc::FastSleep fast;
    uint8_t id[1];
    EXPECT_TRUE(b.impl().readLen(reg::CHIP_ID, id, 1, 5));
    EXPECT_EQ(id[0], 0xA0);
    EXPECT_EQ(b.imu->getDiagnostics().read_failures, 5u);
    EXPECT_TRUE(b.logs.lines().empty());
}

struct PolicyCase {
    const char* name;
    const char* retry_msg;
    const char* final_msg;
    bool is_read;
    std::function<bool(BNO055::Impl&)> call;
};

class SingleRegisterPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(SingleRegisterPolicy, DeadBusRetriesThreeTimesThenRecoversOnceAndFails) {
    const PolicyCase& c = GetParam();
    Bench b;
    b.chip->unplug();
    tc::FastSleep fast;
    EXPECT_FALSE(c.call(b.impl()));
    const Diagnostics d = b.imu->getDiagnostics();
    EXPECT_EQ(c.is_read ? d.read_failures : d.write_failures, 4u);
    EXPECT_EQ(c.is_read ? d.write_failures : d.read_failures, 0u);
    EXPECT_EQ(d.reconnect_attempts, 1u);
    const std::vector<std::string> expected = {
        c.retry_msg,
        c.retry_msg,
        c.retry_msg,
        "Attempting to reconnect I2C and reinitialize BNO055...",
        "Reconnection failed: BNO055 not detected or failed to boot",
        c.final_msg,
    };
    EXPECT_EQ(b.logs.texts(), expected);
    EXPECT_EQ(b.logs.lines().back().level, LogLevel::Error);
    // 5 ms after every failed attempt, then recovery: 100 ms closed and 100
    // detection polls 10 ms apart.
    EXPECT_EQ(tc::takeRecordedSleeps(), concat({repeat(5ms, 3), {100ms}, repeat(10ms, 100)}));
}

TEST_P(SingleRegisterPolicy, RecoveryThenOneMoreAttemptSucceeds) {
    const PolicyCase& c = GetParam();
    Bench b;
    b.chip->failNext(3);
    tc::FastSleep fast;
    EXPECT_TRUE(c.call(b.impl()));
    const Diagnostics d = b.imu->getDiagnostics();
    EXPECT_EQ(c.is_read ? d.read_failures : d.write_failures, 3u);
    EXPECT_EQ(d.reconnect_attempts, 1u);
    EXPECT_EQ(b.logs.count(c.retry_msg, LogLevel::Warning), 3);
    EXPECT_TRUE(b.logs.contains("BNO055 reconnected; no configuration recorded to restore"));
    EXPECT_EQ(b.chip->resetCount(), 0u);
    EXPECT_FALSE(b.logs.contains(c.final_msg));
}

const uint8_t kBlock[22] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

INSTANTIATE_TEST_SUITE_P(
    Primitives, SingleRegisterPolicy,
    ::testing::Values(
        PolicyCase{"read8", "I2C/UART read failed, retrying...", "I2C/UART read failed permanently", true,
                   [](BNO055::Impl& d) {
                       uint8_t v = 0;
                       return d.read8(reg::CHIP_ID, v, 3);
                   }},
        PolicyCase{"write8", "I2C/UART write failed, retrying...", "I2C/UART write failed permanently", false,
                   [](BNO055::Impl& d) { return d.write8(reg::PAGE_ID, 0, 3); }},
        PolicyCase{"writeLen", "I2C/UART writeLen failed, retrying...", "I2C/UART writeLen failed permanently",
                   false, [](BNO055::Impl& d) { return d.writeLen(reg::ACC_OFFSET_X_LSB, kBlock, 22, 3); }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BusLayer, TransportThatWillNotOpenFailsSilentlyPerAttempt) {
    Bench b;
    b.counters->open_result = false;
    uint8_t buf[6];
    tc::FastSleep fast;
    EXPECT_FALSE(b.impl().readLen(reg::ACC_DATA_X_LSB, buf, 6, 5));
    EXPECT_EQ(b.imu->getDiagnostics().read_failures, 6u);
    EXPECT_EQ(b.logs.texts(), std::vector<std::string>{"I2C/UART readLen drop (frame skipped)"});
    EXPECT_EQ(b.counters->opens, 6);
    EXPECT_EQ(b.counters->closes, 0);
}

TEST(BusLayer, DestructionClosesAnOpenTransportOnceThenDestroysIt) {
    auto counters = std::make_shared<sim::TransportCounters>();
    {
        BNO055 imu(sim::makeTransport(sim::makeChip().build(), counters));
        ASSERT_TRUE(imu.getAccelerometerNoexcept().has_value());
    }
    EXPECT_EQ(counters->opens, 1);
    EXPECT_EQ(counters->closes, 1);
    EXPECT_EQ(counters->destroyed, 1);

    auto unopened = std::make_shared<sim::TransportCounters>();
    { BNO055 imu(sim::makeTransport(sim::makeChip().build(), unopened)); }
    EXPECT_EQ(unopened->closes, 0);
    EXPECT_EQ(unopened->destroyed, 1);
}

TEST(BusLayer, RawWritesGoStraightToTheTransport) {
    Bench b;
    BNO055::Impl& d = b.impl();
    ASSERT_TRUE(b.imu->getAccelerometerNoexcept());  // opens the transport
    // Through a transport the count is passed on, even beyond 31.
    uint8_t block[32] = {};
    EXPECT_TRUE(d.write8_raw(reg::PAGE_ID, 0));
    EXPECT_TRUE(d.writeLen_raw(reg::ACC_OFFSET_X_LSB, block, 32));
    EXPECT_EQ(b.counters->writeLen, 1);
    EXPECT_EQ(b.imu->getDiagnostics().write_failures, 0u);
}

TEST(BusLayer, EachPrimitiveReachesItsOwnTransportCall) {
    Bench b;
    uint8_t v = 0;
    ASSERT_TRUE(b.impl().read8(reg::CHIP_ID, v, 3));
    ASSERT_TRUE(b.impl().readLen(reg::CHIP_ID, &v, 1, 5));  // a one-byte block is still a block
    ASSERT_TRUE(b.impl().write8(reg::PAGE_ID, 0, 3));
    ASSERT_TRUE(b.impl().writeLen(reg::PAGE_ID, &v, 1, 3));
    EXPECT_EQ(b.counters->read8, 1);
    EXPECT_EQ(b.counters->readLen, 1);
    EXPECT_EQ(b.counters->write8, 1);
    EXPECT_EQ(b.counters->writeLen, 1);
}

TEST(BusLayer, StandardErrorLineFormatAndLoggerSwitch) {
    Bench b;
    b.chip->unplug();
    uint8_t buf[2];
    tc::FastSleep fast;

    b.imu->setLogger(nullptr);
    ::testing::internal::CaptureStderr();
    b.impl().readLen(reg::ACC_DATA_X_LSB, buf, 2, 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[strix::BNO055] [WARNING] I2C/UART readLen drop (frame skipped)\n");

    LogCapture logs;
    b.imu->setLogger(logs.logger());
    ::testing::internal::CaptureStderr();
    b.impl().readLen(reg::ACC_DATA_X_LSB, buf, 2, 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(logs.count("I2C/UART readLen drop (frame skipped)", LogLevel::Warning), 1);
}

// A foreground call failing in a loop wrote its lines on every call. On
// standard error an identical line now shows three times, the third saying
// that repeats are suppressed; the counters still count every failure.
TEST(BusLayer, StandardErrorShowsARepeatedLineThreeTimesPerWindow) {
    Bench b;
    b.chip->unplug();
    tc::FastSleep fast;
    b.imu->setLogger(nullptr);
    constexpr int CALLS = 20;
    const std::string line = "[strix::BNO055] [ERROR] I2C/UART write failed permanently";
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < CALLS; ++i) EXPECT_FALSE(b.impl().write8(reg::PAGE_ID, 0, 3));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::istringstream err(::testing::internal::GetCapturedStderr());
    std::vector<std::string> shown;
    for (std::string l; std::getline(err, l);)
        if (l.rfind(line, 0) == 0) shown.push_back(l);
    EXPECT_EQ(b.imu->getDiagnostics().write_failures, static_cast<uint32_t>(CALLS * 4));
    // Each 10 s window shows at most three; a loop this short stays in one.
    if (elapsed >= 10s) GTEST_SKIP() << "the loop outlasted one window";
    EXPECT_EQ(shown, (std::vector<std::string>{line, line, line + " (repeats suppressed for 10 s)"}));
}

struct OpenFailure {
    const char* name;
    std::string device;
    std::string message;
};

class I2COpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(I2COpenFailure, BeginFailsWithTheReason) {
    const OpenFailure& c = GetParam();
    BNO055 imu(0x28, c.device);
    LogCapture logs;
    imu.setLogger(logs.logger());
    EXPECT_FALSE(imu.begin());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, LogLevel::Error);
    EXPECT_EQ(logs.lines()[0].text, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, I2COpenFailure,
    ::testing::Values(
        OpenFailure{"missing", "/nonexistent/i2c-9", "Failed to open I2C device: /nonexistent/i2c-9"},
        OpenFailure{"directory", "/tmp", "Failed to open I2C device: /tmp"},
        // Opens, but the I2C_SLAVE request is not understood.
        OpenFailure{"dev_null", "/dev/null", "Failed to set I2C slave address"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BusLayer, UartOpenFailureNamesThePort) {
    BNO055 imu(BNO055::UARTConfig{"/nonexistent/ttyUSB9", 115200, 0.1, false});
    LogCapture logs;
    imu.setLogger(logs.logger());
    EXPECT_FALSE(imu.begin());
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"Failed to open UART port: /nonexistent/ttyUSB9"});
}

TEST(BusLayer, MovesKeepTheSensorUsable) {
    auto counters = std::make_shared<sim::TransportCounters>();
    BNO055 a(sim::makeTransport(sim::makeChip().build(), counters));
    ASSERT_TRUE(a.getAccelerometerNoexcept());

    BNO055& alias = a;
    a = std::move(alias);  // self-move
    EXPECT_TRUE(a.getAccelerometerNoexcept());

    BNO055 b(std::move(a));
    EXPECT_TRUE(b.getAccelerometerNoexcept());

    auto other_counters = std::make_shared<sim::TransportCounters>();
    BNO055 c(sim::makeTransport(sim::makeChip().build(), other_counters));
    ASSERT_TRUE(c.getAccelerometerNoexcept());
    c = std::move(b);  // gives up its own sensor: closed and destroyed now
    EXPECT_EQ(other_counters->closes, 1);
    EXPECT_EQ(other_counters->destroyed, 1);
    EXPECT_TRUE(c.getAccelerometerNoexcept());
    EXPECT_EQ(counters->destroyed, 0);
}  // the moved-from a and b are destroyed without touching anything

}  // namespace
}  // namespace strix::test
