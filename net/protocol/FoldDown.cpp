/*
 * Mixes interleaved audio down to stereo in two steps: a gain table is filled once for a channel
 * layout, then applied to every frame. The table does not record its channel count, so the count
 * given to foldDown() must match the layout and not exceed 12.
 */
#include "net/protocol/FoldDown.h"

namespace tidewarden::protocol {

namespace {
constexpr float minus3dB = 0.70710677f;  // the float nearest 1/sqrt(2)
}

void buildFoldDown(protocol::ChannelLayout layout, FoldDownGains& gains) noexcept {
    for (auto& row : gains)
        for (auto& g : row) g = 0.0f;
    if (layout == protocol::ChannelLayout::Mono) {
        gains[0][0] = gains[1][0] = 1.0f;
        return;
    }
    gains[0][0] = 1.0f;
    gains[1][1] = 1.0f;
    if (layout == protocol::ChannelLayout::Unknown || layout == protocol::ChannelLayout::Stereo) return;
    gains[0][2] = gains[1][2] = minus3dB;
    const int n = protocol::channelCount(layout);
    if (n < 6) return;
    // For n = 8, k is 0 and 1: channels 4 and 6 go left, 5 and 7 right. For n = 12 the last index
    // is 11, the table's last column.
    for (int k = 0; k <= (n - 6) / 2; ++k) {
        gains[0][4 + 2 * k] = minus3dB;
        gains[1][5 + 2 * k] = minus3dB;
    }
}

void foldDown(const FoldDownGains& gains, const float* in, std::size_t channels, std::size_t frames,
              float* stereo) noexcept {
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = in + f * channels;
        float left = 0.0f, right = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            left += gains[0][c] * frame[c];
            right += gains[1][c] * frame[c];
        }
        stereo[2 * f] = left;
        stereo[2 * f + 1] = right;
    }
}

}  // namespace tidewarden::protocol
