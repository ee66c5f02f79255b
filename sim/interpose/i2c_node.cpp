// The emulated i2c-dev nodes: each attached bus path serves one virtual
// chip, reached through read()/write() at the I2C_SLAVE address and through
// the I2C_RDWR and I2C_SMBUS ioctls, as the kernel's i2c-dev does.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "nodes.hpp"
#include "smbus.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace strix::interpose {

namespace {

// Limits of the kernel's i2c-dev.
constexpr uint32_t kMaxRdwrMessages = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr size_t kMaxI2cMessage = 8192;
constexpr unsigned long kMax7BitAddress = 0x7F;

std::atomic<int> g_buses{0};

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

}  // namespace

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

namespace {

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

}  // namespace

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
bool anyBusAttached() noexcept {
    return g_buses.load(std::memory_order_acquire) != 0;
}

bool openBusLocked(State& st, std::string_view path, int flags, int* fd) {
    auto it = st.buses.find(path);
    if (it == st.buses.end()) return false;
    *fd = openI2cLocked(st, it->second, flags);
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

}  // namespace strix::interpose
