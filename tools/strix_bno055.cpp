// strix-bno055: check, watch and calibrate a BNO055 from the command line,
// over I2C, UART or the virtual chip.
#include <fcntl.h>
#include <grp.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli.hpp"
#include "cmd_view.hpp"
#include "format.hpp"
#include "strix/bno055.hpp"
#include "strix/sim/virtual_chip.hpp"

#ifndef STRIX_VERSION
#define STRIX_VERSION "unknown"
#endif

namespace strix::tool {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t CALIBRATION_FILE_SIZE = 22;
constexpr long DIAGNOSTIC_BURSTS = 100;
constexpr auto CALIBRATE_POLL = 200ms;
constexpr auto STREAM_POLL = 50ms;

// The virtual chip of --sim and sim-uart: turning slowly about a tilted axis,
// its calibration rising one level a second after each reset. It boots
// within bring-up's fixed wait after the reset, so that no bring-up needs a
// recovery run (a real chip may take up to 650 ms).
constexpr auto SIM_CALIBRATION_STEP = 1s;
constexpr auto SIM_BOOT_TIME = 500ms;
constexpr sim::CalibLevels SIM_CALIBRATION_AT_RESET{0, 1, 0, 0};

// A failure the user must hear about: one line on stderr and this status.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& message, int exit_code = EXIT_FAILED)
        : std::runtime_error(message), code(exit_code) {}
    int code;
};

// ---------------------------------------------------------------------------
// The driver's log
// ---------------------------------------------------------------------------

// Prints the driver's lines as "strix: <level>: message". While held (during
// bring-up and single operations), warnings and errors are only remembered,
// so that a failure is reported once with its reason instead of after a page
// of retry lines; --verbose prints everything as it comes.
class ToolLog {
public:
    explicit ToolLog(bool verbose) : verbose_(verbose) {}

    void write(LogLevel level, std::string_view message) {
        std::lock_guard<std::mutex> lock(m_);
        if (level == LogLevel::Error) last_error_ = message;
        if (level == LogLevel::Warning) last_warning_ = message;
        if (!verbose_ && (level == LogLevel::Info || held_)) return;
        const char* name = level == LogLevel::Error ? "error" : level == LogLevel::Warning ? "warning" : "info";
        const std::string line = std::string("strix: ") + name + ": " + std::string(message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    void hold() {
        std::lock_guard<std::mutex> lock(m_);
        held_ = true;
        last_error_.clear();
        last_warning_.clear();
    }

    void release() {
        std::lock_guard<std::mutex> lock(m_);
        held_ = false;
    }

    // The last error since hold(), else the last warning.
    std::string reason() const {
        std::lock_guard<std::mutex> lock(m_);
        return last_error_.empty() ? last_warning_ : last_error_;
    }

    std::string lastError() const {
        std::lock_guard<std::mutex> lock(m_);
        return last_error_;
    }

    bool errorSinceHold() const { return !lastError().empty(); }

private:
    mutable std::mutex m_;
    const bool verbose_;
    bool held_ = false;
    std::string last_error_;
    std::string last_warning_;
};

class HeldLog {
public:
    explicit HeldLog(ToolLog& log) : log_(log) { log_.hold(); }
    ~HeldLog() { log_.release(); }
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;

    std::string because() const {
        const std::string r = log_.reason();
        return r.empty() ? std::string() : ": " + r;
    }

private:
    ToolLog& log_;
};

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

// Blocks SIGINT and SIGTERM in this thread and in the threads it starts from
// now on (reader, pseudo-terminal), and delivers them through a signalfd, so
// that no library thread has a transfer cut short by a signal. After the
// first signal the main thread takes the default action again: a second
// Ctrl-C ends the tool at once.
class SignalWatch {
public:
    SignalWatch() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd_ < 0) throw Failure(std::string("cannot watch for signals: ") + std::strerror(errno));
    }
    ~SignalWatch() {
        ::close(fd_);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Waits up to `timeout` (forever when negative) for a signal or for
    // `other_fd` to become readable. True when a signal came.
    bool wait(std::chrono::milliseconds timeout, int other_fd = -1, bool* other_ready = nullptr) {
        if (caught_) return true;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {other_fd, POLLIN, 0}};
        const int n = ::poll(fds, other_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
        if (other_ready) *other_ready = n > 0 && other_fd >= 0 && fds[1].revents != 0;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                caught_ = static_cast<int>(info.ssi_signo);
                pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
            }
        }
        return caught_ != 0;
    }

    int caught() const { return caught_; }

