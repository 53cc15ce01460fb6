#pragma once

#include "net/protocol/ProtocolAudio.h"

#include <cstddef>

namespace tidewarden::protocol {

// Stereo fold-down of a multichannel source for phones that play two channels. Row 0 holds the
// left gains, row 1 the right gains, indexed by source channel.
using FoldDownGains = float[2][12];

// Gains for a layout: Mono goes to both sides; otherwise channel 0 left and 1 right, and for the
// surround layouts the centre (2) at -3 dB to both sides and each further pair from channel 4 on
// at -3 dB, even channel left, odd right. The low-frequency channel (3) is left out.
void buildFoldDown(protocol::ChannelLayout layout, FoldDownGains& gains) noexcept;

// Folds `frames` interleaved frames of `channels` floats into interleaved stereo, as plain sums of
// gain x sample in channel order: no clipping, no normalisation. Runs on the server queue for
// every packet that a stereo phone receives from a wider source.
void foldDown(const FoldDownGains& gains, const float* in, std::size_t channels, std::size_t frames,
              float* stereo) noexcept;

}  // namespace tidewarden::protocol
