// The control functions tests call: the C ones (reached from Python with
// ctypes) and their C++ counterparts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "strix/sim/virtual_chip.hpp"

#pragma GCC visibility push(default)
#include "strix_interpose.h"
#pragma GCC visibility pop

namespace ip = strix::interpose;

namespace {

std::shared_ptr<strix::sim::VirtualChip> chipAt(const char* path) {
    return path == nullptr ? nullptr : ip::busChip(path);
}

// Texts handed to C stay valid until the same function's next call on the
// calling thread.
const char* keep(std::string& slot, std::string text) {
    slot = std::move(text);
    return slot.c_str();
}

thread_local std::string t_last_write;
thread_local std::string t_history;

bool isLevel(int v) {
    return v >= 0 && v <= 3;
}

// Nodes named in STRIX_SIM_I2C are attached when the library loads, so that
// programs that know nothing of the test bench (i2c-tools, smbus libraries)
// find a chip there: entries PATH:ADDRESS[:unplugged], separated by commas,
// for example "/dev/i2c-9:0x28". The chip is booted, in Config mode; an
// "unplugged" one answers nothing. Malformed entries are reported on stderr
// and skipped.
__attribute__((constructor)) void attachFromEnvironment() {
    const char* env = std::getenv("STRIX_SIM_I2C");
    if (env == nullptr) return;
    std::string all(env);
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        const size_t c1 = entry.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
        const std::string path = entry.substr(0, c1);
        const std::string addr = c1 == std::string::npos ? "" : entry.substr(c1 + 1, c2 - c1 - 1);
        const std::string flag = c2 == std::string::npos ? "" : entry.substr(c2 + 1);
        char* stop = nullptr;
        const long address = addr.empty() ? -1 : std::strtol(addr.c_str(), &stop, 0);
        if (path.empty() || address < 0 || address > 0x7F || *stop != '\0' || (!flag.empty() && flag != "unplugged")) {
            std::fprintf(stderr,
                         "libstrix_interpose: STRIX_SIM_I2C: ignoring '%s' (expected PATH:ADDRESS[:unplugged])\n",
                         entry.c_str());
            continue;
        }
        // Tilted and turning slowly, like strix-bno055 --sim's chip, so that
        // every output of a mode has something to show.
        auto chip = strix::sim::makeChip().eulerDegrees(30, 4, -2).angularRateDps(3, -2, 12).temperature(24).build();
        if (flag == "unplugged") chip->unplug();
        ip::attachBus(path, int(address), chip, /*any_address=*/true);
    }
}

}  // namespace

extern "C" {

int strix_sim_i2c_attach(const char* path, int address, int boot_ms) {
    if (path == nullptr || address < 0 || address > 0x7F || boot_ms < 0) return -1;
    ip::attachBus(path, address, strix::sim::makeChip().bootTime(std::chrono::milliseconds(boot_ms)).build());
    return 0;
}

int strix_sim_i2c_detach(const char* path) {
    return path != nullptr && ip::detachBus(path) ? 0 : -1;
}

int strix_sim_unplug(const char* path) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    chip->unplug();
    return 0;
}

int strix_sim_replug(const char* path) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    chip->replug();
    return 0;
}

int strix_sim_fail_next(const char* path, int transfers) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    chip->failNext(transfers);
    return 0;
}

int strix_sim_set_calibration(const char* path, int sys, int gyro, int accel, int mag) {
    auto chip = chipAt(path);
    if (!chip || !isLevel(sys) || !isLevel(gyro) || !isLevel(accel) || !isLevel(mag)) return -1;
    chip->setCalibration({uint8_t(sys), uint8_t(gyro), uint8_t(accel), uint8_t(mag)});
    return 0;
}

int strix_sim_set_euler_degrees(const char* path, double heading, double roll, double pitch) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    chip->setEulerDegrees(float(heading), float(roll), float(pitch));
    return 0;
}

int strix_sim_peek(const char* path, int page, int reg) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    return chip->peek(uint8_t(page), uint8_t(reg));
}

int strix_sim_poke(const char* path, int page, int reg, int value) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    chip->poke(uint8_t(page), uint8_t(reg), uint8_t(value));
    return 0;
}

long strix_sim_transfer_count(const char* path) {
    return path == nullptr ? -1 : ip::busTransfers(path);
}

void strix_sim_gpio_enable(int on) {
    ip::gpioEnable(on != 0);
}

int strix_sim_gpio_raise(int pin) {
    return ip::gpioRaise(pin);
}

int strix_sim_gpio_exported(int pin) {
    return ip::gpioExported(pin) ? 1 : 0;
}

const char* strix_sim_gpio_last_write(int pin, const char* file) {
    return keep(t_last_write, file == nullptr ? std::string() : ip::gpioLastWrite(pin, file));
}

void strix_sim_gpio_fail_value_open(int pin, int fail) {
    ip::gpioFailValueOpen(pin, fail != 0);
}

const char* strix_sim_gpio_history(void) {
    std::string joined;
    for (const auto& entry : ip::gpioHistory()) {
        if (!joined.empty()) joined += '\n';
        joined += entry;
    }
    return keep(t_history, std::move(joined));
}

int strix_sim_gpio_watchers(int pin) {
    return ip::gpioWatchers(pin);
}

}  // extern "C"

namespace strix::sim {

void attachI2c(const std::string& path, int address, std::shared_ptr<VirtualChip> chip) {
    ip::attachBus(path, address, std::move(chip));
}

void detachI2c(const std::string& path) {
    ip::detachBus(path);
}

std::shared_ptr<VirtualChip> i2cChip(const std::string& path) {
    return ip::busChip(path);
}

std::vector<std::string> gpioHistory() {
    return ip::gpioHistory();
}

}  // namespace strix::sim