private:
    sigset_t set_{};
    sigset_t old_{};
    int fd_ = -1;
    int caught_ = 0;
};

// Ends the process with a message when bring-up has not finished in time:
// bring-up cannot be interrupted, and on a silent device its retries and
// recovery runs take minutes.
class Watchdog {
public:
    Watchdog(double seconds, std::function<std::string()> message) {
        if (seconds <= 0) return;
        thread_ = std::thread([this, seconds, message = std::move(message)] {
            std::unique_lock<std::mutex> lock(m_);
            if (cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) return;
            lock.unlock();
            const std::string line = "strix-bno055: " + message() + "\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(EXIT_FAILED);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Checks before the driver runs, for messages that name the cause
// ---------------------------------------------------------------------------

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

std::string openError(const std::string& path, int err, Bus bus) {
    switch (err) {
        case ENOENT:
            if (bus == Bus::I2C && path.rfind("/dev/i2c-", 0) == 0)
                return "no such device: " + path + " (is the bus enabled and the i2c-dev module loaded?)";
            return "no such device: " + path;
        case EACCES:
        case EPERM: {
            std::string hint;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && st.st_gid != 0) {
                if (const group* g = ::getgrgid(st.st_gid))
                    hint = std::string(" (join the group '") + g->gr_name + "' or run as root)";
            }
            return "permission denied: " + path + hint;
        }
        case EISDIR:
            return path + " is a directory, not a device";
        default:
            return "cannot open " + path + ": " + std::strerror(err);
    }
}

void checkI2cDevice(const std::string& path, uint8_t address) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw Failure(openError(path, errno, Bus::I2C));
    const int rc = ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address));
    const int err = errno;
    ::close(fd);
    if (rc == 0) return;
    if (err == EBUSY) throw Failure("address " + hex2(address) + " on " + path + " is in use by a kernel driver");
    throw Failure(path + " is not an I2C bus (" + std::strerror(err) + ")");
}

void checkUartDevice(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Failure(openError(path, errno, Bus::UART));
    termios t{};
    const bool tty = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!tty) throw Failure(path + " is not a serial port");
}

// The driver accepts longer files; the tool takes only what it writes itself.
void checkCalibrationFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) throw Failure("calibration file not found: " + path);
        throw Failure("cannot read calibration file " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw Failure("calibration file is a directory: " + path);
    if (!S_ISREG(st.st_mode)) throw Failure("calibration file is not a regular file: " + path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot read calibration file " + path + ": " + std::strerror(errno));
    ::close(fd);
    if (static_cast<size_t>(st.st_size) != CALIBRATION_FILE_SIZE)
        throw Failure("calibration file must be exactly 22 bytes: " + path + " (found " + std::to_string(st.st_size) +
                      ")");
}

// Checked before bring-up, so that a typo costs no calibration run.
void checkSavePath(const std::string& path) {
    const std::string what = "cannot write calibration file " + path + ": ";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw Failure(what + "it is a directory");
        // Opening without O_TRUNC leaves an existing file as it is.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw Failure(what + std::strerror(errno));
        ::close(fd);
        return;
    }
    if (errno != ENOENT) throw Failure(what + std::strerror(errno));
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0) throw Failure(what + "directory " + dir + " does not exist");
    if (!S_ISDIR(st.st_mode)) throw Failure(what + dir + " is not a directory");
    if (::access(dir.c_str(), W_OK) != 0) throw Failure(what + std::strerror(errno));
}

