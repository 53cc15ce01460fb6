#include "audio/AudioRing.h"

#include <algorithm>
#include <cstring>

namespace tidewarden::audio {

AudioRing::AudioRing() : samples(new float[kDefaultCapacity * kSlotFloats]()) {}

AudioRing::~AudioRing() = default;

std::size_t AudioRing::read(float* out, std::size_t maxFrames, std::size_t outChannels) noexcept {
    const std::uint64_t begin = readIndex.load(std::memory_order_relaxed);
    const std::uint64_t end = writeIndex.load(std::memory_order_acquire);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, maxFrames));
    const std::size_t ch = std::min(outChannels, kSlotFloats);
    // One division for the first slot; the rest follow it, wrapping once at the end of the buffer.
    std::size_t at = static_cast<std::size_t>(begin % capacity);
    for (std::size_t j = 0; j < n; ++j) {
        std::memcpy(out + j * ch, samples.get() + at * kSlotFloats, ch * sizeof(float));
        if (++at == capacity) at = 0;
    }
    readIndex.store(begin + n, std::memory_order_release);
    return n;
}

}  // namespace tidewarden::audio
