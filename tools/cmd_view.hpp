// strix-bno055 view: the sensor live in a web browser, served by the tool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cli.hpp"

namespace strix::sim {
class VirtualChip;
}

namespace strix::tool {

// A sensor the tool has brought up; `chip` is the virtual chip with --sim.
struct ViewSensor {
    BNO055& imu;
    std::string where;
    std::shared_ptr<sim::VirtualChip> chip;
};

// Waits up to `timeout` for SIGINT/SIGTERM or for `other_fd` to be readable
// (-1: none); true when a signal came.
using SignalWait = std::function<bool(std::chrono::milliseconds timeout, int other_fd, bool* other_ready)>;

int cmdView(const Options& o, ViewSensor sensor, const SignalWait& wait_for_signal);

// --listen ADDR:PORT (an IPv6 address in brackets); throws UsageError.
struct ListenAddress {
    std::string host;
    int port = 0;
};
ListenAddress parseListen(const std::string& text);

std::string viewHelp();

}  // namespace strix::tool