// ---------------------------------------------------------------------------
// The sensor
// ---------------------------------------------------------------------------

std::shared_ptr<sim::VirtualChip> makeVirtualChip(const Options& o) {
    sim::ChipBuilder b = sim::makeChip();
    b.bootTime(SIM_BOOT_TIME)
        .calibration(SIM_CALIBRATION_AT_RESET)
        .calibrationRise(SIM_CALIBRATION_STEP)
        .eulerDegrees(30.0f, 4.0f, -2.0f)
        .angularRateDps(3.0f, -2.0f, 12.0f)
        .temperature(24);
    if (o.sim_chip_id) b.chipId(*o.sim_chip_id);
    return b.build();
}

std::string describe(const Options& o) {
    switch (o.bus) {
        case Bus::I2C:
            return o.device + " at address " + hex2(o.address);
        case Bus::UART:
            return o.device + " (UART, " + std::to_string(o.baud) + " baud)";
        case Bus::Sim:
            return "the virtual chip";
    }
    return {};
}

struct Sensor {
    std::unique_ptr<BNO055> imu;
    std::string where;
    std::shared_ptr<sim::VirtualChip> chip;  // with --sim only
};

void bringUp(BNO055& imu, const Options& o, ToolLog& log, const std::string& where) {
    if (o.verbose || ::isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "Detecting BNO055 on %s...\n", where.c_str());
        std::fflush(stderr);
    }
    Watchdog dog(o.detect_timeout, [&] {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", o.detect_timeout);
        const std::string r = log.lastError();
        return "no BNO055 answered on " + where + " within " + secs + " s" + (r.empty() ? "" : ": " + r) +
               " (see --detect-timeout)";
    });
    HeldLog held(log);
    if (o.no_reset) {
        OpMode running = OpMode::Config;
        try {
            running = imu.getMode();
        } catch (const IMUError&) {
            throw Failure("no BNO055 answering on " + where + held.because());
        }
        // Records the mode in the driver too, so that calibration transfers
        // put the chip back into it.
        imu.setMode(o.mode.value_or(running));
        return;
    }
    if (imu.begin(o.mode.value_or(OpMode::NDOF))) return;
    const std::string r = log.reason();
    if (r.rfind("BNO055 not detected", 0) == 0) {
        std::string hint;
        if (r.size() >= 2 && r.compare(r.size() - 2, 2, "00") == 0 && o.bus != Bus::Sim)
            hint = o.bus == Bus::I2C ? " (nothing answered: check power, wiring and the address)"
                                     : " (nothing answered: check power, wiring and the PS0/PS1 pins)";
        throw Failure("no BNO055 found on " + where + ": " + r + hint);
    }
    throw Failure("the BNO055 on " + where + " did not come up" + held.because());
}

Sensor openSensor(const Options& o, ToolLog& log) {
    Sensor s;
    s.where = describe(o);
    if (o.calibration) checkCalibrationFile(*o.calibration);
    switch (o.bus) {
        case Bus::I2C:
            checkI2cDevice(o.device, o.address);
            s.imu = std::make_unique<BNO055>(o.address, o.device);
            break;
        case Bus::UART: {
            checkUartDevice(o.device);
            BNO055::UARTConfig config;
            config.device = o.device;
            config.baud = o.baud;
            s.imu = std::make_unique<BNO055>(config);
            break;
        }
        case Bus::Sim:
            s.chip = makeVirtualChip(o);
            s.imu = std::make_unique<BNO055>(sim::makeTransport(s.chip));
            break;
    }
    s.imu->setLogger([&log](LogLevel level, std::string_view message) { log.write(level, message); });
    bringUp(*s.imu, o, log, s.where);
    if (o.calibration) {
        HeldLog held(log);
        if (!s.imu->loadCalibrationFile(*o.calibration) || log.errorSinceHold())
            throw Failure("could not load calibration from " + *o.calibration + held.because());
    }
    return s;
}

