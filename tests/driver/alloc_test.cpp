// The reading path allocates nothing per reading: readers run it at hundreds
// of hertz on small boards for weeks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/memory_transport.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace strix::test {
namespace {

TEST(ReadingPath, AllocatesNoHeapMemoryPerReading) {
    // The count sees the library's own allocations (its Impl, here).
    const long at_start = g_allocations.load();
    { BNO055 probe(0x28, "/dev/i2c-1"); }
    ASSERT_GT(g_allocations.load(), at_start);

    BNO055 imu(std::make_unique<testing::MemoryTransport>());
    ASSERT_TRUE(imu.getAllDataNoexcept());  // the first transfer opens the bus
    const long before = g_allocations.load();
    float sink = 0;
    for (int i = 0; i < 10000; ++i) {
        sink += imu.getAllDataNoexcept()->accel.x;
        sink += imu.getRawSensorDataNoexcept()->gyro.z;
        sink += imu.getAccelerometerNoexcept()->y;
        sink += imu.getQuaternionNoexcept()->w;
        sink += *imu.getTemperatureNoexcept();
        sink += imu.getCalibrationStatus().sys;
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_NE(sink, 0.0f);
}

}  // namespace
}  // namespace strix::test
