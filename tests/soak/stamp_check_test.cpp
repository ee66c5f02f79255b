// The checker the soak and the chaos tests rely on: it must reject every
// kind of wrong reading, or their zero would prove nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "soak/stamp_check.hpp"

namespace strix::soak {
namespace {

// The floats the driver would deliver for these register bytes.
Vector3 asVector(const uint8_t* b, float scale) {
    auto v = [&](int i) { return static_cast<float>(static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8)) * scale; };
    return Vector3{v(0), v(1), v(2)};
}

TEST(StampCheck, ValuesGoBackToTheirRegisterWordsExactly) {
    for (float scale : {SCALE_ACCEL, SCALE_MAG, SCALE_ANGLE, SCALE_QUAT}) {
        for (int w : {-32768, -32767, -1, 0, 1, 12345, 32767}) {
            const float x = static_cast<float>(static_cast<int16_t>(w)) * scale;
            ASSERT_EQ(registerValue(x, scale), static_cast<int16_t>(w)) << scale;
        }
        EXPECT_FALSE(registerValue(0.5f * scale, scale).has_value()) << "half a step is no register value";
    }
}

TEST(StampCheck, OnlyTheChipsAnswerToThatReadPasses) {
    // A clock of the test's own: each pair of reads in an update period of
    // its own.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    auto chip =
        sim::makeChip().stampedFrames(true).clock([now] { return std::chrono::nanoseconds(now->load()); }).build();
    auto nextUpdate = [&] { *now += std::chrono::nanoseconds(std::chrono::milliseconds(10)).count(); };
    uint8_t acc1[6], mag1[6], acc2[6], mag2[6];
    ASSERT_TRUE(chip->read(reg::ACC_DATA_X_LSB, acc1, 6));
    ASSERT_TRUE(chip->read(reg::MAG_DATA_X_LSB, mag1, 6));
    nextUpdate();
    ASSERT_TRUE(chip->read(reg::ACC_DATA_X_LSB, acc2, 6));
    ASSERT_TRUE(chip->read(reg::MAG_DATA_X_LSB, mag2, 6));
    // The magnetometer words are drawn from the frame: a mix of two frames
    // is neither.
    const uint8_t mixed[6] = {mag2[0], mag2[1], mag1[2], mag1[3], mag1[4], mag1[5]};
    const uint8_t shifted[6] = {acc2[1], acc2[2], acc2[3], acc2[4], acc2[5], 0};
    const uint8_t zeros[6] = {};

    struct Case {
        const char* name;
        uint8_t reg;
        float scale;
        const uint8_t* bytes;
        bool ok;
    };
    const Case cases[] = {
        {"served", reg::MAG_DATA_X_LSB, SCALE_MAG, mag2, true},
        {"another register's answer", reg::ACC_DATA_X_LSB, SCALE_ACCEL, mag2, false},
        {"two frames mixed", reg::MAG_DATA_X_LSB, SCALE_MAG, mixed, false},
        {"shifted by a byte", reg::ACC_DATA_X_LSB, SCALE_ACCEL, shifted, false},
        {"zeros", reg::ACC_DATA_X_LSB, SCALE_ACCEL, zeros, false},
    };
    for (const Case& c : cases) {
        FrameSequence seq(chip);
        EXPECT_EQ(seq.check(c.name, c.reg, 6, bytesOf(asVector(c.bytes, c.scale), c.scale)).ok, c.ok) << c.name;
    }

    FrameSequence seq(chip);
    EXPECT_TRUE(seq.check("newer", reg::ACC_DATA_X_LSB, 6, Bytes(acc2, acc2 + 6)).ok);
    EXPECT_TRUE(seq.check("the same frame again", reg::ACC_DATA_X_LSB, 6, Bytes(acc2, acc2 + 6)).ok);
    const Verdict older = seq.check("older", reg::ACC_DATA_X_LSB, 6, Bytes(acc1, acc1 + 6));
    EXPECT_FALSE(older.ok) << "an older frame after a newer one";
    EXPECT_FALSE(seq.check("not a value", reg::ACC_DATA_X_LSB, 6, std::nullopt).ok);
}

TEST(StampCheck, BurstsCarryTheirFrameAndTemperature) {
    auto chip = sim::makeChip().stampedFrames(true).build();
    chip->poke(0, reg::OPR_MODE, 0);  // the stamp holds in Config mode too
    uint8_t all[45];
    ASSERT_TRUE(chip->read(reg::ACC_DATA_X_LSB, all, 45));
    const auto served = chip->findServedFrame(reg::ACC_DATA_X_LSB, all, 45);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->frame, chip->lastFrame());
    const auto stamp = sim::stampBlock(served->frame);
    EXPECT_TRUE(std::equal(stamp.begin(), stamp.end(), all));
    uint8_t temp = 0;
    ASSERT_TRUE(chip->read(reg::TEMP, &temp, 1));
    FrameSequence seq(chip);
    EXPECT_TRUE(seq.checkTemperature(static_cast<int8_t>(temp)).ok);
    EXPECT_FALSE(seq.checkTemperature(static_cast<int8_t>(0xA0)).ok) << "the chip identity is no temperature";
    // The same 45 bytes were never the answer to an 18-byte read.
    EXPECT_FALSE(chip->findServedFrame(reg::ACC_DATA_X_LSB, all, 18).has_value());
}

}  // namespace
}  // namespace strix::soak