bool stdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) != 0;
}

int terminalColumns() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

int cmdDetect(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    const OpMode mode = s.imu->getMode();
    const CalibrationStatus levels = s.imu->getCalibrationStatus();
    out((o.no_reset ? "BNO055 answering on " : "BNO055 found on ") + s.where + "\n");
    out(std::string("mode          ") + modeName(mode) + "\n");
    out("calibration   " + levelsText(levels) + "\n");
    return EXIT_OK;
}

int cmdRead(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    std::optional<BNO055::AllData> data;
    {
        HeldLog held(log);
        data = s.imu->getAllDataNoexcept();
        if (!data) throw Failure("reading the outputs of the BNO055 on " + s.where + " failed" + held.because());
    }
    const CalibrationStatus levels = s.imu->getCalibrationStatus();
    out(readReport(*data, levels));
    return EXIT_OK;
}

int cmdStream(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    const Format format = o.format.value_or(stdoutIsTerminal() ? Format::Table : Format::Csv);
    StreamWriter writer(format, stdout, format == Format::Table ? terminalColumns() : 0);
    if (!writer.header()) throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));

    std::atomic<bool> done{false};
    std::atomic<int> write_error{0};
    long rows = 0;        // touched by the reader thread only, until it is joined
    SignalWatch signals;  // before the reader starts, so that it inherits the mask
    const auto start = Clock::now();
    const bool started = s.imu->startAsyncReading(o.rate, [&](const BNO055::AllData& d) {
        if (done.load()) return;
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (o.duration > 0 && t >= o.duration) {
            done.store(true);  // the main thread may notice a little later
            return;
        }
        if (!writer.row(t, d)) {
            write_error.store(errno != 0 ? errno : EIO);
            done.store(true);
            return;
        }
        if (o.count > 0 && ++rows >= o.count) done.store(true);
    });
    if (!started) throw Failure("could not start reading");

    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    while (!done.load()) {
        if (signals.wait(STREAM_POLL)) break;
        if (o.duration > 0 && Clock::now() >= until) break;
    }
    // Stopped here, never from the callback: stop joins the reader thread.
    s.imu->stopAsyncReading();
    const int err = write_error.load();
    if (err != 0 && err != EPIPE) throw Failure(std::string("cannot write to standard output: ") + std::strerror(err));
    return EXIT_OK;
}

