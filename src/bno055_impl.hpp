// Private state of one BNO055 object and the bus primitives every other
// source file of the driver goes through. Not installed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "gpio_line.hpp"
#include "strix/bno055.hpp"

namespace strix {

namespace timing {
using std::chrono::microseconds;
using std::chrono::milliseconds;
constexpr milliseconds MODE_TO_CONFIG{19};  // datasheet table 3-6
constexpr milliseconds MODE_FROM_CONFIG{7};
constexpr milliseconds AFTER_MODE_SET{20};
constexpr milliseconds CONFIG_EXTRA{25};
constexpr milliseconds RESET_WAIT{600};
constexpr milliseconds RESET_TO_CONFIG{650};  // datasheet table 0-2: reset to Config mode
constexpr milliseconds BOOT_SETTLE{50};
constexpr milliseconds POLL_STEP{10};
constexpr milliseconds PAGE1_STEP{5};
constexpr milliseconds RETRY_PAUSE{5};
constexpr microseconds READLEN_BACKOFF_STEP{500};
constexpr milliseconds RECONNECT_CLOSED{100};
constexpr milliseconds RESTORE_STEP{10};
constexpr milliseconds RESTORE_CONFIG{25};
constexpr milliseconds RESTORE_MODE{30};
constexpr milliseconds GPIO_EXPORT_SETTLE{100};
constexpr milliseconds IRQ_POLL_TIMEOUT{100};
constexpr milliseconds MOCK_IRQ_PERIOD{10};
// A reading path starts no recovery run within this interval after the last
// one ended, so that a chip that cannot be restored does not turn every
// reading into a reset, and the bus is free in between.
constexpr std::chrono::seconds READ_RECOVERY_INTERVAL{1};
}  // namespace timing

namespace retries {
constexpr int READ_LEN = 5;
constexpr int READ8 = 3;
constexpr int WRITE8 = 3;
constexpr int WRITE_LEN = 3;
constexpr int DETECT_ATTEMPTS = 100;
constexpr int BOOT_ATTEMPTS = 50;
}  // namespace retries

constexpr int FD_CLOSED = -1;
constexpr int FD_TRANSPORT = 999;  // marker: an injected transport is open
constexpr uint8_t KIND_I2C = 0;
constexpr uint8_t KIND_UART = 1;
constexpr uint8_t MAX_RAW_WRITE = 31;

// INT_MSK .. GYR_AM_SET (page 1) and their reset values (datasheet 4.4).
constexpr size_t INTERRUPT_REGS_LEN = reg::GYR_AM_SET - reg::INT_MSK + 1;
using InterruptRegisters = std::array<uint8_t, INTERRUPT_REGS_LEN>;
constexpr InterruptRegisters INTERRUPT_RESET_VALUES = {
    0x00, 0x00, 0x14, 0x03, 0x0F, 0xC0, 0x0A, 0x0B, 0x00, 0x01, 0x19, 0x01, 0x19, 0x01, 0x19, 0x04, 0x0A,
};

// Sleeps at least `d`, resuming with the remaining time after a signal.
void sleepFor(std::chrono::nanoseconds d);

// The mode-switch pause after writing OPR_MODE = mode.
std::chrono::milliseconds modeSwitchPause(OpMode mode);

struct STRIX_API BNO055::Impl {
    explicit Impl(std::unique_ptr<Transport> t = nullptr);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Fields, in the documented order.
    uint8_t transport_kind = KIND_I2C;
    UARTConfig uart;  // uart_device, uart_baud, uart_timeout, uart_low_latency
    uint8_t i2c_address = 0;
    std::string i2c_device;
    int fd = FD_CLOSED;
    mutable std::mutex bus_mutex;
    // Held across each of the driver's own Config-mode windows (bring-up,
    // offsets, placement, crystal, suspend and wake) and by every data
    // reading, so that no reading returns the zeros the chip serves there.
    // Recursive: a window may contain another (begin loads the calibration
    // file). Lock order: window_mutex before bus_mutex.
    std::recursive_mutex window_mutex;
    Logger logger;
    uint32_t write_failures = 0;
    uint32_t read_failures = 0;
    uint32_t reconnect_attempts = 0;
    uint32_t corrupt_reads = 0;  // readings refused by plausibility.cpp
    OpMode current_mode = OpMode::Config;
    uint8_t axis_config = 0x24;
    uint8_t axis_sign = 0x00;
    bool use_ext_crystal = false;
    uint8_t unit_sel = 0;
    bool offsets_valid = false;
    OffsetsBlock saved_offsets{};
    // The chip may have lost its configuration: set when a recovery run
    // starts and cleared when one has restored everything, and set when a
    // block read lost the chip. The next transfer that succeeds checks the
    // chip and restores it. Guarded by bus_mutex.
    bool restore_pending = false;
    // A begin has succeeded: there is a recorded configuration that recovery
    // and the restore check may write back. Without one they never reset the
    // chip (an object attached to a chip that something else set up).
    bool configured = false;
    // When the last recovery run ended; reading paths wait
    // READ_RECOVERY_INTERVAL after it before starting another.
    std::optional<std::chrono::steady_clock::time_point> last_recovery;
    // begin resets the chip itself and sets it up afresh: meanwhile a lost
    // configuration is expected, not something to restore.
    bool bringing_up = false;
    // After a UART exchange that ended without a whole answer, that answer
    // may still be on its way: the next exchange first discards what arrives
    // until uart_resync_until and the line has gone quiet.
    bool uart_resync = false;
    std::chrono::steady_clock::time_point uart_resync_until{};
    std::unique_ptr<Transport> transport;
    std::thread async_thread;
    std::atomic<bool> async_running{false};
    AllDataCallback async_callback;
    double async_rate_hz = 50.0;
    std::thread raw_thread;
    std::atomic<bool> raw_running{false};
    RawCallback raw_callback;
    double raw_rate_hz = 100.0;
    std::thread irq_thread;
    std::atomic<bool> irq_running{false};
    RawCallback irq_callback;
    int irq_gpio_pin = -1;
    // The character-device reader's callback and line (interrupt_reader.cpp);
    // the line is set up by start and owned by the reader thread after it.
    InterruptCallback irq_event_callback;
    std::unique_ptr<GpioLine> irq_line;
    // Motion interrupts: the page-1 registers INT_MSK .. GYR_AM_SET as
    // configureInterrupts wrote them, restored by recovery. Guarded by
    // bus_mutex.
    bool irq_config_valid = false;
    InterruptRegisters irq_regs{};
    std::string auto_calibration_path;
    bool auto_calibration_enabled = false;
    bool auto_calibration_saved = false;
    // Guards the three auto-calibration fields: the AllData reader reads
    // them while the caller may change them.
    mutable std::mutex auto_calibration_mutex;

