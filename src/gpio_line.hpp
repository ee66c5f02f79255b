// The INT line as the interrupt readers watch it: a sysfs GPIO line or a
// line of a GPIO character device. Not installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace strix {

class GpioLine {
public:
    virtual ~GpioLine() = default;
    // Waits up to `timeout` for rising edges. Returns false when the line is
    // gone (the error says why); otherwise `edges` holds the kernel
    // timestamps of the edges seen (empty on a timeout; 0 where the
    // interface gives none).
    virtual bool wait(std::chrono::milliseconds timeout, std::vector<uint64_t>& edges, std::string& error) = 0;
    // Whether the line reads high now with no edge pending (false when it
    // cannot be read, or when the next wait reports an edge).
    virtual bool high() = 0;
};

// Exports the sysfs line, makes it an input signalling rising edges and
// opens its value file; null with `error` set when that fails. The line is
// unexported when the object goes.
std::unique_ptr<GpioLine> openSysfsLine(int pin, std::string& error);

// Requests `line` of the GPIO character device `chip_path` as an input with
// rising-edge events (the kernel's v2 line API); null with `error` set when
// that fails. The kernel releases the line when the object goes (or the
// process dies).
std::unique_ptr<GpioLine> openCdevLine(const std::string& chip_path, unsigned line, std::string& error);

}  // namespace strix
