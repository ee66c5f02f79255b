// Connection recovery: detection, reset, boot wait and the restore table.
#include "bench.hpp"

namespace strix::test {
namespace {

using std::chrono::nanoseconds;

bool runReconnect(Bench& b) {
    std::lock_guard<std::mutex> lock(b.impl().bus_mutex);
    return b.impl().reconnect();
}

// Everything written after the last system reset, in order.
std::vector<sim::Transaction> writesAfterReset(const std::vector<sim::Transaction>& log) {
    std::vector<sim::Transaction> out;
    for (const auto& t : log) {
        if (t.kind != sim::Transaction::Kind::Write || !t.ok) continue;
        if (t.reg == reg::SYS_TRIGGER && t.data.size() == 1 && t.data[0] == val::SYS_RST) {
            out.clear();
            continue;
        }
        out.push_back(t);
    }
    return out;
}

TEST(Recovery, RestoresTheRecordedConfigurationInOrder) {
    Bench b(virtualChip().bootTime(500ms));
    tc::FastSleep fast;
    ASSERT_TRUE(b.imu->begin(OpMode::NDOF));
    b.imu->setAxisRemap(AxisMapConfig::P0);
    b.imu->setAxisSign(AxisMapSign::P3);
    b.imu->setExtCrystalUse(true);
    OffsetsBlock block;
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x40 + i);
    b.imu->setSensorOffsets(block);
    b.chip->clearLog();
    tc::takeRecordedSleeps();
    const uint32_t before = b.imu->getDiagnostics().reconnect_attempts;

    ASSERT_TRUE(runReconnect(b));

    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> got;
    for (const auto& t : writesAfterReset(b.chip->log())) got.push_back({t.reg, t.data});
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> expected = {
        {reg::PWR_MODE, {0x00}},        {reg::PAGE_ID, {0x00}},       {reg::SYS_TRIGGER, {0x80}},
        {reg::UNIT_SEL, {0x00}},        {reg::OPR_MODE, {0x00}},      {reg::AXIS_MAP_CONFIG, {0x21}},
        {reg::AXIS_MAP_SIGN, {0x02}},   {reg::ACC_OFFSET_X_LSB, std::vector<uint8_t>(block.begin(), block.end())},
        {reg::OPR_MODE, {0x0C}},
    };
    EXPECT_EQ(got, expected);
    // The chip really holds the configuration again.
    EXPECT_EQ(b.chip->peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(b.chip->peek(0, reg::AXIS_MAP_SIGN), 0x02);
    EXPECT_EQ(b.chip->offsets(), block);
    EXPECT_EQ(b.chip->mode(), OpMode::NDOF);

    // 100 ms closed; 600 ms after the reset, then the chip answers after
    // 500 ms of boot with no poll pause needed; 50 ms; the restore pauses.
    const std::vector<nanoseconds> sleeps = tc::takeRecordedSleeps();
    const std::vector<nanoseconds> expected_sleeps = {100ms, 600ms, 50ms, 10ms, 10ms, 10ms,
                                                      25ms,  10ms,  10ms, 10ms, 30ms};
    EXPECT_EQ(sleeps, expected_sleeps);
    EXPECT_EQ(b.imu->getDiagnostics().reconnect_attempts, before + 1);
    EXPECT_EQ(b.logs.texts(), (std::vector<std::string>{"Attempting to reconnect I2C and reinitialize BNO055...",
                                                        "BNO055 reconnected successfully and state restored"}));
}

TEST(Recovery, WithoutValidOffsetsNoBlockIsWrittenAndConfigIsWrittenTwice) {
    Bench b(virtualChip().bootTime(500ms));
    tc::FastSleep fast;
    ASSERT_TRUE(runReconnect(b));
    std::vector<Write> writes;
    for (const auto& t : writesAfterReset(b.chip->log())) {
        ASSERT_EQ(t.data.size(), 1u) << "no offsets block without valid offsets";
        writes.push_back({t.page, t.reg, t.data[0]});
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[2], (Write{0, reg::SYS_TRIGGER, 0x00}));  // internal oscillator
    EXPECT_EQ(writes[4], (Write{0, reg::OPR_MODE, 0x00}));
    EXPECT_EQ(writes.back(), (Write{0, reg::OPR_MODE, 0x00}));  // current_mode is Config
}

TEST(Recovery, TransportIsClosedReopenedAndServedByItsOwnCalls) {
    Bench b(virtualChip().bootTime(500ms));
    tc::FastSleep fast;
    ASSERT_TRUE(b.imu->getAccelerometerNoexcept());  // opens the transport
    const sim::TransportCounters& c = *b.counters;
    const int closes = c.closes, opens = c.opens, read8 = c.read8, write8 = c.write8, writeLen = c.writeLen;
    ASSERT_TRUE(runReconnect(b));
    EXPECT_EQ(c.closes - closes, 1);
    EXPECT_EQ(c.opens - opens, 1);
    EXPECT_GE(c.read8 - read8, 2);  // detection and boot wait
    EXPECT_EQ(c.write8 - write8, 9);
    EXPECT_EQ(c.writeLen - writeLen, 0);
}

TEST(Recovery, ForeignChipFailsDetection) {
    Bench b(virtualChip().chipId(0x32));
    tc::FastSleep fast;
    EXPECT_FALSE(runReconnect(b));
    EXPECT_EQ(b.logs.lines().back().text, "Reconnection failed: BNO055 not detected or failed to boot");
    EXPECT_EQ(b.chip->resetCount(), 0u);
    EXPECT_EQ(b.imu->getDiagnostics().reconnect_attempts, 1u);
}

TEST(Recovery, ChipSilentAfterResetFailsTheBootWait) {
    Bench b(virtualChip());
    b.chip->setSilentAfterReset(true);
    tc::FastSleep fast;
    EXPECT_FALSE(runReconnect(b));
    EXPECT_EQ(b.logs.lines().back().text, "Reconnection failed: BNO055 did not boot after reset");
    EXPECT_EQ(b.chip->resetCount(), 1u);
    // 100 ms, 600 ms, then 50 boot polls 10 ms apart.
    const auto sleeps = tc::takeRecordedSleeps();
    EXPECT_EQ(sleeps.size(), 52u);
}

TEST(Recovery, RestoresAfterUnplugAndReplugThroughAFailingRead) {
    Bench b(virtualChip().bootTime(500ms));
    tc::FastSleep fast;
    ASSERT_TRUE(b.imu->begin(OpMode::IMUPlus));
    b.imu->setAxisRemap(AxisMapConfig::P5);
    b.chip->unplug();
    b.chip->replug();  // power cycle: the chip forgets everything
    EXPECT_EQ(b.chip->peek(0, reg::AXIS_MAP_CONFIG), 0x24);
    // A temperature read fails on the still-booting chip; recovery restores.
    b.chip->failNext(3);
    ASSERT_TRUE(b.imu->getTemperatureNoexcept());
    EXPECT_EQ(b.chip->peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(b.chip->mode(), OpMode::IMUPlus);
}

}  // namespace
}  // namespace strix::test
