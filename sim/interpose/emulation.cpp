#include "emulation.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "real_libc.hpp"
#include "smbus.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace strix::interpose {

namespace {

constexpr std::string_view kGpioRoot = "/sys/class/gpio";
// Limits of the kernel's i2c-dev.
constexpr uint32_t kMaxRdwrMessages = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr size_t kMaxI2cMessage = 8192;
constexpr unsigned long kMax7BitAddress = 0x7F;
// poll() mask of a file without a poll method of its own (i2c-dev, sysfs).
constexpr short kDefaultPollMask = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
// sysfs reports a changed attribute this way, whatever was asked for.
constexpr short kSysfsEvent = POLLPRI | POLLERR;
// stat() of a sysfs attribute gives one page; SEEK_END counts from there.
constexpr off64_t kSysfsFileSize = 4096;

// One flag per descriptor number, so that the calls on real descriptors
// (nearly all of them) never take the lock.
constexpr int kFastFds = 65536;
std::atomic<uint8_t> g_fast[kFastFds];
std::atomic<int> g_slow_fds{0};  // emulated descriptors >= kFastFds
std::atomic<int> g_buses{0};
std::atomic<bool> g_gpio_on{false};
std::atomic<int> g_streams{0};

}  // namespace

struct Attachment {
    std::shared_ptr<sim::VirtualChip> chip;
    unsigned address = 0;
    // I2C_SLAVE takes any address, as the kernel does (nodes for outside
    // programs); otherwise another address is refused at once.
    bool any_address = false;
    std::atomic<bool> attached{true};
    std::atomic<long> transfers{0};
    // The chip's register pointer: set by the register byte of a write,
    // advanced by every byte transferred.
    std::atomic<unsigned> reg_ptr{0};
};

struct Line {
    explicit Line(int p) : pin(p) {}
    int pin;
    std::string direction = "in";
    std::string edge = "none";
    char value = '0';
    // Edges signalled so far; each open value file remembers the count it
    // has read, as kernfs does, so an edge stays reported until re-read.
    uint64_t events = 0;
    bool exported = true;
};

enum class Kind : uint8_t { I2c, Export, Unexport, Direction, Edge, Value };

struct Node {
    Kind kind = Kind::I2c;
    int fd = -1;
    int peer = -1;  // our end of the socketpair
    bool readable = false;
    bool writable = false;
    // i2c-dev; atomic because threads may share one descriptor.
    std::shared_ptr<Attachment> bus;
    std::atomic<int> slave{-1};
    // sysfs GPIO, guarded by State::mu.
    int pin = -1;
    std::shared_ptr<Line> line;  // empty for export and unexport
    off64_t offset = 0;
    uint64_t seen = 0;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() {
        if (peer >= 0) STRIX_REAL(close)(peer);
    }
};

namespace {

struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<Node>> fds;  // indexed by descriptor
    std::map<std::string, std::shared_ptr<Attachment>, std::less<>> buses;
    std::unordered_map<FILE*, int> streams;
    std::map<int, std::shared_ptr<Line>> lines;
    std::set<int> failing_value_open;
    std::map<std::string, std::string, std::less<>> last_writes;
    std::vector<std::string> history;
};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

