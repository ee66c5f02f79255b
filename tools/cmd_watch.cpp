// strix-bno055 watch: enable motion interrupt sources and print one line per
// event of the INT line (time, sources, acceleration).
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core.hpp"

namespace strix::tool {

namespace {

struct SourceName {
    const char* name;
    uint8_t bit;
};

constexpr SourceName SOURCES[] = {
    {"any-motion", irq::ACC_ANY_MOTION},      {"no-motion", irq::ACC_NO_MOTION}, {"high-g", irq::ACC_HIGH_G},
    {"gyro-any-motion", irq::GYR_ANY_MOTION}, {"high-rate", irq::GYR_HIGH_RATE},
};

// Motions of --sim, repeated: a shake, a bump, a sudden turn, a fast spin.
constexpr auto SIM_PAUSE = std::chrono::milliseconds(1500);

// Arguments are checked once the command runs: a usage error from here.
Failure usage(const std::string& message) {
    return Failure(message + "; see 'strix-bno055 watch --help'", EXIT_USAGE);
}

std::string sourcesText(uint8_t bits) {
    std::string out;
    for (const SourceName& s : SOURCES)
        if (bits & s.bit) out += (out.empty() ? "" : "+") + std::string(s.name);
    return out.empty() ? "-" : out;
}

// "NAME" or "NAME=THRESHOLD" (mg for the accelerometer, dps for the
// gyroscope) into the configuration.
void enableSource(InterruptConfig& c, const std::string& arg) {
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::optional<double> threshold;
    if (eq != std::string::npos) {
        char* end = nullptr;
        const std::string text = arg.substr(eq + 1);
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0)
            throw usage("invalid threshold '" + text + "' for " + name);
        threshold = v;
    }
    if (name == "any-motion") {
        c.acc_any_motion.enabled = true;
        if (threshold) c.acc_any_motion.threshold_mg = *threshold;
    } else if (name == "no-motion") {
        c.acc_no_motion.enabled = true;
        if (threshold) c.acc_no_motion.threshold_mg = *threshold;
    } else if (name == "high-g") {
        c.acc_high_g.enabled = true;
        c.acc_high_g.threshold_mg = threshold.value_or(2000.0);
    } else if (name == "gyro-any-motion") {
        c.gyr_any_motion.enabled = true;
        c.gyr_any_motion.threshold_dps = threshold.value_or(20.0);
    } else if (name == "high-rate") {
        c.gyr_high_rate.enabled = true;
        c.gyr_high_rate.threshold_dps = threshold.value_or(250.0);
    } else {
        throw usage("unknown source '" + name + "'");
    }
}

// --gpio: a line of a GPIO character device, or a sysfs GPIO number.
struct GpioLineArg {
    std::string chip;  // empty: sysfs
    unsigned line = 0;
};

GpioLineArg parseGpio(const std::string& text) {
    GpioLineArg g;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        const std::string line = text.substr(colon + 1);
        if (line.empty() || line.size() > 5 || line.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(line) > 0xFFFF || colon == 0)
            throw usage("invalid line '" + line + "' in --gpio " + text);
        g.chip = text.substr(0, colon);
        if (g.chip.find('/') == std::string::npos) g.chip = "/dev/" + g.chip;  // "gpiochip0:17"
        g.line = static_cast<unsigned>(std::stoul(line));
        return g;
    }
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw usage("invalid --gpio '" + text + "': expected CHIP:LINE or a sysfs line number");
    g.line = static_cast<unsigned>(std::stoul(text));
    return g;
}

