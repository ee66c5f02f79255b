// The test clock: which sleeps it skips, what it records, how its virtual
// clock moves.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "clock_probe.h"
#include "strix/bno055.hpp"
#include "strix/sim/virtual_chip.hpp"
#include "support/testclock.hpp"

namespace strix::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr const char* kProbe = "libstrix_clock_probe.so";

class TestClock : public ::testing::Test {
protected:
    void SetUp() override { takeRecordedSleeps(); }
    void TearDown() override {
        setFastSleep(false);
        setSleepFilter("libstrix.so");
        takeRecordedSleeps();
    }
};

TEST_F(TestClock, SkipsAndRecordsTheFilteredLibrarysSleeps) {
    setSleepFilter(kProbe);
    const nanoseconds before = virtualNow();
    {
        FastSleep fast;
        probe_nanosleep(nanoseconds(5s).count());
        probe_clock_nanosleep(nanoseconds(2s).count());
        probe_usleep(300'000);
        probe_sleep(60);
        ::usleep(1000);  // the test's own sleep: real, not recorded
    }
    EXPECT_FALSE(fastSleep()) << "the guard restores the previous state";
    EXPECT_EQ(takeRecordedSleeps(), (std::vector<nanoseconds>{5s, 2s, 300ms, 60s}));
    EXPECT_GE(virtualNow() - before, 5s + 2s + 300ms + 60s);
    EXPECT_TRUE(takeRecordedSleeps().empty()) << "taking clears the record";
}

TEST_F(TestClock, OtherCallersAndFastSleepOffSleepForReal) {
    {
        FastSleep fast;
        probe_nanosleep(nanoseconds(1ms).count());  // the default filter names the driver only
    }
    setSleepFilter(kProbe);
    probe_nanosleep(nanoseconds(1ms).count());  // fast sleep off
    EXPECT_TRUE(takeRecordedSleeps().empty());
}

TEST_F(TestClock, SkipsTheDriversPausesAndTheChipFollows) {
    auto chip = sim::makeChip().clock(virtualNow).bootTime(500ms).build();
    BNO055 imu(sim::makeTransport(chip));
    imu.setLogger([](LogLevel, std::string_view) {});
    FastSleep fast;
    ASSERT_TRUE(imu.begin(OpMode::NDOF));
    const auto sleeps = takeRecordedSleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 600ms), sleeps.end()) << "the pause after the reset";
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 19ms), sleeps.end()) << "the switch to Config";
    EXPECT_EQ(chip->mode(), OpMode::NDOF);
}

}  // namespace
}  // namespace strix::testing