// A lock of State::mu. poll() reaches us from inside ThreadSanitizer's poll
// interceptor, which hides the locking from it; the annotations show it.
class Guard {
public:
    explicit Guard(std::mutex& mu) : mu_(mu) {
        mu_.lock();
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(&mu_);
#endif
    }
    ~Guard() {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(&mu_);
#endif
        mu_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::mutex& mu_;
};

State& state() {
    // Never destroyed: the hooks still run during exit, after static
    // destructors, and may run before any static constructor of ours.
    static State* s = new State;
    return *s;
}

template <typename T = int>
T fail(int err) {
    errno = err;
    return T(-1);
}

void setFast(int fd, bool on) {
    if (fd < kFastFds)
        g_fast[fd].store(on ? 1 : 0, std::memory_order_release);
    else
        g_slow_fds.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
}

std::shared_ptr<Node> lookupLocked(State& st, int fd) {
    if (fd < 0 || size_t(fd) >= st.fds.size()) return nullptr;
    return st.fds[size_t(fd)];
}

// The node leaves through `out` so that its peer is closed after unlocking.
void eraseLocked(State& st, int fd, std::shared_ptr<Node>& out) {
    if (fd < 0 || size_t(fd) >= st.fds.size() || !st.fds[size_t(fd)]) return;
    out = std::move(st.fds[size_t(fd)]);
    setFast(fd, false);
}

void insertLocked(State& st, const std::shared_ptr<Node>& node) {
    const auto fd = size_t(node->fd);
    if (fd >= st.fds.size()) st.fds.resize(fd + 1);
    if (!st.fds[fd]) setFast(node->fd, true);
    st.fds[fd] = node;
}

// Both ends get fresh numbers; an entry still held for either number
// belonged to a descriptor that was closed behind our back.
std::shared_ptr<Node> newNodeLocked(State& st, Kind kind, int flags) {
    int sv[2];
    const int type = SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0);
    if (socketpair(AF_UNIX, type, 0, sv) != 0) return nullptr;
    fcntl(sv[1], F_SETFD, FD_CLOEXEC);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);  // a raise never blocks on a full buffer
    std::shared_ptr<Node> stale;
    eraseLocked(st, sv[1], stale);
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->fd = sv[0];
    node->peer = sv[1];
    const int acc = flags & O_ACCMODE;
    node->readable = acc != O_WRONLY;
    node->writable = acc != O_RDONLY;
    insertLocked(st, node);
    return node;
}

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- i2c-dev ------------------------------------------------------------

int openI2cLocked(State& st, const std::shared_ptr<Attachment>& bus, int flags) {
    auto node = newNodeLocked(st, Kind::I2c, flags);
    if (!node) return -1;
    node->bus = bus;
    return node->fd;
}

// An address-only transfer (zero-length message, SMBus quick command): the
// chip acknowledges its address or not, like any other transfer.
bool chipProbe(Attachment& bus) {
    bus.transfers.fetch_add(1, std::memory_order_relaxed);
    return bus.chip->acknowledge();
}

bool chipRead(Attachment& bus, uint8_t* buf, size_t n) {
    if (n == 0) return chipProbe(bus);
    bus.transfers.fetch_add(1, std::memory_order_relaxed);
    const unsigned reg = bus.reg_ptr.load(std::memory_order_relaxed);
    if (!bus.chip->read(uint8_t(reg), buf, n)) return false;
    bus.reg_ptr.store((reg + n) & 0xFF, std::memory_order_relaxed);
    return true;
}

// A write message: the register byte, then the data for that register on.
bool chipWrite(Attachment& bus, const uint8_t* buf, size_t n) {
    if (n == 0) return chipProbe(bus);
    bus.reg_ptr.store(buf[0], std::memory_order_relaxed);
    bus.transfers.fetch_add(1, std::memory_order_relaxed);
    // A lone register byte still needs the chip's acknowledge.
    if (!bus.chip->write(buf[0], buf + 1, n - 1)) return false;
    bus.reg_ptr.store((buf[0] + n - 1) & 0xFF, std::memory_order_relaxed);
    return true;
}

// Plain read()/write() go to the address chosen with I2C_SLAVE; before any
// choice that is address 0, where nothing answers.
bool slaveAnswers(const Node& node) {
    return unsigned(node.slave.load(std::memory_order_relaxed)) == node.bus->address;
}

