#include "gpio_cdev.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "emulation.hpp"
#include "real_libc.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace strix::interpose {

namespace {

// Assigning LineState{} marks the line free but closes nothing, so peer has to be closed first.
struct LineState {
    int peer = -1;  // our end of a request's socketpair; -1 when free
    uint64_t flags = 0;
    std::string consumer;
    uint32_t seqno = 0;
};

// The three vectors are sized together and indexed by line offset, so one check against
// lines.size() covers them all.
struct Chip {
    std::string path;
    std::vector<LineState> lines;
    std::vector<uint8_t> levels;  // what GPIO_V2_LINE_GET_VALUES_IOCTL reads, 1 high
    std::vector<int> dropping;    // rising edges still to be lost
};

// A line request's descriptor: its chip and line.
struct Request {
    // Shared ownership keeps the levels readable through an open request after gpioChipRemove has
    // erased the chip.
    std::shared_ptr<Chip> chip;
    unsigned line;
};

// The ticker thread uses this object through a raw pointer, so it must be stopped and joined
// before the object is destroyed.
struct Wiring {
    std::shared_ptr<sim::VirtualChip> chip;
    std::atomic<bool> run{true};
    std::thread ticker;
};

struct CdevState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Chip>, std::less<>> chips;
    std::map<int, std::shared_ptr<Chip>> fds;  // open chip descriptors
    std::map<int, Request> requests;           // open line request descriptors
    // The key cannot be reused by another chip while its entry exists, because the Wiring holds a
    // reference to the chip.
    std::map<sim::VirtualChip*, std::unique_ptr<Wiring>> wirings;
};

std::atomic<int> g_chips{0};
std::atomic<int> g_fds{0};
std::atomic<int> g_requests{0};

// Never destroyed: hooks may run during exit.
CdevState& cdev() {
    static CdevState* s = [] {
        auto* made = new CdevState;
        // Held across fork(), as the descriptor table's lock is.
        ::pthread_atfork([] { cdev().mu.lock(); }, [] { cdev().mu.unlock(); }, [] { cdev().mu.unlock(); });
        return made;
    }();
    return *s;
}

// A request whose descriptor was closed has hung up our end: the kernel
// releases the line then, and so do we.
void releaseIfClosedLocked(LineState& l) {
    if (l.peer < 0) return;
    // No events are asked for since poll reports POLLHUP and POLLERR regardless; the zero timeout
    // avoids blocking with the mutex held.
    pollfd p{l.peer, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
        STRIX_REAL(close)(l.peer);
        l = LineState{};
    }
}

// Returns 0 or a negative errno, which gpioChipIoctl turns into -1 and errno. The caller holds the
// mutex. On success the program owns sv[0] and the line keeps sv[1].
int requestLine(Chip& chip, gpio_v2_line_request* req) {
    if (req == nullptr) return -EFAULT;
    if (req->num_lines != 1) return -EINVAL;  // one line is all the driver asks for
    const unsigned offset = req->offsets[0];
    if (offset >= chip.lines.size()) return -EINVAL;
    LineState& l = chip.lines[offset];
    releaseIfClosedLocked(l);
    if (l.peer >= 0) return -EBUSY;
    const uint64_t flags = req->config.flags;
    // Edge detection needs an input line: EDGE_RISING alone gives -EINVAL, INPUT with EDGE_RISING
    // passes.
    if (!(flags & GPIO_V2_LINE_FLAG_INPUT) &&
        (flags & (GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING)))
        return -EINVAL;
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so one read takes one event, and closing either end
    // shows as a hang-up on the other.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    l.peer = sv[1];
    l.flags = flags;
    // The consumer field may fill its array without a terminator, so the length is bounded by the
    // array size.
    l.consumer.assign(req->consumer, strnlen(req->consumer, sizeof req->consumer));
    l.seqno = 0;
    req->fd = sv[0];
    return 0;
}

int chipIoctl(Chip& chip, unsigned long request, void* arg) {
    switch (request) {
        case GPIO_GET_CHIPINFO_IOCTL: {
            auto* info = static_cast<gpiochip_info*>(arg);
            if (info == nullptr) return -EFAULT;
            std::memset(info, 0, sizeof *info);
            std::snprintf(info->name, sizeof info->name, "gpiochip-sim");
            std::snprintf(info->label, sizeof info->label, "strix virtual GPIO");
            info->lines = static_cast<uint32_t>(chip.lines.size());
            return 0;
        }
        case GPIO_V2_GET_LINE_IOCTL:
            return requestLine(chip, static_cast<gpio_v2_line_request*>(arg));
        default:
            return -ENOTTY;
    }
}

