#pragma once

#include "audio/AudioRing.h"

#include <cstddef>

namespace tidewarden::audio {

// Producer-side writes into the ring, for any thread that plays audio (host audio thread, capture
// thread, the command-line sender's pacing thread). Block-or-nothing: a block that does not fit
// is dropped whole and counted. No lock, no allocation, no system call.

// Writes n frames of `channels` planar sources (channels <= 12) into floats 0..channels-1 of the
// slots, turning NaN and infinities into 0. Returns false when the block was dropped.
bool pushPlanar(AudioRing& ring, const float* const* sources, std::size_t channels, std::size_t n) noexcept;

// Writes n frames of zeros into the first `channels` floats of the slots. Returns false when the
// block was dropped.
bool pushSilence(AudioRing& ring, std::size_t channels, std::size_t n) noexcept;

}  // namespace tidewarden::audio