ssize_t i2cRead(Node& node, void* buf, size_t n) {
    if (!node.readable) return fail<ssize_t>(EBADF);
    Attachment& bus = *node.bus;
    if (!bus.attached.load(std::memory_order_acquire)) return fail<ssize_t>(ENODEV);
    n = std::min(n, kMaxI2cMessage);
    // A missing acknowledge reaches user space as EREMOTEIO.
    if (!slaveAnswers(node) || !chipRead(bus, static_cast<uint8_t*>(buf), n)) return fail<ssize_t>(EREMOTEIO);
    return ssize_t(n);
}

ssize_t i2cWrite(Node& node, const void* buf, size_t n) {
    if (!node.writable) return fail<ssize_t>(EBADF);
    Attachment& bus = *node.bus;
    if (!bus.attached.load(std::memory_order_acquire)) return fail<ssize_t>(ENODEV);
    if (n > kMaxI2cMessage) return fail<ssize_t>(EINVAL);
    if (!slaveAnswers(node) || !chipWrite(bus, static_cast<const uint8_t*>(buf), n)) return fail<ssize_t>(EREMOTEIO);
    return ssize_t(n);
}

// The messages of one combined transaction, in order: a write sets the
// register pointer (and writes any data after the register byte), a read
// continues from it. The usual form is [write reg][read n].
int i2cRdwr(Node& node, const i2c_rdwr_ioctl_data* data) {
    if (data == nullptr || (data->nmsgs > 0 && data->msgs == nullptr)) return fail(EFAULT);
    if (data->nmsgs > kMaxRdwrMessages) return fail(EINVAL);
    Attachment& bus = *node.bus;
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        if (m.len > kMaxI2cMessage) return fail(EINVAL);
        if (m.len > 0 && m.buf == nullptr) return fail(EFAULT);
        if (m.addr != bus.address) return fail(EREMOTEIO);  // nobody acknowledges
    }
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        const bool next_reads = i + 1 < data->nmsgs && (data->msgs[i + 1].flags & I2C_M_RD);
        bool ok = true;
        if (m.flags & I2C_M_RD)
            ok = chipRead(bus, m.buf, m.len);
        else if (m.len == 1 && next_reads)
            bus.reg_ptr.store(m.buf[0], std::memory_order_relaxed);  // the register of the read that follows
        else
            ok = chipWrite(bus, m.buf, m.len);
        if (!ok) return fail(EREMOTEIO);
    }
    return int(data->nmsgs);
}

int i2cIoctl(Node& node, unsigned long request, void* arg) {
    if (!node.bus->attached.load(std::memory_order_acquire)) return fail(ENODEV);
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            const auto address = reinterpret_cast<unsigned long>(arg);
            if (address > kMax7BitAddress) return fail(EINVAL);
            // The kernel takes any 7-bit address and leaves the absence of a
            // device to the first transfer (no acknowledge), which i2cdetect
            // relies on. The test bench's own nodes refuse another address
            // here, so that a wrong address shows where it is chosen.
            if (address != node.bus->address && !node.bus->any_address) return fail(ENXIO);
            node.slave.store(int(address), std::memory_order_relaxed);
            return 0;
        }
        case I2C_FUNCS: {
            if (arg == nullptr) return fail(EFAULT);
            // A plain I2C adapter: I2C messages and the SMBus transfers the
            // kernel builds from them. No packet error checking: the
            // BNO055 sends no PEC byte.
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C | (I2C_FUNC_SMBUS_EMUL & ~I2C_FUNC_SMBUS_PEC);
            return 0;
        }
        case I2C_RDWR:
            return i2cRdwr(node, static_cast<const i2c_rdwr_ioctl_data*>(arg));
        case I2C_SMBUS: {
            // No address chosen yet: nobody answers, as at address 0.
            const int slave = node.slave.load(std::memory_order_relaxed);
            return smbusOverI2c(uint16_t(slave < 0 ? 0 : slave), static_cast<const i2c_smbus_ioctl_data*>(arg),
                                [&node](const i2c_rdwr_ioctl_data* d) { return i2cRdwr(node, d); });
        }
        case I2C_TIMEOUT:
        case I2C_RETRIES:
        case I2C_PEC:
            return 0;  // accepted and without effect here
        default:
            return fail(ENOTTY);
    }
}