int requestIoctl(const Request& r, unsigned long request, void* arg) {
    if (request != GPIO_V2_LINE_GET_VALUES_IOCTL) return -ENOTTY;
    auto* values = static_cast<gpio_v2_line_values*>(arg);
    if (values == nullptr) return -EFAULT;
    values->bits = r.chip->levels[r.line] ? (values->mask & 1u) : 0;
    return 0;
}

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

// True means the path is served here, even when the open failed; *fd is then -1 and errno is the
// one eventfd left.
bool openGpioChip(const char* path, int flags, int* fd) noexcept {
    if (g_chips.load(std::memory_order_acquire) == 0 || path == nullptr) return false;
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.chips.find(std::string_view(path));
    if (it == st.chips.end()) return false;
    // The eventfd only supplies a real, unique number for the ioctl hooks to look up. Of the open
    // flags, O_CLOEXEC alone is honoured.
    const int e = ::eventfd(0, (flags & O_CLOEXEC) ? EFD_CLOEXEC : 0);
    if (e < 0) {
        *fd = -1;
        return true;
    }
    forgetStale(e);
    st.fds[e] = it->second;
    g_fds.fetch_add(1, std::memory_order_acq_rel);
    *fd = e;
    return true;
}

bool gpioChipIoctl(int fd, unsigned long request, void* arg, int* rc) noexcept {
    if (g_fds.load(std::memory_order_acquire) == 0) return false;
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.fds.find(fd);
    if (it == st.fds.end()) return false;
    const int r = chipIoctl(*it->second, request, arg);
    if (r < 0) errno = -r;
    *rc = r < 0 ? -1 : r;
    if (request == GPIO_V2_GET_LINE_IOCTL && r == 0) {
        auto* req = static_cast<gpio_v2_line_request*>(arg);
        // Recorded under the same lock that granted the line. The count is then taken from the
        // map's size, because this assignment may replace an old entry for a reused number.
        st.requests[req->fd] = Request{it->second, req->offsets[0]};
        g_requests.store(static_cast<int>(st.requests.size()), std::memory_order_release);
    }
    return true;
}

bool gpioRequestIoctl(int fd, unsigned long request, void* arg, int* rc) noexcept {
    if (g_requests.load(std::memory_order_acquire) == 0) return false;
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.requests.find(fd);
    if (it == st.requests.end()) return false;
    const int r = requestIoctl(it->second, request, arg);
    if (r < 0) errno = -r;
    *rc = r < 0 ? -1 : r;
    return true;
}

// Drops table entries only. The line stays taken until releaseIfClosedLocked notices that the
// program's end is closed.
void forgetGpioChip(int fd) noexcept {
    if (g_fds.load(std::memory_order_acquire) == 0 && g_requests.load(std::memory_order_acquire) == 0) return;
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.fds.erase(fd) > 0) g_fds.fetch_sub(1, std::memory_order_acq_rel);
    if (st.requests.erase(fd) > 0) g_requests.store(static_cast<int>(st.requests.size()), std::memory_order_release);
}

void gpioChipAdd(const std::string& path, unsigned lines) {
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto chip = std::make_shared<Chip>();
    chip->path = path;
    chip->lines.resize(lines);
    chip->levels.resize(lines);
    chip->dropping.resize(lines);
    auto [it, inserted] = st.chips.try_emplace(path, chip);
    // Later opens get the new chip, while descriptors already open keep the old one.
    if (!inserted) it->second = chip;
    g_chips.store(static_cast<int>(st.chips.size()), std::memory_order_release);
}

bool gpioChipRemove(const std::string& path) {
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.chips.find(path);
    if (it == st.chips.end()) return false;
    // The device is gone: requests hang up, as on a hot-unplugged chip.
    for (LineState& l : it->second->lines)
        if (l.peer >= 0) {
            STRIX_REAL(close)(l.peer);
            l = LineState{};
        }
    st.chips.erase(it);
    g_chips.store(static_cast<int>(st.chips.size()), std::memory_order_release);
    return true;
}

