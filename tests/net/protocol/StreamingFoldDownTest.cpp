// Stereo fold-down gains of every layout, and the fold of one frame.

#include "net/protocol/FoldDown.h"

#include <gtest/gtest.h>

#include <vector>

namespace tidewarden::protocol {
namespace {

// One over the square root of two, as a float. The gains are compared with EXPECT_EQ, so they must
// match this value to the last bit.
constexpr float h = 0.70710677f;

TEST(FoldDown, GainsOfEveryLayout) {
    struct Case {
        ChannelLayout layout;
        std::vector<float> left, right;  // channels beyond the listed ones have no gain
    };
    // The position in each list is the channel index. In the surround rows channel 2 goes to both
    // sides at h, channel 3 to neither, and from channel 4 on the channels alternate between left
    // and right.
    const std::vector<Case> cases = {
        {ChannelLayout::Mono, {1}, {1}},
        {ChannelLayout::Stereo, {1, 0}, {0, 1}},
        {ChannelLayout::Unknown, {1, 0, 0}, {0, 1, 0}},
        {ChannelLayout::Surround51, {1, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h}},
        {ChannelLayout::Surround71, {1, 0, h, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h, 0, h}},
        {ChannelLayout::Surround514, {1, 0, h, 0, h, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h, 0, h, 0, h}},
        {ChannelLayout::Surround712, {1, 0, h, 0, h, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h, 0, h, 0, h}},
        {ChannelLayout::Surround714, {1, 0, h, 0, h, 0, h, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h, 0, h, 0, h, 0, h}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(protocol::layoutName(c.layout));
        FoldDownGains gains;
        for (auto& row : gains)
            for (auto& g : row) g = 5.0f;  // stale values must go
        buildFoldDown(c.layout, gains);
        // Goes through all 12 slots even for mono, so a gain left over behind the layout's last
        // channel is caught.
        for (std::size_t ch = 0; ch < 12; ++ch) {
            EXPECT_EQ(gains[0][ch], ch < c.left.size() ? c.left[ch] : 0.0f) << "left " << ch;
            EXPECT_EQ(gains[1][ch], ch < c.right.size() ? c.right[ch] : 0.0f) << "right " << ch;
        }
    }
}

TEST(FoldDown, SumsWithoutClippingAndLeavesOutTheLowFrequencyChannel) {
    FoldDownGains gains;
    buildFoldDown(ChannelLayout::Surround51, gains);
    // Two interleaved frames of six channels. The first gives about 0.9 + 0.566 + 0.495 = 1.96 on
    // the left and -0.9 + 0.566 - 0.424 = -0.76 on the right.
    const float frames[12] = {0.9f, -0.9f, 0.8f, 1.0f, 0.7f, -0.6f,  // loud: the sum passes 1
                              0.0f, 0.0f,  0.0f, 5.0f, 0.0f, 0.0f};  // only the LFE
    float stereo[4];
    foldDown(gains, frames, 6, 2, stereo);
    EXPECT_FLOAT_EQ(stereo[0], 0.9f + h * 0.8f + h * 0.7f);
    EXPECT_FLOAT_EQ(stereo[1], -0.9f + h * 0.8f - h * 0.6f);
    EXPECT_GT(stereo[0], 1.0f);
    // Exact comparison works here, because the only non-zero sample is multiplied by a gain of
    // zero.
    EXPECT_EQ(stereo[2], 0.0f);
    EXPECT_EQ(stereo[3], 0.0f);
}

}  // namespace
}  // namespace tidewarden::protocol
