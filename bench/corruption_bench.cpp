// Readings over a bus that corrupts bytes (bit 7 set, as a Raspberry Pi's
// I2C controller does) on the virtual chip, at 1 byte in 1,000 and 1 in
// 100, in NDOF and AMG: corrupted readings the driver still delivered,
// readings it refused and read again, calls that failed, and the CPU cost
// of the checks beside the cost of a whole getAllDataNoexcept.
//
// The chip serves stamped frames (plausible readings drawn from a frame
// number), so a delivered reading is corrupted exactly when its bytes are
// no answer the chip gave.
#include <benchmark/benchmark.h>

#include "plausibility.hpp"
#include "soak/stamp_check.hpp"
#include "support/memory_transport.hpp"

namespace {

using namespace strix;
using namespace std::chrono_literals;

struct Sensor {
    std::shared_ptr<sim::VirtualChip> chip;
    std::unique_ptr<BNO055> imu;
    Sensor(OpMode mode, double rate) {
        chip = sim::makeChip().stampedFrames(true).bootTime(500ms).seed(9).build();
        imu = std::make_unique<BNO055>(sim::makeTransport(chip));
        imu->setLogger([](LogLevel, std::string_view) {});
        imu->begin(mode);
        chip->keepLog(false);
        chip->setCorruptionRate(rate);
    }
};

// Arguments: mode (0 NDOF, 1 AMG), bytes per corrupted byte.
void BM_CorruptedBus(benchmark::State& state) {
    const OpMode mode = state.range(0) == 0 ? OpMode::NDOF : OpMode::AMG;
    Sensor s(mode, 1.0 / static_cast<double>(state.range(1)));
    uint64_t readings = 0, delivered = 0, corrupted = 0, unseen = 0, failed = 0;
    const soak::Bytes unseen_mask = soak::unseenCorruption(reg::ACC_DATA_X_LSB, val::ALL_DATA_LEN);
    for (auto _ : state) {
        ++readings;
        const auto d = s.imu->getAllDataNoexcept();
        if (!d) {
            ++failed;
            continue;
        }
        ++delivered;
        const auto bytes = soak::bytesOf(*d);
        if (!bytes || !s.chip->findServedFrame(reg::ACC_DATA_X_LSB, bytes->data(), bytes->size())) {
            // Beyond bit 7 of a magnetometer or gyroscope low byte, or only there.
            if (!bytes ||
                !s.chip->findServedFrame(reg::ACC_DATA_X_LSB, bytes->data(), bytes->size(), unseen_mask.data()))
                ++corrupted;
            else
                ++unseen;
        }
    }
    const double n = static_cast<double>(readings);
    state.counters["corrupted_delivered"] = static_cast<double>(corrupted);
    state.counters["mag_gyro_low_bit7_only"] = static_cast<double>(unseen);
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["rereads_per_1000"] = 1000.0 * s.imu->getDiagnostics().corrupt_reads / n;
    state.counters["failed_per_1000"] = 1000.0 * static_cast<double>(failed) / n;
    state.SetLabel(std::string(mode == OpMode::NDOF ? "NDOF" : "AMG") + ", 1 byte in " +
                   std::to_string(state.range(1)));
}
BENCHMARK(BM_CorruptedBus)->ArgsProduct({{0, 1}, {1000, 100}})->Iterations(100000)->Unit(benchmark::kMicrosecond);

// The checks alone, on a reading the chip gave.
void BM_ChecksOfOneBurst(benchmark::State& state) {
    const OpMode mode = state.range(0) == 0 ? OpMode::NDOF : OpMode::AMG;
    Sensor s(mode, 0);
    uint8_t block[45];
    s.chip->read(reg::ACC_DATA_X_LSB, block, sizeof block);
    const plausibility::Context context{mode, static_cast<uint8_t>(AxisMapConfig::P1)};
    for (auto _ : state) benchmark::DoNotOptimize(plausibility::allData(block, context));
    state.SetLabel(mode == OpMode::NDOF ? "NDOF" : "AMG");
}
BENCHMARK(BM_ChecksOfOneBurst)->Arg(0)->Arg(1);

// A whole reading, checks included: over the virtual chip, and over a
// transport that only copies memory (the driver's own cost).
void BM_GetAllDataNoexceptVirtualChip(benchmark::State& state) {
    Sensor s(OpMode::NDOF, 0);
    for (auto _ : state) benchmark::DoNotOptimize(s.imu->getAllDataNoexcept());
}
BENCHMARK(BM_GetAllDataNoexceptVirtualChip);

void BM_GetAllDataNoexceptMemory(benchmark::State& state) {
    BNO055 imu(std::make_unique<testing::MemoryTransport>());
    for (auto _ : state) benchmark::DoNotOptimize(imu.getAllDataNoexcept());
}
BENCHMARK(BM_GetAllDataNoexceptMemory);

}  // namespace

BENCHMARK_MAIN();
