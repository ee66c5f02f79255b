// The sysfs GPIO interface (/sys/class/gpio): export, direction, edge and a
// value file watched with poll.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bno055_impl.hpp"
#include "gpio_line.hpp"

namespace strix {

namespace {

const std::string GPIO_ROOT = "/sys/class/gpio";

// Writes one sysfs attribute: truncate, the text without a newline, close.
bool writeSysfs(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return n == static_cast<ssize_t>(text.size());
}

class SysfsLine final : public GpioLine {
public:
    SysfsLine(std::string pin, std::string value_path, int fd)
        : pin_(std::move(pin)), value_path_(std::move(value_path)), fd_(fd) {}
    ~SysfsLine() override {
        ::close(fd_);
        writeSysfs(GPIO_ROOT + "/unexport", pin_);
    }

    bool wait(std::chrono::milliseconds timeout, std::vector<uint64_t>& edges, std::string& error) override {
        edges.clear();
        pollfd pfd{fd_, POLLPRI | POLLERR, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready < 0 || (pfd.revents & POLLNVAL)) return gone(error, errno);
        if (ready == 0 || !(pfd.revents & POLLPRI)) return true;
        // Reading from the start re-arms the notification. A value file
        // whose line was unexported keeps signalling and fails this read:
        // that is the end of the line, not an edge.
        char byte;
        if (::lseek(fd_, 0, SEEK_SET) < 0 || ::read(fd_, &byte, 1) != 1) return gone(error, errno);
        edges.push_back(0);
        return true;
    }

    // Read through a descriptor of its own: reading the watched one from
    // the start would count a pending edge as seen. A pending edge is left
    // to the next wait; it is looked for after the level, so that a line
    // that rises in between is not also taken for one whose edge was lost.
    bool high() override {
        const int fd = ::open(value_path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char byte = '0';
        const bool is_high = ::read(fd, &byte, 1) == 1 && byte == '1';
        ::close(fd);
        if (!is_high) return false;
        pollfd pfd{fd_, POLLPRI | POLLERR, 0};
        return ::poll(&pfd, 1, 0) == 0;
    }

private:
    bool gone(std::string& error, int err) const {
        error = "GPIO value file went away: " + value_path_ + " (" + std::strerror(err) + ")";
        return false;
    }
    std::string pin_;
    std::string value_path_;
    int fd_;
};

}  // namespace

std::unique_ptr<GpioLine> openSysfsLine(int pin, std::string& error) {
    const std::string n = std::to_string(pin);
    const std::string line_dir = GPIO_ROOT + "/gpio" + n;
    // udev needs a moment to create the line's files. A failing export is no
    // failure by itself: the line may be exported already.
    const bool exported = writeSysfs(GPIO_ROOT + "/export", n);
    if (exported) sleepFor(timing::GPIO_EXPORT_SETTLE);
    writeSysfs(line_dir + "/direction", "in");
    const bool edge_set = writeSysfs(line_dir + "/edge", "rising");
    const int fd = ::open((line_dir + "/value").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A line this start exported goes back as it was.
        if (exported) writeSysfs(GPIO_ROOT + "/unexport", n);
        error = "Failed to open GPIO value sysfs file for interrupt monitoring: " + line_dir + "/value";
        return nullptr;
    }
    if (!edge_set) {
        // Without the edge setting poll never reports one: the reader would
        // wait forever.
        ::close(fd);
        writeSysfs(GPIO_ROOT + "/unexport", n);
        error = "Failed to set rising edge detection on GPIO line: " + line_dir + "/edge";
        return nullptr;
    }
    char byte;
    // The first read clears the pending state so poll waits for a new edge.
    [[maybe_unused]] const ssize_t r = ::read(fd, &byte, 1);
    return std::make_unique<SysfsLine>(n, line_dir + "/value", fd);
}

}  // namespace strix
