// The interrupt readers: on each rising edge of the INT line, one raw burst,
// INT_STA, and the release of the latched pin. The line is a sysfs GPIO
// line (raw data to the callback) or a line of a GPIO character device (an
// InterruptEvent); both share one reader slot.
#include <time.h>

#include <string>

#include "bno055_impl.hpp"
#include "reader_thread.hpp"

namespace strix {

namespace {

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Waits for edges until stopped or until the line goes away; `edge` runs
// per edge with its kernel timestamp and tells whether the latch was
// released. A line still high once its edges were handled holds an event
// whose edge was lost: `edge` runs again for it (`again` true, with the
// time it was found). False when the line went away.
template <typename Edge>
bool watchLine(BNO055& self, BNO055::Impl& d, Edge edge) {
    std::unique_ptr<GpioLine> line = std::move(d.irq_line);
    // Sources that fired before the start belong to no event of this
    // reader: reading INT_STA clears them. Then a pin latched before the
    // start is released, or it would never rise again.
    self.readInterruptStatus();
    // A pin whose release failed stays high and raises no further edge: the
    // release is tried again on each pass until the bus takes it.
    bool latched = !self.clearInterrupt();
    std::vector<uint64_t> edges;
    std::string error;
    while (d.irq_running.load()) {
        if (!line->wait(timing::IRQ_POLL_TIMEOUT, edges, error)) {
            d.log(LogLevel::Error, error);
            d.irq_running.store(false);
            return false;
        }
        for (uint64_t ts : edges) {
            if (!d.irq_running.load()) break;
            latched = !edge(ts, false);
        }
        if (!d.irq_running.load()) break;
        if (latched) {
            if (edges.empty()) latched = !self.clearInterrupt();
        } else if (line->high()) {
            latched = !edge(monotonicNs(), true);
        }
    }
    return true;
}

// One edge: the burst, then INT_STA (read, so cleared), then the latch
// release, which lets the pin rise for the next event. Found high without
// an edge (`again`), the line gives an event only when INT_STA holds one.
struct EdgeReading {
    std::optional<BNO055::RawSensorData> data;
    std::optional<uint8_t> sources;
    bool released = false;
};
EdgeReading readEdge(BNO055& self, bool again) {
    EdgeReading r;
    if (again) {
        r.sources = self.readInterruptStatus();
        if (r.sources.value_or(0) != 0) r.data = self.getRawSensorDataNoexcept();
    } else {
        r.data = self.getRawSensorDataNoexcept();
        r.sources = self.readInterruptStatus();
    }
    r.released = self.clearInterrupt();
    return r;
}

bool busIsInjectedTransport(BNO055::Impl& d) {
    std::lock_guard<FairMutex> lock(d.bus_mutex);
    return d.transport && d.fd == FD_TRANSPORT;
}

}  // namespace

void BNO055::Impl::irqLoop(BNO055& self) {
    Impl& d = *self.impl_;
    tl_reader_flag = &d.irq_running;
    d.log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    if (!d.irq_line) {
        // Mock mode: an injected transport has no INT line to watch.
        while (d.irq_running.load()) {
            sleepFor(timing::MOCK_IRQ_PERIOD);
            if (auto reading = self.getRawSensorDataNoexcept()) {
                if (d.irq_callback && d.irq_running.load()) d.irq_callback(*reading);
            }
        }
        d.log(LogLevel::Info, "Mock hardware interrupt thread stopped.");
        return;
    }
    const bool stopped = watchLine(self, d, [&](uint64_t, bool again) {
        const EdgeReading r = readEdge(self, again);
        if (r.data && d.irq_callback && d.irq_running.load()) d.irq_callback(*r.data);
        return r.released;
    });
    if (stopped) d.log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
}

void BNO055::Impl::irqEventLoop(BNO055& self) {
    Impl& d = *self.impl_;
    tl_reader_flag = &d.irq_running;
    d.log(LogLevel::Info, "Starting background hardware interrupt (IRQ) event thread...");
    const bool stopped = watchLine(self, d, [&](uint64_t ts, bool again) {
        const EdgeReading r = readEdge(self, again);
        if (!r.data || !d.irq_event_callback || !d.irq_running.load()) return r.released;
        InterruptEvent event;
        event.timestamp_ns = ts;
        event.sources = r.sources.value_or(0);
        event.data = *r.data;
        d.irq_event_callback(event);
        return r.released;
    });
    if (stopped) d.log(LogLevel::Info, "Hardware interrupt event thread stopped.");
}

bool BNO055::startInterruptDrivenReading(int gpio_pin, RawCallback callback) {
    Impl& d = *impl_;
    if (d.irq_running.load()) return false;
    // A reader that ended by itself (its line went away) is joined here.
    if (d.irq_thread.joinable()) d.irq_thread.join();
    d.irq_gpio_pin = gpio_pin;
    d.irq_line.reset();
    if (!busIsInjectedTransport(d)) {
        std::string error;
        d.irq_line = openSysfsLine(gpio_pin, error);
        if (!d.irq_line) {
            d.log(LogLevel::Error, error);
            return false;
        }
    }
    d.irq_callback = std::move(callback);
    launch(d, d.irq_running, d.irq_thread, [this] { Impl::irqLoop(*this); });
    return true;
}

bool BNO055::startInterruptEventReading(std::string_view chip_path, unsigned line, InterruptCallback callback) {
    Impl& d = *impl_;
    if (d.irq_running.load()) return false;
    if (d.irq_thread.joinable()) d.irq_thread.join();
    std::string error;
    d.irq_line = openCdevLine(std::string(chip_path), line, error);
    if (!d.irq_line) {
        d.log(LogLevel::Error, error);
        return false;
    }
    d.irq_event_callback = std::move(callback);
    launch(d, d.irq_running, d.irq_thread, [this] { Impl::irqEventLoop(*this); });
    return true;
}

void BNO055::stopInterruptDrivenReading() {
    Impl& d = *impl_;
    if (refuseSelfStop(d, d.irq_running, "interrupt reading thread")) return;
    d.irq_running.store(false);
    if (d.irq_thread.joinable()) d.irq_thread.join();
}

}  // namespace strix
