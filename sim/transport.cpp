// The in-process face of the virtual chip: a strix::Transport whose calls
// are counted, so tests see exactly what the driver asked of its bus.
#include "strix/sim/virtual_chip.hpp"

namespace strix::sim {

namespace {

class ChipTransport final : public strix::Transport {
public:
    ChipTransport(std::shared_ptr<VirtualChip> chip, std::shared_ptr<TransportCounters> counters)
        : chip_(std::move(chip)), counters_(std::move(counters)) {}

    ~ChipTransport() override { ++counters_->destroyed; }

    bool open() override {
        ++counters_->opens;
        open_ = counters_->open_result.load();
        return open_;
    }

    void close() override {
        ++counters_->closes;
        open_ = false;
    }

    bool write8(uint8_t reg, uint8_t value) override {
        ++counters_->write8;
        return open_ && chip_->write(reg, &value, 1);
    }

    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len) override {
        ++counters_->writeLen;
        return open_ && chip_->write(reg, data, len);
    }

    bool read8(uint8_t reg, uint8_t& value) override {
        ++counters_->read8;
        return open_ && chip_->read(reg, &value, 1);
    }

    bool readLen(uint8_t reg, uint8_t* data, uint8_t len) override {
        ++counters_->readLen;
        return open_ && chip_->read(reg, data, len);
    }

private:
    std::shared_ptr<VirtualChip> chip_;
    std::shared_ptr<TransportCounters> counters_;
    // Atomic: bring-up's first open and the destructor's close come without
    // the driver's bus mutex.
    std::atomic<bool> open_{false};
};

}  // namespace

std::unique_ptr<strix::Transport> makeTransport(std::shared_ptr<VirtualChip> chip,
                                                std::shared_ptr<TransportCounters> counters) {
    if (!counters) counters = std::make_shared<TransportCounters>();
    return std::make_unique<ChipTransport>(std::move(chip), std::move(counters));
}

}  // namespace strix::sim