int cmdCalibrate(const Options& o, ToolLog& log) {
    checkSavePath(o.save);
    Sensor s = openSensor(o, log);
    const OpMode mode = s.imu->getMode();
    if (!isFusionMode(mode))
        std::fprintf(stderr,
                     "strix-bno055: note: in mode %s the system level cannot reach 3; "
                     "calibrate in a fusion mode such as NDOF\n",
                     modeName(mode));

    const bool tty = stdoutIsTerminal();
    out("Calibrating the BNO055 on " + s.where + ".\n");
    if (tty) {
        out("Keep it still (gyroscope), rest it in several orientations (accelerometer)\n"
            "and move it in a figure eight (magnetometer).\n"
            "Saving to " +
            o.save + " when all four reach 3; Enter saves now, Ctrl-C quits.\n");
    }

    enum class End { Full, Requested, Timeout, Interrupted } end = End::Interrupted;
    SignalWatch signals;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
    bool watch_stdin = true;
    bool drawn = false;
    CalibrationStatus shown{};
    CalibrationStatus levels{};
    for (;;) {
        try {
            levels = s.imu->getCalibrationStatus();
        } catch (const IMUError&) {
            // A failed read leaves the display as it was; the driver's
            // warning lines say why, and the next poll tries again.
        }
        const bool changed = !drawn || levels.sys != shown.sys || levels.gyro != shown.gyro ||
                             levels.accel != shown.accel || levels.mag != shown.mag;
        if (changed && tty) {
            std::string text = drawn ? "\x1b[4A" : "";  // back to the first bar
            text += calibrationBar("system", levels.sys) + "\x1b[K\n";
            text += calibrationBar("gyroscope", levels.gyro) + "\x1b[K\n";
            text += calibrationBar("accelerometer", levels.accel) + "\x1b[K\n";
            text += calibrationBar("magnetometer", levels.mag) + "\x1b[K\n";
            out(text);
        } else if (changed) {
            out("calibration: " + levelsText(levels) + "\n");
        }
        drawn = true;
        shown = levels;
        if (levels.isFullyCalibrated()) {
            end = End::Full;
            break;
        }
        bool stdin_ready = false;
        if (signals.wait(CALIBRATE_POLL, watch_stdin ? STDIN_FILENO : -1, &stdin_ready)) break;
        if (stdin_ready) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                watch_stdin = false;  // closed or unreadable: Enter can no longer come
            } else if (std::memchr(buf, '\n', static_cast<size_t>(n))) {
                end = End::Requested;
                break;
            }
        }
        if (o.timeout > 0 && Clock::now() >= deadline) {
            end = End::Timeout;
            break;
        }
    }
    if (end == End::Interrupted) {
        if (tty) out("\n");  // past the echoed ^C
        std::fprintf(stderr, "strix-bno055: calibration interrupted; nothing saved\n");
        return EXIT_INTERRUPTED;
    }
    {
        HeldLog held(log);
        if (!s.imu->saveCalibrationFile(o.save))
            throw Failure("could not save calibration to " + o.save + held.because());
    }
    if (end == End::Full) out("Fully calibrated. ");
    out("Saved calibration offsets to " + o.save + "\n");
    if (end != End::Full)
        std::fprintf(stderr, "strix-bno055: warning: saved before full calibration (%s)\n", levelsText(levels).c_str());
    return EXIT_OK;
}

int cmdSaveCalibration(const Options& o, ToolLog& log) {
    const std::string& path = o.args.at(0);
    checkSavePath(path);
    Sensor s = openSensor(o, log);
    const CalibrationStatus levels = s.imu->getCalibrationStatus();
    {
        HeldLog held(log);
        if (!s.imu->saveCalibrationFile(path)) throw Failure("could not save calibration to " + path + held.because());
    }
    out("Saved calibration offsets to " + path + "\n");
    if (!levels.isFullyCalibrated()) {
        std::fprintf(stderr, "strix-bno055: note: the chip is not fully calibrated (%s)%s\n",
                     levelsText(levels).c_str(),
                     o.no_reset ? "" : "; bring-up reset it: use --no-reset to save a running chip's calibration");
    }
    return EXIT_OK;
}

int cmdLoadCalibration(const Options& o, ToolLog& log) {
    const std::string& path = o.args.at(0);
    checkCalibrationFile(path);
    Sensor s = openSensor(o, log);
    {
        HeldLog held(log);
        if (!s.imu->loadCalibrationFile(path) || log.errorSinceHold())
            throw Failure("could not load calibration from " + path + held.because());
    }
    out("Loaded calibration offsets from " + path + "\n");
    return EXIT_OK;
}

int cmdDiagnostics(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    const OpMode mode = s.imu->getMode();
    const CalibrationStatus levels = s.imu->getCalibrationStatus();
    const long bursts = o.count > 0 ? o.count : DIAGNOSTIC_BURSTS;
    long ok = 0;
    std::chrono::duration<double, std::milli> spent{0};
    {
        HeldLog held(log);
        for (long i = 0; i < bursts; ++i) {
            const auto t0 = Clock::now();
            if (s.imu->getAllDataNoexcept()) ++ok;
            spent += Clock::now() - t0;
        }
    }
    const Diagnostics d = s.imu->getDiagnostics();
    char line[160];
    std::string text = "BNO055 on " + s.where + "\n";
    text += std::string("mode                ") + modeName(mode) + "\n";
    text += "calibration         " + levelsText(levels) + "\n";
    std::snprintf(line, sizeof line, "burst reads         %ld of %ld succeeded, %.3f ms each on average\n", ok, bursts,
                  spent.count() / static_cast<double>(bursts));
    text += line;
    std::snprintf(line, sizeof line, "write failures      %u\nread failures       %u\nreconnect attempts  %u\n",
                  d.write_failures, d.read_failures, d.reconnect_attempts);
    text += line;
    out(text);
    return EXIT_OK;
}

