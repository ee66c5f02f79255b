// The emulated sysfs GPIO tree (/sys/class/gpio): export and unexport,
// and per line its direction, edge and value files. An edge stays pending on
// each open value file until that file is read again from the start, and
// wakes poll() through the file's socket, as kernfs does.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodes.hpp"

namespace strix::interpose {

namespace {

// Keeps a table of exported lines and turns reads and writes on the emulated files into changes of
// it. openGpioLocked ties a new node to the Line it finds, and later reads and writes go through
// that tie, so a node opened before an unexport still holds its old Line, now marked as not
// exported. gpioRaise counts an event and sends a byte to the socket of each open value file;
// gpioReadLocked takes it out again. Functions ending in Locked need st.mu held by the caller,
// while the control functions at the end take it themselves.
constexpr std::string_view kGpioRoot = "/sys/class/gpio";
// stat() of a sysfs attribute gives one page; SEEK_END counts from there.
constexpr off64_t kSysfsFileSize = 4096;

// Atomic because servesGpioPath reads it without st.mu, so a foreign path is turned away without
// taking the lock.
std::atomic<bool> g_gpio_on{false};

bool isGpioPath(std::string_view path) {
    // The character after the 15-character root must be a slash, or siblings such as
    // /sys/class/gpiochip0 would match too.
    return path.substr(0, kGpioRoot.size()) == kGpioRoot &&
           (path.size() == kGpioRoot.size() || path[kGpioRoot.size()] == '/');
}

// A line number as sysfs writes it: decimal, no sign, no leading zero.
bool parseLineName(std::string_view s, int* pin) {
    // Nine digits give at most 999999999, so the sum below cannot overflow an int. "0" passes but
    // "07" does not, which leaves each line a single name.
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
    // strtol needs a terminating NUL, which a string_view does not promise.
    const std::string text(s);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    // The caller has cut off one newline already; a second one stops strtol early and is refused
    // here, as are empty text and trailing letters.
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

// Gives the key under which a write is recorded, such as "gpio17/value". It must stay in step with
// lineFileKey, or gpioLastWrite finds nothing.
std::string fileName(const Node& node) {
    if (node.kind == Kind::Export || node.kind == Kind::Unexport) return attributeName(node.kind);
    return "gpio" + std::to_string(node.pin) + "/" + attributeName(node.kind);
}

std::string lineFileKey(int pin, std::string_view file) {
    if (file == "export" || file == "unexport") return std::string(file);
    return "gpio" + std::to_string(pin) + "/" + std::string(file);
}

// Matches by Line object and not by number, so files left open from before an unexport are not
// woken by a later export of the same pin. A send that fails on a full buffer loses nothing: bytes
// are already waiting there and poll() reports them.
void wakeValueFilesLocked(State& st, const Line& line) {
    for (const auto& node : st.fds)
        if (node && node->kind == Kind::Value && node->line.get() == &line)
            send(node->peer, "!", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Several edges may have queued several bytes, and one read answers for all of them, so this loops
// until the socket is empty.
void drainWakeups(const Node& node) {
    char buf[64];
    while (recv(node.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

bool servesGpioPath(std::string_view path) noexcept {
    return g_gpio_on.load(std::memory_order_acquire) && isGpioPath(path);
}

// Expects a path that servesGpioPath has accepted. "/sys/class/gpio/gpio17/value" leaves
// "gpio17/value", from which come pin 17 and the attribute "value".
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
        // The order of these tests matters: once the text starts with "gpio" and has a slash, that
        // slash is at index 4 or later, so slash - 4 cannot wrap.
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
    // Edges raised before this open count as seen. The local pointer has been moved from, hence
    // the use of node->line.
    if (node->line) node->seen = node->line->events;
    return node->fd;
}

ssize_t gpioReadLocked(Node& node, void* buf, size_t n) {
    // This check must come first: export and unexport nodes have no line, and they are refused at
    // open unless write-only.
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
        // The count and the drain happen under the lock that gpioRaise also takes, so no edge can
        // slip in between and lose its wake-up.
        node.seen = line.events;
        drainWakeups(node);
    }
    // After "1\n" is read in full the offset is 2 and reads return 0 until the caller seeks back.
    // The test also keeps the subtraction below from wrapping.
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
    // Steps by 2 to pass over the backslash and the n just inserted.
    for (size_t i = 0; (i = shown.find('\n', i)) != std::string::npos; i += 2) shown.replace(i, 1, "\\n");
    st.history.push_back(name + " " + shown);
    // Recorded before any check of the value, so refused writes also show up in the history and as
    // the last write.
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
            // The mark comes before the wake-up and the erase last, since the erase ends the use
            // of the iterator. Open nodes keep the Line alive and get ENODEV from then on.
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
                // "high" and "low" set direction and level in one step; plain "out" keeps the
                // level the line had.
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
            // Anything but exactly "0" counts as high, so "00" gives '1'. A lone newline has
            // become empty and was refused above.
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
    // A refused seek leaves the offset as it was. There is no upper limit: a position past the
    // text is accepted and reads there return 0.
    if (base + offset < 0) return fail<off64_t>(EINVAL);
    node.offset = base + offset;
    return node.offset;
}

// ---- control ------------------------------------------------------------

void gpioEnable(bool on) {
    State& st = state();
    Guard lk(st.mu);
    // Clears everything whether switching on or off, so a repeated call works as a reset. Lines
    // are marked and woken before the table lets go of them, so open value files notice.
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

// Returns -1 if the line is not exported, 1 if the level was set but the edge setting asks for no
// event, and 0 if an event was sent. The old level is not compared, so two raises in a row make
// two events.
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

// Changes the level alone: no event is counted and no file is woken, even with edge "falling" or
// "both".
int gpioLower(int pin) {
    State& st = state();
    Guard lk(st.mu);
    auto it = st.lines.find(pin);
    if (it == st.lines.end()) return -1;
    it->second->value = '0';
    return 0;
}

bool gpioExported(int pin) {
    State& st = state();
    Guard lk(st.mu);
    return st.lines.count(pin) > 0;
}

// An empty result means either no write so far or a write of zero bytes.
std::string gpioLastWrite(int pin, const std::string& file) {
    State& st = state();
    Guard lk(st.mu);
    auto it = st.last_writes.find(lineFileKey(pin, file));
    return it == st.last_writes.end() ? std::string() : it->second;
}

// Acts on later opens only; value files already open keep working. The pin need not be exported
// yet.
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
    // The kind is tested first because nodes of other kinds may have no line. Each open descriptor
    // counts, so two opens of one value file give 2.
    for (const auto& node : st.fds)
        if (node && node->kind == Kind::Value && node->line->exported && node->line->pin == pin) ++count;
    return count;
}

}  // namespace strix::interpose