// The driver's error when a reader's line goes away (a GPIO chip removed,
// a line unexported): the reader has ended, so the watch has too.
bool lineWentAway(std::string_view message) {
    return message.rfind("GPIO line went away", 0) == 0 || message.rfind("GPIO value file went away", 0) == 0;
}

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Events handed from the reader thread (or the virtual chip) to the main
// thread, which alone prints; the eventfd wakes its signal wait.
class EventQueue {
public:
    EventQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw Failure(std::string("cannot create an eventfd: ") + std::strerror(errno));
    }
    ~EventQueue() { ::close(fd_); }
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void push(const BNO055::InterruptEvent& e) {
        {
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(e);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    // The reader ended; the main thread ends the watch with `reason`.
    void lineGone(std::string reason) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (gone_.empty()) gone_ = std::move(reason);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    std::string gone() {
        std::lock_guard<std::mutex> lock(m_);
        return gone_;
    }
    std::deque<BNO055::InterruptEvent> take() {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
        std::lock_guard<std::mutex> lock(m_);
        return std::exchange(events_, {});
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::mutex m_;
    std::deque<BNO055::InterruptEvent> events_;
    std::string gone_;
};

class EventWriter {
public:
    explicit EventWriter(Format format) : format_(format) {}
    bool header() {
        if (format_ == Format::Csv) return emit("time_s,sources,accel_x,accel_y,accel_z\n");
        if (format_ == Format::Table) return emit("  time_s  sources                 accel_x  accel_y  accel_z\n");
        return true;
    }
    bool row(double t, const BNO055::InterruptEvent& e) {
        const auto& a = e.data.accel;
        const std::string src = sourcesText(e.sources);
        char buf[256];
        switch (format_) {
            case Format::Csv:
                std::snprintf(buf, sizeof buf, "%.3f,%s,%.2f,%.2f,%.2f\n", t, src.c_str(), a.x, a.y, a.z);
                break;
            case Format::Json:
                std::snprintf(buf, sizeof buf,
                              "{\"time_s\": %.3f, \"sources\": \"%s\", \"accel_x\": %.2f, \"accel_y\": %.2f, "
                              "\"accel_z\": %.2f}\n",
                              t, src.c_str(), a.x, a.y, a.z);
                break;
            case Format::Table:
                std::snprintf(buf, sizeof buf, "%8.3f  %-22s %8.2f %8.2f %8.2f\n", t, src.c_str(), a.x, a.y, a.z);
                break;
        }
        return emit(buf);
    }

private:
    bool emit(const std::string& text) {
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    }
    Format format_;
};

// --sim: the virtual chip moves by itself and its INT pin is watched
// directly, as the interrupt reader would watch a line: at each rising
// edge, INT_STA, the raw data and the latch release.
class SimMotion {
public:
    SimMotion(std::shared_ptr<sim::VirtualChip> chip, BNO055& imu, EventQueue& queue)
        : chip_(std::move(chip)), imu_(imu), queue_(queue) {
        chip_->setIntListener([this](bool level) {
            if (!level) return;
            std::lock_guard<std::mutex> lock(m_);
            edges_.push_back(monotonicNs());
            cv_.notify_all();
        });
        thread_ = std::thread([this] { run(); });
    }
    ~SimMotion() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
        chip_->setIntListener(nullptr);
    }
    SimMotion(const SimMotion&) = delete;
    SimMotion& operator=(const SimMotion&) = delete;

private:
    // Waits up to `d`, ticking the chip's clock and handling edges; false
    // when stopped.
    bool pass(std::chrono::milliseconds d) {
        const auto until = Clock::now() + d;
        std::unique_lock<std::mutex> lock(m_);
        while (!stop_ && Clock::now() < until) {
            cv_.wait_for(lock, std::chrono::milliseconds(2));
            std::deque<uint64_t> edges = std::exchange(edges_, {});
            lock.unlock();
            chip_->tick();
            for (uint64_t ts : edges) {
                BNO055::InterruptEvent e;
                e.timestamp_ns = ts;
                auto data = imu_.getRawSensorDataNoexcept();
                e.sources = imu_.readInterruptStatus().value_or(0);
                imu_.clearInterrupt();
                if (data) {
                    e.data = *data;
                    queue_.push(e);
                }
            }
            lock.lock();
        }
        return !stop_;
    }
    void run() {
        using std::chrono::milliseconds;
        for (;;) {
            chip_->shake(15.0f, 5.0f, milliseconds(400));
            if (!pass(milliseconds(400) + SIM_PAUSE)) return;
            chip_->setLinearAcceleration(0, 0, 30);
            if (!pass(milliseconds(100))) return;
            chip_->setLinearAcceleration(0, 0, 0);
            if (!pass(SIM_PAUSE)) return;
            chip_->setAngularRateDps(0, 0, 100);
            if (!pass(milliseconds(200))) return;
            chip_->setAngularRateDps(0, 0, 0);
            if (!pass(SIM_PAUSE)) return;
        }
    }

    std::shared_ptr<sim::VirtualChip> chip_;
    BNO055& imu_;
    EventQueue& queue_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<uint64_t> edges_;
    bool stop_ = false;
};

int cmdWatch(const Options& o, ToolLog& log) {
    InterruptConfig config;
    if (o.args.empty()) {
        enableSource(config, "any-motion");
    } else {
        for (const std::string& a : o.args) enableSource(config, a);
    }
    if (o.bus != Bus::Sim && o.gpio.empty()) throw usage("watch needs --gpio CHIP:LINE or --gpio N (or --sim)");
    const std::optional<GpioLineArg> gpio = o.gpio.empty() ? std::nullopt : std::optional(parseGpio(o.gpio));

    EventQueue queue;  // outlives the sensor, whose logger refers to it
    Sensor s = openSensor(o, log);
    const std::shared_ptr<sim::VirtualChip>& chip = s.chip;
    {
        HeldLog held(log);
        if (!s.imu->configureInterrupts(config)) {
            const std::string reason = log.reason();
            // A value the registers cannot hold is bad input; a chip that
            // did not take the configuration is a failure.
            const std::string refused = "Interrupt configuration refused: ";
            if (reason.rfind(refused, 0) == 0 && reason.find("cannot read") == std::string::npos)
                throw usage("threshold out of range: " + reason.substr(refused.size()));
            throw Failure("cannot configure the interrupt sources" + held.because());
        }
    }

    s.imu->setLogger([&log, &queue](LogLevel level, std::string_view message) {
        if (level == LogLevel::Error && lineWentAway(message)) {
            queue.lineGone(std::string(message));
            return;
        }
        log.write(level, message);
    });
    SignalWatch signals;
    const uint64_t start_ns = monotonicNs();
    std::unique_ptr<SimMotion> motion;
    if (chip) {
        motion = std::make_unique<SimMotion>(chip, *s.imu, queue);
    } else {
        HeldLog held(log);
        bool started;
        if (!gpio->chip.empty()) {
            started = s.imu->startInterruptEventReading(gpio->chip, gpio->line,
                                                        [&queue](const BNO055::InterruptEvent& e) { queue.push(e); });
        } else {
            // sysfs gives no source bits: the reader has read (and so
            // cleared) INT_STA already.
            started = s.imu->startInterruptDrivenReading(static_cast<int>(gpio->line),
                                                         [&queue](const BNO055::RawSensorData& d) {
                                                             BNO055::InterruptEvent e;
                                                             e.timestamp_ns = monotonicNs();
                                                             e.data = d;
                                                             queue.push(e);
                                                         });
        }
        if (!started) throw Failure("cannot watch the INT line " + o.gpio + held.because());
    }
    // The header once the line is watched, so that a failure leaves no
    // output behind.
    const Format format = o.format.value_or(stdoutIsTerminal() ? Format::Table : Format::Csv);
    EventWriter writer(format);
    if (!writer.header()) throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));

    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    long rows = 0;
    for (;;) {
        auto wait = std::chrono::milliseconds(-1);
        if (o.duration > 0)
            wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration{}));
        bool ready = false;
        if (signals.wait(wait, queue.fd(), &ready)) {
            if (o.count > 0 && rows < o.count)
                throw Failure(
                    "interrupted after " + std::to_string(rows) + " of " + std::to_string(o.count) + " events",
                    EXIT_INTERRUPTED);
            return EXIT_OK;
        }
        for (const auto& e : queue.take()) {
            const double t = (static_cast<double>(e.timestamp_ns) - static_cast<double>(start_ns)) / 1e9;
            if (!writer.row(t, e)) {
                if (errno == EPIPE && o.count == 0) return EXIT_OK;
                throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
            }
            if (++rows == o.count) return EXIT_OK;
        }
        if (const std::string gone = queue.gone(); !gone.empty())
            throw Failure("the INT line " + o.gpio + " went away (" + gone + "); watch ended after " +
                          std::to_string(rows) + (rows == 1 ? " event" : " events"));
        if (o.duration > 0 && Clock::now() >= until) return EXIT_OK;
        if (!ready && wait.count() < 0) continue;
    }
}

}  // namespace

