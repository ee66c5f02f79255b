// Control functions of the emulated GPIO character devices, the INT wiring
// and the chip's motion.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "emulation.hpp"
#include "gpio_cdev.hpp"
#include "strix/sim/virtual_chip.hpp"

#pragma GCC visibility push(default)
#include "strix_interpose.h"
#pragma GCC visibility pop

namespace ip = strix::interpose;

namespace {

std::shared_ptr<strix::sim::VirtualChip> chipAt(const char* path) {
    return path == nullptr ? nullptr : ip::busChip(path);
}

// A GPIO chip named in STRIX_SIM_GPIOCHIP is added when the library loads,
// for programs that know nothing of the test bench: PATH:LINES[:WHILE], for
// example "/dev/gpiochip-sim0:8". With WHILE (the path of a real file) the
// chip is removed, hanging up its requests, once that file is gone: a test
// in another process pulls the chip out by deleting the file.
__attribute__((constructor)) void addGpioChipFromEnvironment() {
    const char* env = std::getenv("STRIX_SIM_GPIOCHIP");
    if (env == nullptr) return;
    const std::string entry(env);
    const size_t c1 = entry.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
    const std::string path = entry.substr(0, c1);
    const std::string lines = c1 == std::string::npos ? "" : entry.substr(c1 + 1, c2 - c1 - 1);
    const std::string while_file = c2 == std::string::npos ? "" : entry.substr(c2 + 1);
    char* stop = nullptr;
    const long n = lines.empty() ? -1 : std::strtol(lines.c_str(), &stop, 10);
    if (path.empty() || n <= 0 || n > 1024 || *stop != '\0') {
        std::fprintf(stderr, "libstrix_interpose: STRIX_SIM_GPIOCHIP: ignoring '%s' (expected PATH:LINES[:WHILE])\n",
                     entry.c_str());
        return;
    }
    ip::gpioChipAdd(path, static_cast<unsigned>(n));
    if (while_file.empty()) return;
    std::thread([path, while_file] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the program's signals are not for this thread
        struct stat st {};
        while (::stat(while_file.c_str(), &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ip::gpioChipRemove(path);
    }).detach();
}

}  // namespace

extern "C" {

int strix_sim_gpiochip_add(const char* path, int lines) {
    if (path == nullptr || lines <= 0) return -1;
    ip::gpioChipAdd(path, static_cast<unsigned>(lines));
    return 0;
}

int strix_sim_gpiochip_remove(const char* path) {
    return path != nullptr && ip::gpioChipRemove(path) ? 0 : -1;
}

int strix_sim_gpiochip_raise(const char* path, int line) {
    if (path == nullptr || line < 0) return -1;
    return ip::gpioChipRaise(path, static_cast<unsigned>(line));
}

int strix_sim_gpiochip_drop_edges(const char* path, int line, int count) {
    if (path == nullptr || line < 0) return -1;
    return ip::gpioChipDropEdges(path, static_cast<unsigned>(line), count);
}

int strix_sim_gpiochip_requested(const char* path, int line) {
    if (path == nullptr || line < 0) return -1;
    return ip::gpioChipRequested(path, static_cast<unsigned>(line));
}

int strix_sim_wire_int(const char* i2c_path, const char* gpiochip_path, int line, int sysfs_pin) {
    auto chip = chipAt(i2c_path);
    if (!chip) return -1;
    ip::wireInterrupt(chip, gpiochip_path == nullptr ? std::string() : gpiochip_path, line, sysfs_pin);
    return 0;
}

int strix_sim_unwire_int(const char* i2c_path) {
    auto chip = chipAt(i2c_path);
    if (!chip) return -1;
    ip::unwireInterrupt(chip);
    return 0;
}

int strix_sim_set_linear_acceleration(const char* path, double x, double y, double z) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    chip->setLinearAcceleration(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    return 0;
}

int strix_sim_set_angular_rate(const char* path, double x, double y, double z) {
    auto chip = chipAt(path);
    if (!chip) return -1;
    chip->setAngularRateDps(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    return 0;
}

int strix_sim_shake(const char* path, double amplitude_ms2, double frequency_hz, int duration_ms) {
    auto chip = chipAt(path);
    if (!chip || duration_ms < 0) return -1;
    chip->shake(static_cast<float>(amplitude_ms2), static_cast<float>(frequency_hz),
                std::chrono::milliseconds(duration_ms));
    return 0;
}

}  // extern "C"

namespace strix::sim {

void wireInterrupt(std::shared_ptr<VirtualChip> chip, const std::string& gpiochip, int line, int sysfs_pin) {
    ip::wireInterrupt(std::move(chip), gpiochip, line, sysfs_pin);
}

void unwireInterrupt(const std::shared_ptr<VirtualChip>& chip) {
    ip::unwireInterrupt(chip);
}

}  // namespace strix::sim