    // Log sink: the installed logger, or one line on standard error.
    void log(LogLevel level, std::string_view message) const;

    // Bus primitives. The locked ones take bus_mutex per attempt; the raw
    // ones and reconnect expect the caller to hold it.
    bool open_i2c();
    bool read8(uint8_t reg, uint8_t& value, int retries);
    bool readLen(uint8_t reg, uint8_t* data, uint8_t count, int retries);
    // The writes' outcome shows in write_failures and the log; the result is
    // there for the few callers that must not report a failure as success.
    bool write8(uint8_t reg, uint8_t value, int retries);
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t count, int retries);
    // write8 and read8 for a caller that holds bus_mutex across a sequence.
    bool write8_locked(uint8_t reg, uint8_t value, int retries);
    bool read8_locked(uint8_t reg, uint8_t& value, int retries);
    bool write8_raw(uint8_t reg, uint8_t value);
    bool writeLen_raw(uint8_t reg, const uint8_t* data, uint8_t count);
    bool reconnect();
    // What a transfer that succeeded while a restore may be pending yields.
    enum class AfterSuccess { Usable, Retry, Drop, Defer };
    // Recovery's step for the motion interrupts: page 1, the recorded
    // registers, page 0. True when nothing was recorded.
    bool restoreInterrupts_raw();
    // The register values of a configuration for the given ACC_CONFIG and
    // GYR_CONFIG_0 range fields; false with the reason when out of range.
    static bool encodeInterrupts(const InterruptConfig& config, uint8_t acc_range, uint8_t gyr_range,
                                 InterruptRegisters& out, std::string& error);
    // After a successful transfer, with bus_mutex held: when the chip may
    // have lost its configuration, check it and restore it if needed, then
    // repeat the transfer. Retry: the check itself got no answer. Drop: the
    // configuration is lost and the recovery run failed. Defer: lost, and a
    // reading path may not start another recovery yet.
    template <typename Attempt>
    AfterSuccess restoredIfPending(Attempt&& attempt, bool reading) {
        if (!restore_pending || bringing_up || !configured) return AfterSuccess::Usable;
        switch (checkConfiguration()) {
            case ConfigState::InPlace:
                restore_pending = false;
                return AfterSuccess::Usable;
            case ConfigState::NoAnswer:
                return AfterSuccess::Retry;
            case ConfigState::Lost:
                break;
        }
        if (reading && !mayStartRecovery()) return AfterSuccess::Defer;
        return reconnect() && attempt() ? AfterSuccess::Usable : AfterSuccess::Drop;
    }
    enum class ConfigState { InPlace, Lost, NoAnswer };
    // One read of UNIT_SEL..AXIS_MAP_SIGN compared with the record. UNIT_SEL
    // resets to 0x80 and begin writes 0x00, so it tells a chip that reset
    // from one in Config mode; OPR_MODE, AXIS_MAP_CONFIG and AXIS_MAP_SIGN
    // must hold the recorded values.
    ConfigState checkConfiguration();
    // Whether a reading path may start a recovery run now.
    bool mayStartRecovery() const;

