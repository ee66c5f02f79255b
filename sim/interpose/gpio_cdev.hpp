// The emulated GPIO character devices (/dev/gpiochipN and any path a test
// names): chip information, v2 line requests with rising-edge events, the
// line released when its request descriptor closes; and the wiring of a
// virtual chip's INT pin to an emulated line.
#pragma once

#include <memory>
#include <string>

namespace strix::sim {
class VirtualChip;
}

namespace strix::interpose {

// Hooks for open, ioctl and close: true when `path` or `fd` is an emulated
// GPIO chip (then the result is in *fd or *rc).
bool openGpioChip(const char* path, int flags, int* fd) noexcept;
bool gpioChipIoctl(int fd, unsigned long request, void* arg, int* rc) noexcept;
void forgetGpioChip(int fd) noexcept;
// GPIO_V2_LINE_GET_VALUES_IOCTL on a line request's descriptor.
bool gpioRequestIoctl(int fd, unsigned long request, void* arg, int* rc) noexcept;

// Control side.
void gpioChipAdd(const std::string& path, unsigned lines);
bool gpioChipRemove(const std::string& path);
int gpioChipRaise(const std::string& path, unsigned line);
int gpioChipLower(const std::string& path, unsigned line);  // the level falls; no event
int gpioChipDropEdges(const std::string& path, unsigned line, int count);
int gpioChipRequested(const std::string& path, unsigned line);
void wireInterrupt(std::shared_ptr<sim::VirtualChip> chip, const std::string& gpiochip, int line, int sysfs_pin);
void unwireInterrupt(const std::shared_ptr<sim::VirtualChip>& chip);

}  // namespace strix::interpose