int cmdSimUart(const Options& o) {
    auto chip = makeVirtualChip(o);
    SignalWatch signals;  // before the terminal's thread starts
    std::unique_ptr<sim::PtyChip> pty;
    try {
        pty = std::make_unique<sim::PtyChip>(chip);
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot start the virtual chip on a pseudo-terminal: ") + e.what());
    }
    out(pty->path() + "\n");
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "Serving a virtual BNO055 on %s; Ctrl-C to stop.\n", pty->path().c_str());

    // A parent that gave us a pipe ends the chip by closing it; a terminal or
    // /dev/null on stdin means nothing.
    struct stat st {};
    bool watch_stdin = ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    for (;;) {
        bool stdin_ready = false;
        if (signals.wait(std::chrono::milliseconds(-1), watch_stdin ? STDIN_FILENO : -1, &stdin_ready)) break;
        if (stdin_ready) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
        }
    }
    return EXIT_OK;
}

int run(const Options& o) {
    if (o.command == "sim-uart") return cmdSimUart(o);
    ToolLog log(o.verbose);  // outlives the sensor, whose logger refers to it
    if (o.command == "detect") return cmdDetect(o, log);
    if (o.command == "read") return cmdRead(o, log);
    if (o.command == "stream") return cmdStream(o, log);
    if (o.command == "calibrate") return cmdCalibrate(o, log);
    if (o.command == "save-calibration") return cmdSaveCalibration(o, log);
    if (o.command == "load-calibration") return cmdLoadCalibration(o, log);
    if (o.command == "diagnostics") return cmdDiagnostics(o, log);
    if (o.command == "view") {
        if (o.save_given) checkSavePath(o.save);
        Sensor s = openSensor(o, log);
        SignalWatch signals;  // after bring-up, before the viewer's threads start
        return cmdView(o, {*s.imu, s.where, s.chip},
                       [&](std::chrono::milliseconds t, int fd, bool* ready) { return signals.wait(t, fd, ready); });
    }
    throw Failure("unknown command '" + o.command + "'", EXIT_USAGE);
}

int toolMain(int argc, const char* const* argv) {
    // A closed pipe shows up as a failed write, which the stream ends on.
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    try {
        o = parseCommandLine(argc, argv);
    } catch (const UsageError& e) {
        const std::string help = e.command.empty() ? "strix-bno055 --help" : "strix-bno055 " + e.command + " --help";
        std::fprintf(stderr, "strix-bno055: %s; see '%s'\n", e.what(), help.c_str());
        return EXIT_USAGE;
    }
    if (o.version) {
        std::printf("strix-bno055 %s\n", STRIX_VERSION);
        return EXIT_OK;
    }
    if (o.help || o.command == "help") {
        const std::string topic = o.command == "help" ? (o.args.empty() ? "" : o.args[0]) : o.command;
        out(topic.empty() ? toolHelp() : commandHelp(topic));
        return EXIT_OK;
    }
    try {
        return run(o);
    } catch (const Failure& e) {
        std::fprintf(stderr, "strix-bno055: %s\n", e.what());
        return e.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "strix-bno055: %s\n", e.what());
        return EXIT_FAILED;
    }
}

}  // namespace

}  // namespace strix::tool

int main(int argc, char** argv) {
    return strix::tool::toolMain(argc, argv);
}
