// Bus access: opening I2C, UART and injected transports, one transfer attempt
// in each form, the retrying primitives, logging, counters, and the
// lifecycle of the BNO055 object.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bno055_impl.hpp"

namespace strix {

namespace {

constexpr uint8_t UART_START = 0xAA;
constexpr uint8_t UART_WRITE = 0x00;
constexpr uint8_t UART_READ = 0x01;
constexpr uint8_t UART_READ_OK = 0xBB;
constexpr uint8_t UART_STATUS = 0xEE;
constexpr uint8_t UART_WRITE_SUCCESS = 0x01;
constexpr int ASYNC_LOW_LATENCY_FLAG = 0x2000;
constexpr double UART_TIMEOUT_MIN = 0.001;  // seconds
constexpr double UART_TIMEOUT_MAX = 10.0;

const char* levelTag(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "[INFO]";
        case LogLevel::Warning:
            return "[WARNING]";
        case LogLevel::Error:
            return "[ERROR]";
    }
    return "[ERROR]";
}

}  // namespace

void sleepFor(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(d.count() / 1000000000LL);
    req.tv_nsec = static_cast<long>(d.count() % 1000000000LL);
    timespec rem{};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

std::chrono::milliseconds modeSwitchPause(OpMode mode) {
    return mode == OpMode::Config ? timing::MODE_TO_CONFIG : timing::MODE_FROM_CONFIG;
}

// ---------------------------------------------------------------------------
// Impl lifecycle
// ---------------------------------------------------------------------------

BNO055::Impl::Impl(std::unique_ptr<Transport> t) : transport(std::move(t)) {}

BNO055::Impl::~Impl() {
    stopReaders();
    if (isOpen()) closeBus();
}

void BNO055::Impl::stopReaders() {
    stopThread(async_running, async_thread);
    stopThread(raw_running, raw_thread);
    stopThread(irq_running, irq_thread);
}

void BNO055::Impl::stopThread(std::atomic<bool>& running, std::thread& thread) {
    running.store(false);
    if (!thread.joinable()) return;
    // Joining itself would abort the program ("Resource deadlock avoided").
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void BNO055::Impl::dispose(std::unique_ptr<Impl> impl) {
    if (!impl) return;
    impl->stopReaders();
    if (!impl->onReaderThread()) return;  // the unique_ptr deletes it here
    // A callback is destroying its own sensor: the reader thread is still
    // inside that callback and uses this state until it returns.
    impl->orphaned = true;
    impl.release();
}

void BNO055::Impl::closeBus() {
    if (transport) {
        transport->close();
    } else if (fd >= 0) {
        ::close(fd);
    }
    fd = FD_CLOSED;
}

void BNO055::Impl::log(LogLevel level, std::string_view message) const {
    if (logger) {
        logger(level, message);
        return;
    }
    std::string line = "[strix::BNO055] ";
    line += levelTag(level);
    line += ' ';
    line += message;
    line += '\n';
    // One write so that lines of different threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Opening the bus
// ---------------------------------------------------------------------------

bool BNO055::Impl::open_i2c() {
    if (fd >= 0) return true;
    if (transport) {
        if (!transport->open()) return false;
        fd = FD_TRANSPORT;
        return true;
    }
    return transport_kind == KIND_UART ? openUart() : openI2cDevice();
}

bool BNO055::Impl::openUart() {
    // Every wait for the chip is bounded by the timeout, with bus_mutex held:
    // a value that is no finite span in range would block the bus for good.
    if (!(uart.timeout >= UART_TIMEOUT_MIN && uart.timeout <= UART_TIMEOUT_MAX)) {
        char text[96];
        std::snprintf(text, sizeof text, "Invalid UART timeout %g s (allowed %g to %g s)", uart.timeout,
                      UART_TIMEOUT_MIN, UART_TIMEOUT_MAX);
        log(LogLevel::Error, text);
        return false;
    }
    fd = ::open(uart.device.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        fd = FD_CLOSED;
        log(LogLevel::Error, "Failed to open UART port: " + uart.device);
        return false;
    }
    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        closeBus();
        log(LogLevel::Error, "Failed to configure UART port (not a serial device?): " + uart.device);
        return false;
    }
    const speed_t speed = uart.baud == 9600 ? B9600 : B115200;
    cfsetospeed(&tty, speed);
    cfsetispeed(&tty, speed);
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | PARODD | CSTOPB | CSIZE);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    // Binary frames: no CR/NL translation, stripping, parity marking or flow
    // control, or a data byte 0x0D would arrive as 0x0A.
    tty.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tty.c_lflag = 0;
    tty.c_oflag = 0;
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = static_cast<cc_t>(static_cast<int>(uart.timeout * 10));
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        closeBus();
        log(LogLevel::Error, "Failed to configure UART port (not a serial device?): " + uart.device);
        return false;
    }
    if (!uart.low_latency) return true;
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        log(LogLevel::Warning, "Failed to enable UART Low Latency mode (TIOCGSERIAL failed).");
        return true;
    }
    serial.flags |= ASYNC_LOW_LATENCY_FLAG;
    if (ioctl(fd, TIOCSSERIAL, &serial) == 0) {
        log(LogLevel::Info, "UART Low Latency mode enabled via TIOCSSERIAL.");
    }
    return true;
}

