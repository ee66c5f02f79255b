// The chip's identity and health: two burst reads, the fields they fill,
// and the names of the status and error codes.
#include "bench.hpp"

namespace strix::test {
namespace {

TEST(SystemInfo, TwoBurstsFillEveryField) {
    Bench b;
    // Values unlike the virtual chip's own, so that each field shows where it came from.
    b.chip->poke(0, reg::SW_REV_ID_LSB, 0x11);
    b.chip->poke(0, reg::SW_REV_ID_MSB, 0x03);
    b.chip->poke(0, reg::BL_REV_ID, 0x21);
    b.chip->poke(0, reg::ST_RESULT, 0x0D);  // the magnetometer failed its self-test
    b.chip->poke(0, reg::SYS_ERR, 0x03);
    b.chip->clearLog();

    const SystemInfo info = b.imu->getSystemInfo();
    EXPECT_EQ(info.chip_id, 0xA0);
    EXPECT_EQ(info.acc_id, 0xFB);
    EXPECT_EQ(info.mag_id, 0x32);
    EXPECT_EQ(info.gyr_id, 0x0F);
    EXPECT_EQ(info.sw_rev, 0x0311);
    EXPECT_EQ(info.bl_rev, 0x21);
    EXPECT_EQ(info.st_result, 0x0D);
    EXPECT_EQ(info.sys_status, 1);  // a chip with a system error reports the error state
    EXPECT_EQ(info.sys_err, 3);

    const auto log = b.chip->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].reg, reg::CHIP_ID);
    EXPECT_EQ(log[0].data.size(), 7u);
    EXPECT_EQ(log[1].reg, reg::ST_RESULT);
    EXPECT_EQ(log[1].data.size(), 5u);
}

TEST(SystemInfo, FailedReadIsReported) {
    Bench b;
    b.chip->unplug();
    EXPECT_FALSE(b.imu->getSystemInfoNoexcept());
    EXPECT_THROW(b.imu->getSystemInfo(), IMUError);
}

TEST(SystemInfo, CodesAreNamed) {
    const std::pair<uint8_t, const char*> statuses[] = {
        {0, "idle"}, {1, "system error"}, {5, "sensor fusion algorithm running"}, {7, "unknown"}};
    for (const auto& [code, name] : statuses) EXPECT_STREQ(systemStatusName(code), name) << int(code);
    const std::pair<uint8_t, const char*> errors[] = {
        {0, "no error"}, {3, "self-test result failed"}, {0x0A, "sensor configuration error"}, {0x0B, "unknown"}};
    for (const auto& [code, name] : errors) EXPECT_STREQ(systemErrorName(code), name) << int(code);
}

}  // namespace
}  // namespace strix::test