// Returns -1 for an unknown chip or line, 1 when only the level changed, and 0 when an event was
// handed to send. The old level is not compared, so two raises in a row make two events.
int gpioChipRaise(const std::string& path, unsigned line) {
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.chips.find(path);
    if (it == st.chips.end() || line >= it->second->lines.size()) return -1;
    Chip& chip = *it->second;
    chip.levels[line] = 1;
    LineState& l = chip.lines[line];
    releaseIfClosedLocked(l);
    if (l.peer < 0 || !(l.flags & GPIO_V2_LINE_FLAG_EDGE_RISING)) return 1;
    // A dropped edge leaves seqno alone, so the reader sees no gap. With a count of 2 on a newly
    // requested line, two raises return 1 and the third sends seqno 1.
    if (chip.dropping[line] > 0) {
        --chip.dropping[line];
        return 1;
    }
    gpio_v2_line_event ev{};
    ev.timestamp_ns = monotonicNs();
    ev.id = GPIO_V2_LINE_EVENT_RISING_EDGE;
    ev.offset = line;
    // Advanced before sending, so an event lost to a full queue does leave a gap. Both numbers
    // agree because the request has a single line.
    ev.seqno = ev.line_seqno = ++l.seqno;
    // A full queue drops the event, as the kernel's overflowing kfifo does.
    ::send(l.peer, &ev, sizeof ev, MSG_DONTWAIT | MSG_NOSIGNAL);
    return 0;
}

// Changes the level only; no event is sent, whatever edge flags the line was requested with.
int gpioChipLower(const std::string& path, unsigned line) {
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.chips.find(path);
    if (it == st.chips.end() || line >= it->second->lines.size()) return -1;
    it->second->levels[line] = 0;
    return 0;
}

int gpioChipDropEdges(const std::string& path, unsigned line, int count) {
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.chips.find(path);
    if (it == st.chips.end() || line >= it->second->lines.size()) return -1;
    // Replaces the remaining count instead of adding to it; -3 is stored as 0.
    it->second->dropping[line] = std::max(0, count);
    return 0;
}

int gpioChipRequested(const std::string& path, unsigned line) {
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.chips.find(path);
    if (it == st.chips.end() || line >= it->second->lines.size()) return -1;
    LineState& l = it->second->lines[line];
    // Without this, a line whose descriptor was already closed would still count as requested.
    releaseIfClosedLocked(l);
    return l.peer >= 0 ? 1 : 0;
}

// An empty gpiochip or negative line skips the character device, and a negative sysfs_pin skips
// sysfs, so either or both can be driven.
void wireInterrupt(std::shared_ptr<sim::VirtualChip> chip, const std::string& gpiochip, int line, int sysfs_pin) {
    // Stops an earlier ticker first; replacing a Wiring whose thread is still joinable would
    // terminate the process.
    unwireInterrupt(chip);
    // The listener runs under the chip's lock and takes only the
    // emulation's locks, never the chip's: no lock-order cycle.
    chip->setIntListener([gpiochip, line, sysfs_pin](bool level) {
        if (!level) {
            if (!gpiochip.empty() && line >= 0) gpioChipLower(gpiochip, static_cast<unsigned>(line));
            if (sysfs_pin >= 0) gpioLower(sysfs_pin);
            return;
        }
        if (!gpiochip.empty() && line >= 0) gpioChipRaise(gpiochip, static_cast<unsigned>(line));
        if (sysfs_pin >= 0) gpioRaise(sysfs_pin);
    });
    auto w = std::make_unique<Wiring>();
    w->chip = chip;
    // The chip's motion runs on its clock whether or not anyone reads it.
    Wiring* raw = w.get();
    // The raw pointer stays valid when w moves into the map, as the Wiring itself does not move.
    w->ticker = std::thread([raw] {
        while (raw->run.load()) {
            raw->chip->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    CdevState& st = cdev();
    std::lock_guard<std::mutex> lock(st.mu);
    st.wirings[chip.get()] = std::move(w);
}

void unwireInterrupt(const std::shared_ptr<sim::VirtualChip>& chip) {
    std::unique_ptr<Wiring> w;
    {
        CdevState& st = cdev();
        std::lock_guard<std::mutex> lock(st.mu);
        auto it = st.wirings.find(chip.get());
        if (it == st.wirings.end()) return;
        // Taken out so that the join happens without the mutex: a tick that fires the listener
        // needs that mutex in gpioChipRaise or gpioChipLower, and joining under it would deadlock.
        w = std::move(it->second);
        st.wirings.erase(it);
    }
    w->run.store(false);
    w->ticker.join();
    chip->setIntListener(nullptr);
}

}  // namespace strix::interpose
