// The view's frame hub: publishing never waits for a viewer, a viewer gets
// the newest frame and the count of the ones it skipped, viewers are bounded,
// and closing wakes a waiting viewer.
#include "view/hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace strix::tool::view {
namespace {

using namespace std::chrono_literals;

TEST(FrameHub, StalledViewerSkipsToTheNewestFrame) {
    FrameHub hub(2);
    ASSERT_TRUE(hub.join());
    uint64_t seq = 0;
    std::string frame;
    hub.publish("f1");
    ASSERT_TRUE(hub.next(seq, frame, 0ms));
    EXPECT_EQ(frame, "f1");
    // The viewer stalls while 1000 frames go by: publishing has nowhere to
    // wait, and the viewer then takes only the newest.
    for (int i = 2; i <= 1001; ++i) hub.publish("f" + std::to_string(i));
    ASSERT_TRUE(hub.next(seq, frame, 0ms));
    EXPECT_EQ(frame, "f1001");
    EXPECT_EQ(hub.skipped(), 999u);
    EXPECT_EQ(hub.published(), 1001u);
    // Nothing new: the wait times out with no frame.
    ASSERT_TRUE(hub.next(seq, frame, 10ms));
    EXPECT_EQ(frame, "");
}

TEST(FrameHub, ViewersAreBounded) {
    FrameHub hub(2);
    EXPECT_TRUE(hub.join());
    EXPECT_TRUE(hub.join());
    EXPECT_FALSE(hub.join());
    hub.leave();
    EXPECT_TRUE(hub.join());
    EXPECT_EQ(hub.viewers(), 2u);
    hub.close();
    EXPECT_FALSE(hub.join());
}

TEST(FrameHub, PublishAndCloseWakeAWaitingViewer) {
    FrameHub hub(1);
    uint64_t seq = 0;
    auto waiting = std::async(std::launch::async, [&] {
        std::string frame;
        const bool open = hub.next(seq, frame, 10s);
        return std::make_pair(open, frame);
    });
    hub.publish("f1");
    const auto [open, frame] = waiting.get();
    EXPECT_TRUE(open);
    EXPECT_EQ(frame, "f1");

    auto closing = std::async(std::launch::async, [&] {
        std::string next;
        return hub.next(seq, next, 10s);
    });
    hub.close();
    EXPECT_FALSE(closing.get());
}

}  // namespace
}  // namespace strix::tool::view