bool BNO055::Impl::openI2cDevice() {
    fd = ::open(i2c_device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fd = FD_CLOSED;
        log(LogLevel::Error, "Failed to open I2C device: " + i2c_device);
        return false;
    }
    if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(i2c_address)) < 0) {
        log(LogLevel::Error, "Failed to set I2C slave address");
        closeBus();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// One transfer attempt
// ---------------------------------------------------------------------------

bool BNO055::Impl::read8Attempt(uint8_t reg, uint8_t& value) {
    if (transport) return transport->read8(reg, value);
    return readAttempt(reg, &value, 1);
}

bool BNO055::Impl::write8Attempt(uint8_t reg, uint8_t value, bool expect_reply) {
    if (transport) return transport->write8(reg, value);
    return writeAttempt(reg, &value, 1, expect_reply);
}

bool BNO055::Impl::readAttempt(uint8_t reg, uint8_t* data, uint8_t count) {
    if (transport) return transport->readLen(reg, data, count);
    if (fd < 0) return false;
    if (transport_kind == KIND_UART) return uartRead(reg, data, count);
    uint8_t reg_byte = reg;
    i2c_msg msgs[2] = {
        {i2c_address, 0, 1, &reg_byte},
        {i2c_address, I2C_M_RD, count, data},
    };
    i2c_rdwr_ioctl_data rdwr{msgs, 2};
    return ioctl(fd, I2C_RDWR, &rdwr) >= 0;
}

bool BNO055::Impl::writeAttempt(uint8_t reg, const uint8_t* data, uint8_t count, bool expect_reply) {
    if (transport) return transport->writeLen(reg, data, count);
    if (fd < 0) return false;
    if (transport_kind == KIND_UART) return uartWrite(reg, data, count, expect_reply);
    uint8_t buf[1 + 255];
    buf[0] = reg;
    std::memcpy(buf + 1, data, count);
    const ssize_t want = 1 + static_cast<ssize_t>(count);
    return ::write(fd, buf, static_cast<size_t>(want)) == want;
}

// Waits for and reads exactly `count` bytes; each wait has the full timeout.
bool BNO055::Impl::uartCollect(uint8_t* buf, size_t count) {
    const int timeout_ms = static_cast<int>(uart.timeout * 1000);
    size_t got = 0;
    while (got < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeout_ms) <= 0 || !(pfd.revents & POLLIN)) return false;
        const ssize_t n = ::read(fd, buf + got, count - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The answer to a request may arrive after the driver gave up on it; without
// this, it would be taken for the answer to the next request.
void BNO055::Impl::uartFailed(std::chrono::steady_clock::time_point request_sent) {
    uart_resync = true;
    uart_resync_until = request_sent + std::chrono::milliseconds(static_cast<int>(uart.timeout * 2000));
}

void BNO055::Impl::uartResync() {
    if (!uart_resync) return;
    uart_resync = false;
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds QUIET{20};
    const auto give_up = uart_resync_until + std::chrono::seconds(1);
    uint8_t junk[64];
    for (;;) {
        const auto now = Clock::now();
        if (now >= give_up) break;
        const auto wait =
            now < uart_resync_until ? std::chrono::ceil<std::chrono::milliseconds>(uart_resync_until - now) : QUIET;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (Clock::now() >= uart_resync_until) break;
            continue;
        }
        if (::read(fd, junk, sizeof junk) <= 0) break;
    }
}

bool BNO055::Impl::uartWrite(uint8_t reg, const uint8_t* data, uint8_t count, bool expect_reply) {
    uint8_t frame[4 + 255];
    frame[0] = UART_START;
    frame[1] = UART_WRITE;
    frame[2] = reg;
    frame[3] = count;
    std::memcpy(frame + 4, data, count);
    const ssize_t len = 4 + static_cast<ssize_t>(count);
    // A late answer to an earlier exchange must not be taken for this one.
    uartResync();
    tcflush(fd, TCIFLUSH);
    const auto sent = std::chrono::steady_clock::now();
    if (::write(fd, frame, static_cast<size_t>(len)) != len) return false;
    if (!expect_reply) return true;
    uint8_t header[2];
    if (!uartCollect(header, 2) || header[0] != UART_STATUS) {
        uartFailed(sent);
        return false;
    }
    return header[1] == UART_WRITE_SUCCESS;
}

bool BNO055::Impl::uartRead(uint8_t reg, uint8_t* data, uint8_t count) {
    const uint8_t frame[4] = {UART_START, UART_READ, reg, count};
    uartResync();
    tcflush(fd, TCIFLUSH);
    const auto sent = std::chrono::steady_clock::now();
    if (::write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return false;
    uint8_t header[2];
    if (!uartCollect(header, 2)) {
        uartFailed(sent);
        return false;
    }
    if (header[0] == UART_STATUS) return false;  // a whole answer: the refusal
    if (header[0] != UART_READ_OK || header[1] != count) {
        uartFailed(sent);
        return false;
    }
    if (count == 0 || uartCollect(data, count)) return true;
    uartFailed(sent);
    return false;
}

// ---------------------------------------------------------------------------
// Locked primitives
// ---------------------------------------------------------------------------

BNO055::Impl::ConfigState BNO055::Impl::checkConfiguration() {
    constexpr uint8_t FIRST = reg::UNIT_SEL;
    constexpr uint8_t LEN = reg::AXIS_MAP_SIGN - FIRST + 1;
    uint8_t r[LEN] = {};
    if (!readAttempt(FIRST, r, LEN)) return ConfigState::NoAnswer;
    const bool in_place = r[0] == unit_sel && r[reg::OPR_MODE - FIRST] == static_cast<uint8_t>(current_mode) &&
                          r[reg::AXIS_MAP_CONFIG - FIRST] == axis_config && r[reg::AXIS_MAP_SIGN - FIRST] == axis_sign;
    return in_place ? ConfigState::InPlace : ConfigState::Lost;
}

bool BNO055::Impl::mayStartRecovery() const {
    return !last_recovery || std::chrono::steady_clock::now() - *last_recovery >= timing::READ_RECOVERY_INTERVAL;
}

bool BNO055::Impl::pollChipId(uint8_t& id) {
    if (!isOpen() && !open_i2c()) return false;
    uint8_t value = 0;
    if (!read8Attempt(reg::CHIP_ID, value)) {
        // Every poll asks the same question, so a late answer to this one is
        // as good as the next one's: no wait for it before the next poll.
        uart_resync = false;
        return false;
    }
    id = value;
    return id == val::CHIP_ID_BNO055;
}

void BNO055::Impl::endPolls(bool any_failed) {
    if (!any_failed || transport || transport_kind != KIND_UART) return;
    uart_resync = true;
    uart_resync_until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(uart.timeout * 1000));
}

bool BNO055::Impl::readLen(uint8_t reg, uint8_t* data, uint8_t count, int retries) {
    auto attempt = [&] { return readAttempt(reg, data, count); };
    // Set when the chip answered but its configuration is lost and was not
    // restored: the data are not the configured chip's, and further attempts
    // would only repeat that.
    bool dropped = false;
    // One attempt under the lock; a failure that was a failed transfer (or a
    // failed recovery run) is counted.
    auto once = [&] {
        if (!(isOpen() || open_i2c()) || !attempt()) {
            ++read_failures;
            return false;
        }
        switch (restoredIfPending(attempt, true)) {
            case AfterSuccess::Usable:
                return true;
            case AfterSuccess::Retry:
                ++read_failures;
                return false;
            case AfterSuccess::Drop:
                ++read_failures;
                break;
            case AfterSuccess::Defer:
                break;
        }
        dropped = true;
        return false;
    };
    for (int k = 1; k <= retries && !dropped; ++k) {
        {
            std::lock_guard<std::mutex> lock(bus_mutex);
            if (once()) return true;
        }
        if (!dropped) sleepFor(timing::READLEN_BACKOFF_STEP * k);
    }
    if (!dropped) {
        std::lock_guard<std::mutex> lock(bus_mutex);
        if (isOpen()) closeBus();
        if (once()) return true;
        // The chip was out of reach long enough to have reset meanwhile.
        restore_pending = true;
    }
    log(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)");
    return false;
}

bool BNO055::Impl::retryPolicy(Policy policy, uint8_t reg, uint8_t* data, uint8_t count, int retries, bool expect_reply,
                               bool lock_held) {
    const bool is_read = policy == Policy::Read8;
    uint32_t& counter = is_read ? read_failures : write_failures;
    const char* retry_msg = is_read                    ? "I2C/UART read failed, retrying..."
                            : policy == Policy::Write8 ? "I2C/UART write failed, retrying..."
                                                       : "I2C/UART writeLen failed, retrying...";
    const char* final_msg = is_read                    ? "I2C/UART read failed permanently"
                            : policy == Policy::Write8 ? "I2C/UART write failed permanently"
                                                       : "I2C/UART writeLen failed permanently";
    auto attempt = [&] {
        switch (policy) {
            case Policy::Read8:
                return read8Attempt(reg, *data);
            case Policy::Write8:
                return write8Attempt(reg, *data, expect_reply);
            case Policy::WriteLen:
                break;
        }
        return writeAttempt(reg, data, count, expect_reply);
    };
    std::unique_lock<std::mutex> lock(bus_mutex, std::defer_lock);
    auto acquire = [&] {
        if (!lock_held) lock.lock();
    };
    auto release = [&] {
        if (!lock_held) lock.unlock();
    };
    // Set when the chip answered but its configuration is lost and was not
    // restored: further attempts would only repeat that.
    bool dropped = false;
    for (int k = 0; k < retries; ++k) {
        acquire();
        if ((isOpen() || open_i2c()) && attempt()) {
            const AfterSuccess after = restoredIfPending(attempt, is_read);
            if (after == AfterSuccess::Usable) return true;
            dropped = after == AfterSuccess::Drop || after == AfterSuccess::Defer;
            if (after != AfterSuccess::Defer) ++counter;
        } else {
            ++counter;
        }
        if (dropped) break;
        release();
        log(LogLevel::Warning, retry_msg);
        sleepFor(timing::RETRY_PAUSE);
    }
    // A reading path does not start a second recovery within a second of the
    // last: its caller fails instead of holding the bus again.
    if (!dropped && (!is_read || mayStartRecovery())) {
        acquire();
        if (reconnect() && isOpen() && attempt()) return true;
        ++counter;
    } else if (!dropped) {
        acquire();
    }
    release();
    log(LogLevel::Error, final_msg);
    return false;
}

bool BNO055::Impl::read8(uint8_t reg, uint8_t& value, int retries) {
    return retryPolicy(Policy::Read8, reg, &value, 1, retries);
}

bool BNO055::Impl::write8(uint8_t reg, uint8_t value, int retries) {
    return retryPolicy(Policy::Write8, reg, &value, 1, retries);
}

bool BNO055::Impl::write8_locked(uint8_t reg, uint8_t value, int retries) {
    return retryPolicy(Policy::Write8, reg, &value, 1, retries, true, true);
}

bool BNO055::Impl::writeLen(uint8_t reg, const uint8_t* data, uint8_t count, int retries) {
    return retryPolicy(Policy::WriteLen, reg, const_cast<uint8_t*>(data), count, retries);
}

void BNO055::Impl::writeSystemReset() {
    uint8_t value = val::SYS_RST;
    retryPolicy(Policy::Write8, reg::SYS_TRIGGER, &value, 1, retries::WRITE8, transport_kind != KIND_UART);
}

// ---------------------------------------------------------------------------
// Raw primitives (caller holds bus_mutex)
// ---------------------------------------------------------------------------

bool BNO055::Impl::write8_raw(uint8_t reg, uint8_t value) {
    if (transport) return transport->write8(reg, value);
    if (!isOpen()) return false;
    return write8Attempt(reg, value);
}

bool BNO055::Impl::writeLen_raw(uint8_t reg, const uint8_t* data, uint8_t count) {
    if (transport) return transport->writeLen(reg, data, count);
    if (!isOpen() || count > MAX_RAW_WRITE) return false;
    return writeAttempt(reg, data, count);
}

bool BNO055::Impl::writeSystemReset_raw() {
    if (transport) return transport->write8(reg::SYS_TRIGGER, val::SYS_RST);
    if (!isOpen()) return false;
    return write8Attempt(reg::SYS_TRIGGER, val::SYS_RST, transport_kind != KIND_UART);
}

// ---------------------------------------------------------------------------
// BNO055 facade: construction, moves, logger, diagnostics
// ---------------------------------------------------------------------------

BNO055::BNO055(uint8_t address, std::string_view device) : impl_(std::make_unique<Impl>()) {
    impl_->transport_kind = KIND_I2C;
    impl_->i2c_address = address;
    impl_->i2c_device = std::string(device);
}

BNO055::BNO055(const UARTConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->transport_kind = KIND_UART;
    impl_->uart = config;
}

BNO055::BNO055(std::unique_ptr<Transport> transport) : impl_(std::make_unique<Impl>(std::move(transport))) {}

BNO055::~BNO055() {
    // The readers reach their state through this object: stop them while
    // impl_ still points to it (a reader destroying its own sensor is
    // detached, the others are joined).
    if (impl_) impl_->stopReaders();
    Impl::dispose(std::move(impl_));
}

BNO055::BNO055(BNO055&& other) noexcept = default;

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->stopReaders();
        std::unique_ptr<Impl> old = std::move(impl_);
        impl_ = std::move(other.impl_);
        Impl::dispose(std::move(old));  // stops readers, closes the bus
    }
    return *this;
}

void BNO055::setLogger(Logger logger) {
    impl_->logger = std::move(logger);
}

Diagnostics BNO055::getDiagnostics() const {
    std::lock_guard<std::mutex> lock(impl_->bus_mutex);
    return Diagnostics{impl_->write_failures, impl_->read_failures, impl_->reconnect_attempts};
}

}  // namespace strix
