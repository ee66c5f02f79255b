// What the commands of strix-bno055 share: failures, the driver's log,
// signals, checks of devices and files, and bringing the sensor up.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "cli.hpp"
#include "command.hpp"
#include "strix/bno055.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace strix::tool {

using Clock = std::chrono::steady_clock;

// A failure the user must hear about: one line on stderr and this status.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& message, int exit_code = EXIT_FAILED)
        : std::runtime_error(message), code(exit_code) {}
    int code;
};

// Prints the driver's lines as "strix: <level>: message". While held (during
// bring-up and single operations), warnings and errors are only remembered,
// so that a failure is reported once with its reason instead of after a page
// of retry lines; --verbose prints everything as it comes.
class ToolLog {
public:
    explicit ToolLog(bool verbose) : verbose_(verbose) {}

    void write(LogLevel level, std::string_view message);
    void hold();
    void release();
    // The last error since hold(), else the last warning.
    std::string reason() const;
    std::string lastError() const;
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

// Blocks SIGINT and SIGTERM in this thread and in the threads it starts from
// now on (reader, pseudo-terminal), and delivers them through a signalfd, so
// that no library thread has a transfer cut short by a signal. After the
// first signal the main thread takes the default action again: a second
// Ctrl-C ends the tool at once.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Waits up to `timeout` (forever when negative) for a signal or for
    // `other_fd` to become readable (or what `other_events` asks). True
    // when a signal came.
    bool wait(std::chrono::milliseconds timeout, int other_fd = -1, bool* other_ready = nullptr,
              short other_events = POLLIN);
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
    Watchdog(double seconds, std::function<std::string()> message);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

std::string hex2(unsigned v);

// Checks before the driver runs, for messages that name the cause.
void checkCalibrationFile(const std::string& path);
void checkSavePath(const std::string& path);

// The virtual chip of --sim and sim-uart.
std::shared_ptr<sim::VirtualChip> makeVirtualChip(const Options& o);

struct Sensor {
    std::unique_ptr<BNO055> imu;
    std::string where;
    std::shared_ptr<sim::VirtualChip> chip;  // with --sim only
    // With --sim: milliseconds each write to the chip is held (a busy bus).
    std::shared_ptr<std::atomic<int>> sim_write_delay;
};

// Checks the device, brings the chip up (or attaches with --no-reset) and
// loads --calibration; throws Failure with the reason.
Sensor openSensor(const Options& o, ToolLog& log);

// Rides out a device that goes away while a command reads continuously
// (stream, calibrate): one line when it is lost, a reminder every
// STILL_WAITING_EVERY, one line when it is back, and a Failure once it has
// been gone for --reconnect-timeout. The caller keeps trying to read, every
// RETRY_INTERVAL while lost; the driver reopens the device and restores a
// chip that reset meanwhile. Expects the log held, so that the driver's
// retry lines stay quiet.
class LossWatch {
public:
    static constexpr std::chrono::milliseconds RETRY_INTERVAL{500};
    static constexpr std::chrono::seconds STILL_WAITING_EVERY{5};
    // A failed reading has already been retried by the driver, with a
    // reopen of the device: the first one is a loss. stream, calibrate and
    // view share this.
    static constexpr int LOST_AFTER_FAILED_READINGS = 1;

    LossWatch(const Options& o, std::string where, ToolLog& log);
    // After each attempt to read the chip: whether it answered.
    void update(bool ok);
    bool lost() const { return lost_; }

private:
    std::string where_;
    ToolLog& log_;
    double timeout_;
    bool lost_ = false;
    int failures_ = 0;  // in a row
    Clock::time_point since_{};
    Clock::time_point reminded_{};
};

bool stdoutIsTerminal();
int terminalColumns();
int terminalLines();  // 0 when unknown
// Writes to stdout and flushes.
void out(const std::string& text);

}  // namespace strix::tool
