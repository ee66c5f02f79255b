// The GPIO character device (/dev/gpiochipN) through the kernel's v2 line
// API in <linux/gpio.h>: no libgpiod, whose 1.x and 2.x APIs differ.
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gpio_line.hpp"

namespace strix {

namespace {

constexpr char CONSUMER[] = "strix-bno055";
constexpr size_t EVENTS_PER_READ = 16;

std::string lineName(const std::string& chip_path, unsigned line) {
    return chip_path + " line " + std::to_string(line);
}

class CdevLine final : public GpioLine {
public:
    CdevLine(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    ~CdevLine() override { ::close(fd_); }

    bool wait(std::chrono::milliseconds timeout, std::vector<uint64_t>& edges, std::string& error) override {
        edges.clear();
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready < 0) return gone(error, errno);
        if (ready == 0) return true;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return gone(error, ENODEV);
        gpio_v2_line_event events[EVENTS_PER_READ];
        const ssize_t n = ::read(fd_, events, sizeof events);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? true : gone(error, errno);
        if (n == 0) return gone(error, ENODEV);
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(gpio_v2_line_event); ++i)
            if (events[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE) edges.push_back(events[i].timestamp_ns);
        return true;
    }

    // A pending edge is left to the next wait. The level comes first: a
    // line that rose after the check for a pending edge read high with its
    // edge queued, and the event was handled twice (once found high, once
    // by its edge, with INT_STA already cleared).
    bool high() override {
        gpio_v2_line_values values{};
        values.mask = 1;
        if (::ioctl(fd_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0 || !(values.bits & 1)) return false;
        pollfd pfd{fd_, POLLIN, 0};
        return ::poll(&pfd, 1, 0) == 0;
    }

private:
    bool gone(std::string& error, int err) const {
        error = "GPIO line went away: " + name_ + " (" + std::strerror(err) + ")";
        return false;
    }
    std::string name_;
    int fd_;
};

}  // namespace

std::unique_ptr<GpioLine> openCdevLine(const std::string& chip_path, unsigned line, std::string& error) {
    const int chip = ::open(chip_path.c_str(), O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        error = "Failed to open GPIO chip: " + chip_path + " (" + std::strerror(errno) + ")";
        return nullptr;
    }
    gpiochip_info info{};
    if (::ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
        error = "Not a GPIO chip: " + chip_path + " (" + std::strerror(errno) + ")";
        ::close(chip);
        return nullptr;
    }
    if (line >= info.lines) {
        error = "GPIO line " + std::to_string(line) + " out of range (the chip has " + std::to_string(info.lines) +
                " lines): " + chip_path;
        ::close(chip);
        return nullptr;
    }
    gpio_v2_line_request req{};
    req.offsets[0] = line;
    req.num_lines = 1;
    std::memcpy(req.consumer, CONSUMER, sizeof CONSUMER);
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
    const int rc = ::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
    const int err = errno;
    ::close(chip);  // the request keeps the line; the chip descriptor is not needed
    if (rc < 0) {
        error = "Failed to request GPIO line: " + lineName(chip_path, line) + " (" + std::strerror(err) + ")";
        return nullptr;
    }
    return std::make_unique<CdevLine>(lineName(chip_path, line), req.fd);
}

}  // namespace strix