    // One CHIP_ID poll of bring-up or recovery, with bus_mutex held: a single
    // attempt, the bus opened first when a failure closed it. A chip that is
    // still booting does not answer; that is no bus failure, so the poll
    // counts nothing and logs nothing. `id` keeps the last byte read.
    bool pollChipId(uint8_t& id);
    // After a poll loop: over UART a late answer to one of the polls may
    // still be on its way; the next exchange waits it out.
    void endPolls(bool any_failed);

    // The system reset write. Over UART the chip resets without answering
    // it, so there a fully sent frame is the success.
    void writeSystemReset();
    bool writeSystemReset_raw();

    // One transfer attempt in the bus's form; the bus must be open. The
    // single-register forms reach a transport's read8/write8, the block forms
    // its readLen/writeLen.
    bool read8Attempt(uint8_t reg, uint8_t& value);
    bool write8Attempt(uint8_t reg, uint8_t value, bool expect_reply = true);
    bool readAttempt(uint8_t reg, uint8_t* data, uint8_t count);
    bool writeAttempt(uint8_t reg, const uint8_t* data, uint8_t count, bool expect_reply = true);
    bool isOpen() const { return fd != FD_CLOSED; }
    void closeBus();

    // The recorded mode, read and written under bus_mutex because recovery
    // (possibly on a reader thread) reads it under that lock.
    OpMode recordedMode() const {
        std::lock_guard<std::mutex> lock(bus_mutex);
        return current_mode;
    }
    void setRecordedMode(OpMode mode) {
        std::lock_guard<std::mutex> lock(bus_mutex);
        current_mode = mode;
    }

    // The Config-mode pattern of the placement and crystal settings: record
    // the new value, switch to Config, write, restore the previous mode.
    template <typename Record, typename Writes>
    void inConfigMode(BNO055& self, Record&& record, Writes&& writes);

    // The offsets block transfers with their Config-mode window; the write
    // returns whether the block reached the chip.
    OpMode enterOffsetsWindow(const OffsetsBlock* recorded);
    bool readOffsets(BNO055& self, OffsetsBlock& data);
    bool writeOffsets(BNO055& self, const OffsetsBlock& data);

    // Last step of a successful begin: load the calibration file when
    // auto-calibration is on.
    void loadCalibrationAtBringUp(BNO055& self);

    // Stops the three readers in their fixed order.
    void stopReaders();
    // Stops and joins one reader (flag cleared, thread joined if joinable).
    // A reader stopped from its own thread (its callback destroyed the
    // object) is detached instead and ends when the callback returns.
    static void stopThread(std::atomic<bool>& running, std::thread& thread);
    // Whether the calling thread is one of this object's readers.
    bool onReaderThread() const;
    // Destroys an object's state; from one of its own reader threads the
    // state lives on until that thread ends, which then deletes it.
    static void dispose(std::unique_ptr<Impl> impl);
    // Set on the reader thread that disposed of this state.
    bool orphaned = false;
    // Held while a reader's thread handle is stored; the new reader waits
    // for it before it runs.
    std::mutex launch_mutex;

    // Reader thread bodies; they reach everything through the BNO055.
    static void asyncLoop(BNO055& self);
    static void rawLoop(BNO055& self);
    static void irqLoop(BNO055& self);
    static void irqEventLoop(BNO055& self);
    // One automatic-calibration check of the AllData reader.
    static void autoCalibrationStep(BNO055& self);

    static Impl& of(BNO055& s) { return *s.impl_; }

private:
    enum class Policy { Read8, Write8, WriteLen };
    // lock_held: the caller already holds bus_mutex for a whole sequence.
    bool retryPolicy(Policy policy, uint8_t reg, uint8_t* data, uint8_t count, int retries, bool expect_reply = true,
                     bool lock_held = false);
    bool openUart();
    bool openI2cDevice();
    bool uartRead(uint8_t reg, uint8_t* data, uint8_t count);
    bool uartWrite(uint8_t reg, const uint8_t* data, uint8_t count, bool expect_reply);
    bool uartCollect(uint8_t* buf, size_t count);
    void uartResync();
    void uartFailed(std::chrono::steady_clock::time_point request_sent);
};

}  // namespace strix
