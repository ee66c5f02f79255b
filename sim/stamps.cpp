// Frame stamps: data blocks that name their place and frame, so that a test
// can tell whether bytes a driver delivered are an answer the chip gave.
#include <algorithm>

#include "chip_state.hpp"

namespace strix::sim {

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

uint16_t stampWord(uint32_t frame, unsigned word) {
    uint32_t bits;
    switch (word) {
        case 0:
            bits = frame & 0x7FF;
            break;
        case 1:
            bits = (frame >> 11) & 0x7FF;
            break;
        case 2:
            bits = frame >> 22;
            break;
        default:
            bits = static_cast<uint32_t>(splitmix64(uint64_t{frame} << 5 | word)) & 0x7FF;
            break;
    }
    return static_cast<uint16_t>((word & 0x1F) << 11 | bits);
}

uint8_t stampTemp(uint32_t frame) {
    return static_cast<uint8_t>(0x40 | (frame & 0x1F));
}

std::array<uint8_t, 45> stampBlock(uint32_t frame) {
    std::array<uint8_t, 45> d{};
    for (unsigned k = 0; k < 22; ++k) {
        const uint16_t w = stampWord(frame, k);
        d[2 * k] = static_cast<uint8_t>(w & 0xFF);
        d[2 * k + 1] = static_cast<uint8_t>(w >> 8);
    }
    d[44] = stampTemp(frame);
    return d;
}

// A stamped read that touches the data block takes a new frame.
bool ChipState::takesFrame(uint8_t pg, uint8_t reg, size_t n) const {
    return stamped && !data_override && pg == 0 && n > 0 && reg <= DATA_LAST && reg + n - 1 >= DATA_FIRST;
}

void ChipState::recordServed(uint8_t reg, size_t n, nanoseconds t) {
    auto& log_of = served[static_cast<uint16_t>(reg << 8 | (n & 0xFF))];
    log_of.push_back({frame, reg, static_cast<uint8_t>(n), t});
    if (log_of.size() > VirtualChip::kServedWindow) log_of.pop_front();
}

std::optional<ServedFrame> VirtualChip::findServedFrame(uint8_t reg, const uint8_t* bytes, size_t len) const {
    std::lock_guard<std::mutex> lock(s_->m);
    if (len == 0 || len > 255 || reg + len - 1 < DATA_FIRST || reg > DATA_LAST) return std::nullopt;
    auto it = s_->served.find(static_cast<uint16_t>(reg << 8 | len));
    if (it == s_->served.end()) return std::nullopt;
    // Only the bytes inside the data block are compared: outside it the
    // answer did not depend on the frame.
    const size_t first = std::max<size_t>(reg, DATA_FIRST), last = std::min<size_t>(reg + len - 1, DATA_LAST);
    for (auto f = it->second.rbegin(); f != it->second.rend(); ++f) {
        const auto block = stampBlock(f->frame);
        if (std::equal(block.begin() + (first - DATA_FIRST), block.begin() + (last - DATA_FIRST + 1),
                       bytes + (first - reg)))
            return *f;
    }
    return std::nullopt;
}

uint32_t VirtualChip::lastFrame() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->frame;
}

}  // namespace strix::sim
