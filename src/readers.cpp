// Background readers: the AllData and raw polling threads. The interrupt
// readers are in interrupt_reader.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bno055_impl.hpp"
#include "reader_thread.hpp"

namespace strix {

namespace {

using Clock = std::chrono::steady_clock;

// Periods beyond this are no meaningful rate (and overflow the conversion).
constexpr double MAX_PERIOD_US = 9.0e18;

bool validRate(BNO055::Impl& d, double rate_hz) {
    if (std::isfinite(rate_hz) && rate_hz > 0.0 && 1e6 / rate_hz < MAX_PERIOD_US) return true;
    d.log(LogLevel::Error, "Refusing to start reader: invalid rate " + std::to_string(rate_hz) + " Hz");
    return false;
}

// "Async burst read recovered after 97 failed readings over 2.0 s (194
// repeated log lines suppressed)".
std::string backLine(bool all_data, uint64_t failed, Clock::duration span, uint64_t suppressed) {
    char text[160];
    const int n =
        std::snprintf(text, sizeof text, "%s recovered after %llu failed reading%s over %.1f s",
                      all_data ? "Async burst read" : "Raw burst async read", static_cast<unsigned long long>(failed),
                      failed == 1 ? "" : "s", std::chrono::duration<double>(span).count());
    std::string line(text, n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0);
    if (suppressed > 0) line += " (" + std::to_string(suppressed) + " repeated log lines suppressed)";
    return line;
}

}  // namespace

bool BNO055::Impl::onReaderThread() const {
    return tl_reader_flag == &async_running || tl_reader_flag == &raw_running || tl_reader_flag == &irq_running;
}

// One polling reader; the two differ in their reading, lines and rate field.
template <bool kAllData>
static void pollingLoop(BNO055& self) {
    BNO055::Impl& d = BNO055::Impl::of(self);
    auto& running = kAllData ? d.async_running : d.raw_running;
    tl_reader_flag = &running;
    d.log(LogLevel::Info,
          kAllData ? "Starting background async reading thread..." : "Starting background raw async reading thread...");
    const double rate = kAllData ? d.async_rate_hz : d.raw_rate_hz;
    const std::chrono::microseconds period(static_cast<int64_t>(1e6 / rate));

    // A failing sensor is reported when its readings start failing and when
    // they come back; the lines of the readings in between are counted.
    LogStreak streak;
    uint64_t failed = 0;
    Clock::time_point first_failure{};
    tl_log_streak = &streak;
    auto succeeded = [&] {
        if (streak.failing) {
            streak.failing = false;
            d.log(LogLevel::Warning, backLine(kAllData, failed, Clock::now() - first_failure, streak.suppressed));
            failed = 0;
            streak.suppressed = 0;
        }
        streak.shown.clear();
    };
    auto failedOnce = [&](Clock::time_point at) {
        ++failed;
        if (streak.failing) return;
        first_failure = at;
        d.log(LogLevel::Warning, kAllData ? "Async burst read failed" : "Raw burst async read failed");
        streak.failing = true;
    };

    // `self` is not touched after a callback once the reader is stopped: the
    // callback may have destroyed the sensor.
    while (running.load()) {
        const auto start = Clock::now();
        if constexpr (kAllData) {
            if (auto reading = self.getAllDataNoexcept()) {
                succeeded();
                if (d.async_callback && running.load()) d.async_callback(*reading);
            } else {
                failedOnce(start);
            }
            if (!running.load()) break;
            BNO055::Impl::autoCalibrationStep(self);
        } else {
            if (auto reading = self.getRawSensorDataNoexcept()) {
                succeeded();
                if (d.raw_callback && running.load()) d.raw_callback(*reading);
            } else {
                failedOnce(start);
            }
        }
        const auto elapsed = Clock::now() - start;
        // No catch-up: an overrunning cycle is followed at once by the next.
        if (elapsed < period && running.load()) sleepFor(period - elapsed);
    }
    tl_log_streak = nullptr;
    d.log(LogLevel::Info,
          kAllData ? "Background async reading thread stopped." : "Background raw async reading thread stopped.");
}

void BNO055::Impl::asyncLoop(BNO055& self) {
    pollingLoop<true>(self);
}
void BNO055::Impl::rawLoop(BNO055& self) {
    pollingLoop<false>(self);
}

namespace {

template <typename Callback, typename Loop>
bool startPolling(BNO055::Impl& d, std::atomic<bool>& running, std::thread& thread, double& rate_field,
                  Callback& callback_field, double rate_hz, Callback callback, Loop loop) {
    if (running.load()) return false;
    if (!validRate(d, rate_hz)) return false;
    rate_field = rate_hz;
    callback_field = std::move(callback);
    launch(d, running, thread, std::move(loop));
    return true;
}

void stopPolling(BNO055::Impl& d, std::atomic<bool>& running, std::thread& thread, const char* what) {
    if (!running.load()) return;
    if (refuseSelfStop(d, running, what)) return;
    running.store(false);
    if (thread.joinable()) thread.join();
}

}  // namespace

bool BNO055::startAsyncReading(double rate_hz, AllDataCallback callback) {
    Impl& d = *impl_;
    return startPolling(d, d.async_running, d.async_thread, d.async_rate_hz, d.async_callback, rate_hz,
                        std::move(callback), [this] { Impl::asyncLoop(*this); });
}

void BNO055::stopAsyncReading() {
    stopPolling(*impl_, impl_->async_running, impl_->async_thread, "async reading thread");
}

bool BNO055::startRawAsyncReading(double rate_hz, RawCallback callback) {
    Impl& d = *impl_;
    return startPolling(d, d.raw_running, d.raw_thread, d.raw_rate_hz, d.raw_callback, rate_hz, std::move(callback),
                        [this] { Impl::rawLoop(*this); });
}

void BNO055::stopRawAsyncReading() {
    stopPolling(*impl_, impl_->raw_running, impl_->raw_thread, "raw async reading thread");
}

}  // namespace strix
