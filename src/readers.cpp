// Background readers: the AllData and raw polling threads, and the reader
// driven by rising edges of a sysfs GPIO line.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "bno055_impl.hpp"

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

// Creates the reader thread; if that fails the reader counts as stopped again
// so that a later start is not refused for a thread that never ran. A reader
// whose callback destroyed the sensor deletes the sensor's state at its end.
template <typename Body>
void launch(BNO055::Impl& d, std::atomic<bool>& running, std::thread& thread, Body body) {
    if (thread.joinable()) thread.join();
    running.store(true);
    try {
        // The reader starts once its handle is stored: a callback that
        // destroys the sensor reads that handle to detach its own thread.
        std::lock_guard<std::mutex> stored(d.launch_mutex);
        thread = std::thread([&d, body = std::move(body)]() mutable {
            { std::lock_guard<std::mutex> wait_for_handle(d.launch_mutex); }
            body();
            if (d.orphaned) delete &d;
        });
    } catch (...) {
        running.store(false);
        throw;
    }
}

// The run flag of the reader running on this thread, if any: a callback can
// run before the starting thread has stored the thread handle, so the handle
// cannot tell whether a stop comes from the reader's own callback.
thread_local const std::atomic<bool>* tl_reader_flag = nullptr;

bool refuseSelfStop(BNO055::Impl& d, const std::atomic<bool>& running, const char* what) {
    if (tl_reader_flag != &running) return false;
    d.log(LogLevel::Error, std::string("Cannot stop the ") + what + " from its own callback");
    return true;
}

// Writes one sysfs attribute: truncate, the text without a newline, close.
void writeSysfs(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

const std::string GPIO_ROOT = "/sys/class/gpio";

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

    // `self` is not touched after a callback once the reader is stopped: the
    // callback may have destroyed the sensor.
    while (running.load()) {
        const auto start = Clock::now();
        if constexpr (kAllData) {
            if (auto reading = self.getAllDataNoexcept()) {
                if (d.async_callback && running.load()) d.async_callback(*reading);
            } else {
                d.log(LogLevel::Warning, "Async burst read failed");
            }
            if (!running.load()) break;
            BNO055::Impl::autoCalibrationStep(self);
        } else {
            if (auto reading = self.getRawSensorDataNoexcept()) {
                if (d.raw_callback && running.load()) d.raw_callback(*reading);
            } else {
                d.log(LogLevel::Warning, "Raw burst async read failed");
            }
        }
        const auto elapsed = Clock::now() - start;
        // No catch-up: an overrunning cycle is followed at once by the next.
        if (elapsed < period && running.load()) sleepFor(period - elapsed);
    }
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

// ---------------------------------------------------------------------------
// Interrupt-driven reader
// ---------------------------------------------------------------------------

void BNO055::Impl::irqLoop(BNO055& self) {
    Impl& d = *self.impl_;
    tl_reader_flag = &d.irq_running;
    d.log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    bool mock;
    {
        std::lock_guard<std::mutex> lock(d.bus_mutex);
        mock = d.transport && d.fd == FD_TRANSPORT;
    }

    auto deliver = [&] {
        if (auto reading = self.getRawSensorDataNoexcept()) {
            if (d.irq_callback && d.irq_running.load()) d.irq_callback(*reading);
        }
    };

    if (mock) {
        while (d.irq_running.load()) {
            sleepFor(timing::MOCK_IRQ_PERIOD);
            deliver();
        }
        d.log(LogLevel::Info, "Mock hardware interrupt thread stopped.");
        return;
    }

    const std::string pin = std::to_string(d.irq_gpio_pin);
    const std::string line_dir = GPIO_ROOT + "/gpio" + pin;
    {
        const int fd = ::open((GPIO_ROOT + "/export").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, pin.data(), pin.size());
            ::close(fd);
            // udev needs a moment to create the line's files.
            sleepFor(timing::GPIO_EXPORT_SETTLE);
        }
    }
    writeSysfs(line_dir + "/direction", "in");
    writeSysfs(line_dir + "/edge", "rising");
    const int value_fd = ::open((line_dir + "/value").c_str(), O_RDONLY | O_CLOEXEC);
    if (value_fd < 0) {
        d.log(LogLevel::Error, "Failed to open GPIO value sysfs file for interrupt monitoring: " + line_dir + "/value");
        d.irq_running.store(false);
        return;
    }
    char byte;
    // The first read clears the pending state so poll waits for a new edge.
    [[maybe_unused]] ssize_t n = ::read(value_fd, &byte, 1);

    while (d.irq_running.load()) {
        pollfd pfd{value_fd, POLLPRI | POLLERR, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(timing::IRQ_POLL_TIMEOUT.count()));
        if (ready > 0 && (pfd.revents & POLLPRI)) {
            ::lseek(value_fd, 0, SEEK_SET);
            n = ::read(value_fd, &byte, 1);
            deliver();
        }
    }
    ::close(value_fd);
    writeSysfs(GPIO_ROOT + "/unexport", pin);
    d.log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
}

bool BNO055::startInterruptDrivenReading(int gpio_pin, RawCallback callback) {
    Impl& d = *impl_;
    if (d.irq_running.load()) return false;
    // A reader that ended by itself (value file missing) is joined here.
    if (d.irq_thread.joinable()) d.irq_thread.join();
    d.irq_gpio_pin = gpio_pin;
    d.irq_callback = std::move(callback);
    launch(d, d.irq_running, d.irq_thread, [this] { Impl::irqLoop(*this); });
    return true;
}

void BNO055::stopInterruptDrivenReading() {
    Impl& d = *impl_;
    if (refuseSelfStop(d, d.irq_running, "interrupt reading thread")) return;
    d.irq_running.store(false);
    if (d.irq_thread.joinable()) d.irq_thread.join();
}

}  // namespace strix
