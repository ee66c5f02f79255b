#include "view/hub.hpp"

namespace strix::tool::view {

void FrameHub::publish(std::string frame) {
    {
        std::lock_guard<std::mutex> lock(m_);
        frame_ = std::move(frame);
        ++seq_;
        last_ = Clock::now();
    }
    cv_.notify_all();
}

FrameHub::Clock::time_point FrameHub::lastPublish() const {
    std::lock_guard<std::mutex> lock(m_);
    return last_;
}

bool FrameHub::join() {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_ || viewers_ >= max_viewers_) return false;
    ++viewers_;
    return true;
}

void FrameHub::leave() {
    std::lock_guard<std::mutex> lock(m_);
    if (viewers_ > 0) --viewers_;
}

size_t FrameHub::viewers() const {
    std::lock_guard<std::mutex> lock(m_);
    return viewers_;
}

bool FrameHub::next(uint64_t& seq, std::string& frame, std::chrono::milliseconds timeout) {
    frame.clear();
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || seq_ != seq; });
    if (closed_) return false;
    if (seq_ == seq) return true;
    // A first frame is no skip: the viewer was not there for the earlier ones.
    if (seq != 0) skipped_ += seq_ - seq - 1;
    seq = seq_;
    frame = frame_;
    return true;
}

void FrameHub::close() {
    {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

uint64_t FrameHub::published() const {
    std::lock_guard<std::mutex> lock(m_);
    return seq_;
}

uint64_t FrameHub::skipped() const {
    std::lock_guard<std::mutex> lock(m_);
    return skipped_;
}

}  // namespace strix::tool::view