// ---- sysfs GPIO ---------------------------------------------------------

bool isGpioPath(std::string_view path) {
    return path.substr(0, kGpioRoot.size()) == kGpioRoot &&
           (path.size() == kGpioRoot.size() || path[kGpioRoot.size()] == '/');
}

// A line number as sysfs writes it: decimal, no sign, no leading zero.
bool parseLineName(std::string_view s, int* pin) {
    if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *pin = v;
    return true;
}

// What the kernel accepts in export and unexport: an optional trailing
// newline after a non-negative number.
bool parseWrittenPin(std::string_view s, int* pin) {
    const std::string text(s);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || errno != 0 || v < 0 || v > 999999) return false;
    *pin = int(v);
    return true;
}

std::string_view withoutNewline(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

const char* attributeName(Kind kind) {
    switch (kind) {
        case Kind::Direction:
            return "direction";
        case Kind::Edge:
            return "edge";
        case Kind::Value:
            return "value";
        case Kind::Export:
            return "export";
        case Kind::Unexport:
            return "unexport";
        case Kind::I2c:
            break;
    }
    return "";
}

std::string fileName(const Node& node) {
    if (node.kind == Kind::Export || node.kind == Kind::Unexport) return attributeName(node.kind);
    return "gpio" + std::to_string(node.pin) + "/" + attributeName(node.kind);
}

std::string lineFileKey(int pin, std::string_view file) {
    if (file == "export" || file == "unexport") return std::string(file);
    return "gpio" + std::to_string(pin) + "/" + std::string(file);
}

void wakeValueFilesLocked(State& st, const Line& line) {
    for (const auto& node : st.fds)
        if (node && node->kind == Kind::Value && node->line.get() == &line)
            send(node->peer, "!", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void drainWakeups(const Node& node) {
    char buf[64];
    while (recv(node.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

int openGpioLocked(State& st, std::string_view path, int flags) {
    std::string_view rest = path.substr(kGpioRoot.size());
    if (!rest.empty()) rest.remove_prefix(1);
    Kind kind;
    int pin = -1;
    if (rest == "export") {
        kind = Kind::Export;
    } else if (rest == "unexport") {
        kind = Kind::Unexport;
    } else {
        const size_t slash = rest.find('/');
        if (rest.substr(0, 4) != "gpio" || slash == std::string_view::npos ||
            !parseLineName(rest.substr(4, slash - 4), &pin))
            return fail(ENOENT);
        const std::string_view attr = rest.substr(slash + 1);
        if (attr == "direction")
            kind = Kind::Direction;
        else if (attr == "edge")
            kind = Kind::Edge;
        else if (attr == "value")
            kind = Kind::Value;
        else
            return fail(ENOENT);
    }
    const bool wants_read = (flags & O_ACCMODE) != O_WRONLY;
    std::shared_ptr<Line> line;
    if (kind == Kind::Export || kind == Kind::Unexport) {
        if (wants_read) return fail(EACCES);  // write-only attributes
    } else {
        auto it = st.lines.find(pin);
        if (it == st.lines.end()) return fail(ENOENT);
        if (kind == Kind::Value && st.failing_value_open.count(pin)) return fail(EACCES);
        line = it->second;
    }
    if (flags & O_DIRECTORY) return fail(ENOTDIR);
    auto node = newNodeLocked(st, kind, flags);
    if (!node) return -1;
    node->pin = pin;
    node->line = std::move(line);
    if (node->line) node->seen = node->line->events;
    return node->fd;
}

ssize_t gpioReadLocked(Node& node, void* buf, size_t n) {
    if (!node.readable) return fail<ssize_t>(EBADF);
    if (!node.line->exported) return fail<ssize_t>(ENODEV);
    const Line& line = *node.line;
    std::string text;
    switch (node.kind) {
        case Kind::Direction:
            text = line.direction;
            break;
        case Kind::Edge:
            text = line.edge;
            break;
        default:
            text = line.value;
            break;
    }
    text += '\n';
    // Reading from the start is what makes sysfs take the value anew and
    // count the pending edge as seen.
    if (node.offset == 0 && node.kind == Kind::Value) {
        node.seen = line.events;
        drainWakeups(node);
    }
    if (node.offset >= off64_t(text.size())) return 0;
    const size_t k = std::min(n, text.size() - size_t(node.offset));
    std::memcpy(buf, text.data() + node.offset, k);
    node.offset += off64_t(k);
    return ssize_t(k);
}

ssize_t gpioWriteLocked(State& st, Node& node, const char* data, size_t n) {
    if (!node.writable) return fail<ssize_t>(EBADF);
    const std::string text(data, n);
    const std::string name = fileName(node);
    std::string shown = text;
    for (size_t i = 0; (i = shown.find('\n', i)) != std::string::npos; i += 2) shown.replace(i, 1, "\\n");
    st.history.push_back(name + " " + shown);
    st.last_writes[name] = text;
    const std::string_view value = withoutNewline(text);

    if (node.kind == Kind::Export || node.kind == Kind::Unexport) {
        int pin = -1;
        if (!parseWrittenPin(value, &pin)) return fail<ssize_t>(EINVAL);
        auto it = st.lines.find(pin);
        if (node.kind == Kind::Export) {
            if (it != st.lines.end()) return fail<ssize_t>(EBUSY);
            st.lines.emplace(pin, std::make_shared<Line>(pin));
        } else {
            if (it == st.lines.end()) return fail<ssize_t>(EINVAL);
            it->second->exported = false;
            wakeValueFilesLocked(st, *it->second);  // open value files now report the loss
            st.lines.erase(it);
        }
        return ssize_t(n);
    }
    Line& line = *node.line;
    if (!line.exported) return fail<ssize_t>(ENODEV);
    switch (node.kind) {
        case Kind::Direction:
            if (value == "in" || value == "out") {
                line.direction = std::string(value);
            } else if (value == "high" || value == "low") {
                line.direction = "out";
                line.value = value == "high" ? '1' : '0';
            } else {
                return fail<ssize_t>(EINVAL);
            }
            break;
        case Kind::Edge:
            if (value != "none" && value != "rising" && value != "falling" && value != "both")
                return fail<ssize_t>(EINVAL);
            line.edge = std::string(value);
            break;
        default:  // value
            if (line.direction != "out") return fail<ssize_t>(EPERM);
            if (value.empty()) return fail<ssize_t>(EINVAL);
            line.value = value == "0" ? '0' : '1';
            break;
    }
    return ssize_t(n);
}

off64_t gpioSeekLocked(Node& node, off64_t offset, int whence) {
    off64_t base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = node.offset;
            break;
        case SEEK_END:
            base = kSysfsFileSize;
            break;
        default:
            return fail<off64_t>(EINVAL);
    }
    if (base + offset < 0) return fail<off64_t>(EINVAL);
    node.offset = base + offset;
    return node.offset;
}

short readinessLocked(const Node& node, short events) {
    short mask = kDefaultPollMask;
    if (node.line && (!node.line->exported || (node.kind == Kind::Value && node.seen != node.line->events)))
        mask |= kSysfsEvent;
    return short(mask & (events | POLLERR | POLLHUP));
}

// ---- FILE streams -------------------------------------------------------

struct Stream {
    std::shared_ptr<Node> node;
    FILE* file = nullptr;
};

ssize_t streamRead(void* cookie, char* buf, size_t n) {
    return nodeRead(*static_cast<Stream*>(cookie)->node, buf, n);
}

ssize_t streamWrite(void* cookie, const char* buf, size_t n) {
    return nodeWrite(*static_cast<Stream*>(cookie)->node, buf, n);
}

int streamSeek(void* cookie, off64_t* pos, int whence) {
    const off64_t r = nodeSeek(*static_cast<Stream*>(cookie)->node, *pos, whence);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}

int streamClose(void* cookie) {
    std::unique_ptr<Stream> s(static_cast<Stream*>(cookie));
    State& st = state();
    std::shared_ptr<Node> gone;
    {
        Guard lk(st.mu);
        if (st.streams.erase(s->file) > 0) g_streams.fetch_sub(1, std::memory_order_acq_rel);
        // The descriptor may have been closed directly and its number reused.
        if (lookupLocked(st, s->node->fd) == s->node) eraseLocked(st, s->node->fd, gone);
    }
    return gone ? STRIX_REAL(close)(s->node->fd) : 0;
}

bool flagsFromMode(const char* mode, int* flags) {
    if (mode == nullptr) return false;
    int f;
    switch (mode[0]) {
        case 'r':
            f = O_RDONLY;
            break;
        case 'w':
            f = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            f = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    for (const char* p = mode + 1; *p != '\0' && *p != ','; ++p) {
        if (*p == '+') f = (f & ~O_ACCMODE) | O_RDWR;
        if (*p == 'e') f |= O_CLOEXEC;
        if (*p == 'x') f |= O_EXCL;
    }
    *flags = f;
    return true;
}

}  // namespace

// ---- descriptor table ---------------------------------------------------

bool mayBeEmulated(int fd) noexcept {
    if (fd < 0) return false;
    if (fd < kFastFds) return g_fast[fd].load(std::memory_order_acquire) != 0;
    return g_slow_fds.load(std::memory_order_acquire) > 0;
}

std::shared_ptr<Node> findNode(int fd) noexcept {
    if (!mayBeEmulated(fd)) return nullptr;
    State& st = state();
    Guard lk(st.mu);
    return lookupLocked(st, fd);
}

bool openEmulated(const char* path, int flags, int* fd) noexcept {
    if (path == nullptr) return false;
    const bool gpio = g_gpio_on.load(std::memory_order_acquire) && isGpioPath(path);
    if (!gpio && g_buses.load(std::memory_order_acquire) == 0) return false;
    State& st = state();
    Guard lk(st.mu);
    if (gpio) {
        *fd = openGpioLocked(st, path, flags);
        return true;
    }
    auto it = st.buses.find(std::string_view(path));
    if (it == st.buses.end()) return false;
    *fd = openI2cLocked(st, it->second, flags);
    return true;
}

void forgetStale(int fd) noexcept {
    if (!mayBeEmulated(fd)) return;
    State& st = state();
    std::shared_ptr<Node> stale;
    Guard lk(st.mu);
    eraseLocked(st, fd, stale);
}

bool closeEmulated(int fd, int* rc) noexcept {
    if (!mayBeEmulated(fd)) return false;
    State& st = state();
    std::shared_ptr<Node> node;
    {
        Guard lk(st.mu);
        eraseLocked(st, fd, node);
    }
    if (!node) return false;
    // The entry goes first: once the number is free, another thread may
    // get it from a real open.
    *rc = STRIX_REAL(close)(fd);
    return true;
}

ssize_t nodeRead(Node& node, void* buf, size_t n) noexcept {
    if (node.kind == Kind::I2c) return i2cRead(node, buf, n);
    State& st = state();
    Guard lk(st.mu);
    return gpioReadLocked(node, buf, n);
}

ssize_t nodeWrite(Node& node, const void* buf, size_t n) noexcept {
    if (node.kind == Kind::I2c) return i2cWrite(node, buf, n);
    State& st = state();
    Guard lk(st.mu);
    return gpioWriteLocked(st, node, static_cast<const char*>(buf), n);
}

ssize_t nodeWritev(Node& node, const struct iovec* iov, int iovcnt) noexcept {
    if (iovcnt < 0) return fail<ssize_t>(EINVAL);
    if (node.kind == Kind::I2c) {
        // i2c-dev has no vectored write: the kernel issues one write per part.
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            const ssize_t r = i2cWrite(node, iov[i].iov_base, iov[i].iov_len);
            if (r < 0) return total > 0 ? total : r;
            total += r;
        }
        return total;
    }
    // sysfs takes the whole vector as one store.
    std::string all;
    for (int i = 0; i < iovcnt; ++i) all.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return nodeWrite(node, all.data(), all.size());
}

off64_t nodeSeek(Node& node, off64_t offset, int whence) noexcept {
    if (node.kind == Kind::I2c) return fail<off64_t>(ESPIPE);
    State& st = state();
    Guard lk(st.mu);
    return gpioSeekLocked(node, offset, whence);
}

int nodeIoctl(Node& node, unsigned long request, void* arg) noexcept {
    if (node.kind == Kind::I2c) return i2cIoctl(node, request, arg);
    return fail(ENOTTY);
}

int pollMixed(struct pollfd* fds, nfds_t n, int timeout) noexcept {
    constexpr nfds_t kSmall = 16;
    pollfd small_work[kSmall];
    std::shared_ptr<Node> small_nodes[kSmall];
    std::vector<pollfd> big_work;
    std::vector<std::shared_ptr<Node>> big_nodes;
    pollfd* work = small_work;
    std::shared_ptr<Node>* nodes = small_nodes;
    if (n > kSmall) {
        big_work.resize(n);
        big_nodes.resize(n);
        work = big_work.data();
        nodes = big_nodes.data();
    }
    State& st = state();
    {
        Guard lk(st.mu);
        for (nfds_t i = 0; i < n; ++i) nodes[i] = lookupLocked(st, fds[i].fd);
    }
    const int64_t deadline = timeout < 0 ? -1 : nowMs() + timeout;
    for (;;) {
        int ready = 0;
        {
            Guard lk(st.mu);
            for (nfds_t i = 0; i < n; ++i) {
                work[i] = fds[i];
                work[i].revents = 0;
                if (!nodes[i]) continue;
                const Node& node = *nodes[i];
                if (readinessLocked(node, fds[i].events) != 0) ++ready;
                // Only a value file can change; it is woken through its socket.
                const bool may_change = node.kind == Kind::Value && node.line->exported;
                work[i].fd = may_change ? node.fd : -1;
                work[i].events = POLLIN;
            }
        }
        int wait = -1;
        if (ready > 0)
            wait = 0;
        else if (deadline >= 0)
            wait = int(std::max<int64_t>(0, deadline - nowMs()));
        if (STRIX_REAL(poll)(work, n, wait) < 0) return -1;
        int count = 0;
        {
            Guard lk(st.mu);
            for (nfds_t i = 0; i < n; ++i) {
                fds[i].revents = nodes[i] ? readinessLocked(*nodes[i], fds[i].events) : work[i].revents;
                if (fds[i].revents != 0) ++count;
            }
        }
        // Otherwise the wake-up was for an edge another reader consumed.
        if (count > 0 || (deadline >= 0 && nowMs() >= deadline)) return count;
    }
}

FILE* fopenEmulated(const char* path, const char* mode, bool* handled) noexcept {
    *handled = false;
    int flags = 0;
    int fd = -1;
    if (!flagsFromMode(mode, &flags) || !openEmulated(path, flags, &fd)) return nullptr;
    *handled = true;
    if (fd < 0) return nullptr;
    auto* stream = new (std::nothrow) Stream{findNode(fd), nullptr};
    FILE* f = nullptr;
    if (stream != nullptr && stream->node) {
        const cookie_io_functions_t io{streamRead, streamWrite, streamSeek, streamClose};
        f = fopencookie(stream, mode, io);
    }
    if (f == nullptr) {
        const int err = stream == nullptr ? ENOMEM : errno;
        delete stream;
        int rc = 0;
        closeEmulated(fd, &rc);
        errno = err;
        return nullptr;
    }
    stream->file = f;
    State& st = state();
    Guard lk(st.mu);
    st.streams[f] = fd;
    g_streams.fetch_add(1, std::memory_order_acq_rel);
    return f;
}

bool filenoEmulated(FILE* f, int* fd) noexcept {
    if (g_streams.load(std::memory_order_acquire) == 0) return false;
    State& st = state();
    Guard lk(st.mu);
    auto it = st.streams.find(f);
    if (it == st.streams.end()) return false;
    *fd = it->second;
    return true;
}

// ---- control ------------------------------------------------------------

void attachBus(const std::string& path, int address, std::shared_ptr<sim::VirtualChip> chip, bool any_address) {
    auto bus = std::make_shared<Attachment>();
    bus->chip = std::move(chip);
    bus->address = unsigned(address);
    bus->any_address = any_address;
    State& st = state();
    Guard lk(st.mu);
    auto [it, inserted] = st.buses.try_emplace(path, bus);
    if (inserted) {
        g_buses.fetch_add(1, std::memory_order_acq_rel);
    } else {
        it->second->attached.store(false, std::memory_order_release);
        it->second = bus;
    }
}

bool detachBus(const std::string& path) {
    State& st = state();
    Guard lk(st.mu);
    auto it = st.buses.find(path);
    if (it == st.buses.end()) return false;
    it->second->attached.store(false, std::memory_order_release);
    st.buses.erase(it);
    g_buses.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

std::shared_ptr<sim::VirtualChip> busChip(const std::string& path) {
    State& st = state();
    Guard lk(st.mu);
    auto it = st.buses.find(path);
    return it == st.buses.end() ? nullptr : it->second->chip;
}

long busTransfers(const std::string& path) {
    State& st = state();
    Guard lk(st.mu);
    auto it = st.buses.find(path);
    return it == st.buses.end() ? -1 : it->second->transfers.load(std::memory_order_relaxed);
}

void gpioEnable(bool on) {
    State& st = state();
    Guard lk(st.mu);
    for (auto& [pin, line] : st.lines) {
        line->exported = false;
        wakeValueFilesLocked(st, *line);
    }
    st.lines.clear();
    st.failing_value_open.clear();
    st.last_writes.clear();
    st.history.clear();
    g_gpio_on.store(on, std::memory_order_release);
}

int gpioRaise(int pin) {
    State& st = state();
    Guard lk(st.mu);
    auto it = st.lines.find(pin);
    if (it == st.lines.end()) return -1;
    Line& line = *it->second;
    line.value = '1';
    if (line.edge != "rising" && line.edge != "both") return 1;
    ++line.events;
    wakeValueFilesLocked(st, line);
    return 0;
}

bool gpioExported(int pin) {
    State& st = state();
    Guard lk(st.mu);
    return st.lines.count(pin) > 0;
}

std::string gpioLastWrite(int pin, const std::string& file) {
    State& st = state();
    Guard lk(st.mu);
    auto it = st.last_writes.find(lineFileKey(pin, file));
    return it == st.last_writes.end() ? std::string() : it->second;
}

void gpioFailValueOpen(int pin, bool fail_open) {
    State& st = state();
    Guard lk(st.mu);
    if (fail_open)
        st.failing_value_open.insert(pin);
    else
        st.failing_value_open.erase(pin);
}

std::vector<std::string> gpioHistory() {
    State& st = state();
    Guard lk(st.mu);
    return st.history;
}

int gpioWatchers(int pin) {
    State& st = state();
    Guard lk(st.mu);
    int count = 0;
    for (const auto& node : st.fds)
        if (node && node->kind == Kind::Value && node->line->exported && node->line->pin == pin) ++count;
    return count;
}

}  // namespace strix::interpose
