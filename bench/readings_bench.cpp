// Cost of a reading: the driver's getAllDataNoexcept and a single accelerometer
// reading over a transport that only copies memory, beside the bare cost of
// that transport call plus one uncontended mutex lock and unlock.
#include <benchmark/benchmark.h>

#include <mutex>

#include "support/memory_transport.hpp"

namespace {

using strix::BNO055;
using strix::testing::MemoryTransport;

void BM_GetAllDataNoexcept(benchmark::State& state) {
    BNO055 imu(std::make_unique<MemoryTransport>());
    for (auto _ : state) benchmark::DoNotOptimize(imu.getAllDataNoexcept());
}
BENCHMARK(BM_GetAllDataNoexcept);

void BM_GetAccelerometerNoexcept(benchmark::State& state) {
    BNO055 imu(std::make_unique<MemoryTransport>());
    for (auto _ : state) benchmark::DoNotOptimize(imu.getAccelerometerNoexcept());
}
BENCHMARK(BM_GetAccelerometerNoexcept);

template <int N>
void BM_BareTransportAndMutex(benchmark::State& state) {
    std::unique_ptr<strix::Transport> t = std::make_unique<MemoryTransport>();
    std::mutex m;
    uint8_t buf[N];
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m);
        benchmark::DoNotOptimize(t->readLen(strix::reg::ACC_DATA_X_LSB, buf, N));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_TEMPLATE(BM_BareTransportAndMutex, 45);
BENCHMARK_TEMPLATE(BM_BareTransportAndMutex, 6);

}  // namespace

BENCHMARK_MAIN();
