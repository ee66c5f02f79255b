// The frames the sensor loop publishes, and the viewers waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace strix::tool::view {

// Only the newest frame is kept: publishing never waits for a viewer, and
// each viewer's connection sends the newest frame it has not sent yet, so a
// slow or stalled browser skips frames instead of holding up the sensor.
class FrameHub {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameHub(size_t max_viewers) : max_viewers_(max_viewers) {}

    void publish(std::string frame);
    Clock::time_point lastPublish() const;

    // A viewer's place: false when `max_viewers` are already connected.
    bool join();
    void leave();
    size_t viewers() const;

    // Waits up to `timeout` for a frame newer than `seq` and takes it
    // (counting the ones skipped since `seq`). False once closed; `frame`
    // left empty when the time ran out.
    bool next(uint64_t& seq, std::string& frame, std::chrono::milliseconds timeout);

    // Wakes every waiting viewer for good.
    void close();

    uint64_t published() const;
    uint64_t skipped() const;  // frames a viewer never got, summed over viewers

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    const size_t max_viewers_;
    size_t viewers_ = 0;
    bool closed_ = false;
    uint64_t seq_ = 0;
    uint64_t skipped_ = 0;
    std::string frame_;
    Clock::time_point last_ = Clock::now();
};

}  // namespace strix::tool::view