extern const Command watch_command = {
    "watch",
    "watch [SOURCE[=THRESHOLD]...]",
    "enable motion interrupts and print one line per event",
    true,
    0,
    5,
    nullptr,
    {"--gpio", "--count", "--duration", "--format"},
    R"(Usage: strix-bno055 [SENSOR OPTIONS] watch [SOURCE[=THRESHOLD]...] [OPTIONS]

Enable the chip's motion interrupt sources, wait for rising edges of its INT
pin and print one line per event: the time of the edge, the sources that
fired and the acceleration read at the edge. Each event releases the latched
pin. Runs until --count or --duration, or until Ctrl-C.

Sources (default: any-motion), thresholds in mg or dps:
  any-motion[=MG]        accelerometer slope (default 78 mg)
  no-motion[=MG]         accelerometer stillness for 6 s (default 39 mg)
  high-g[=MG]            acceleration above MG for 32 ms (default 2000 mg)
  gyro-any-motion[=DPS]  angular rate slope (default 20 dps)
  high-rate[=DPS]        angular rate above DPS (default 250 dps)

Options:
  --gpio CHIP:LINE       the INT line on a GPIO character device, such as
                         gpiochip0:17 or /dev/gpiochip4:17 (a Raspberry Pi 5
                         has its header on gpiochip4)
  --gpio N               the INT line as sysfs GPIO number N (old kernels;
                         sources then show as -)
  --count N              stop after N events
  --duration S           stop after S seconds
  --format FORMAT        table, csv or json (default: table on a terminal,
                         csv otherwise); the names are time_s, sources,
                         accel_x, accel_y, accel_z (m/s²)

A threshold beyond what the chip's registers hold is a bad command line
(exit status 2). An INT line that goes away (its GPIO chip or sysfs line
removed) ends the watch with exit status 1. The header comes once the line is
watched.

With --sim the virtual chip is shaken, bumped and turned every few seconds,
so that events appear without hardware; --gpio is still checked.
)",
    cmdWatch,
};

}  // namespace strix::tool
