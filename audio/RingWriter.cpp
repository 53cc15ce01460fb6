/*
 * Interleaves planar float channels into the ring, one slot of kSlotFloats floats per frame, with
 * NaNs and infinities turned into zeros on the way. Both entry points keep the same order: reserve
 * room, write from the current write index, then publish. When the reservation fails they return
 * false with no sample written. Slot floats beyond the given channels are left as they were.
 */
#include "audio/RingWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace tidewarden::audio {
namespace {

constexpr std::size_t kSlot = AudioRing::kSlotFloats;

inline float sanitize(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

#if defined(__SSE2__)
// x where x is finite, 0 for NaN and infinities: x - x is 0 exactly for finite x.
inline __m128 sanitize4(__m128 x) noexcept { return _mm_and_ps(x, _mm_cmpeq_ps(_mm_sub_ps(x, x), _mm_setzero_ps())); }
#endif

// Frames [offset, offset + count) of the sources into `count` consecutive slots starting at dst.
void writeRun(float* dst, const float* const* src, std::size_t channels, std::size_t offset,
              std::size_t count) noexcept {
    std::size_t j = 0;
#if defined(__SSE2__)
    // Four frames at a time, their channels taken in fours, then pairs, then singly: 7 channels go
    // as 4 + 2 + 1.
    for (; j + 4 <= count; j += 4) {
        const std::size_t f = offset + j;
        float* s0 = dst + j * kSlot;
        std::size_t k = 0;
        for (; k + 4 <= channels; k += 4) {
            __m128 a = sanitize4(_mm_loadu_ps(src[k] + f));
            __m128 b = sanitize4(_mm_loadu_ps(src[k + 1] + f));
            __m128 c = sanitize4(_mm_loadu_ps(src[k + 2] + f));
            __m128 d = sanitize4(_mm_loadu_ps(src[k + 3] + f));
            // Before this each register holds four frames of one channel; after it, one frame of
            // four channels, ready for its own slot.
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(s0 + k, a);
            _mm_storeu_ps(s0 + kSlot + k, b);
            _mm_storeu_ps(s0 + 2 * kSlot + k, c);
            _mm_storeu_ps(s0 + 3 * kSlot + k, d);
        }
        for (; k + 2 <= channels; k += 2) {
            const __m128 l = sanitize4(_mm_loadu_ps(src[k] + f));
            const __m128 r = sanitize4(_mm_loadu_ps(src[k + 1] + f));
            const __m128 lo = _mm_unpacklo_ps(l, r);  // l0 r0 l1 r1
            const __m128 hi = _mm_unpackhi_ps(l, r);  // l2 r2 l3 r3
            _mm_storel_pi(reinterpret_cast<__m64*>(s0 + k), lo);
            _mm_storeh_pi(reinterpret_cast<__m64*>(s0 + kSlot + k), lo);
            _mm_storel_pi(reinterpret_cast<__m64*>(s0 + 2 * kSlot + k), hi);
            _mm_storeh_pi(reinterpret_cast<__m64*>(s0 + 3 * kSlot + k), hi);
        }
        for (; k < channels; ++k)
            for (std::size_t q = 0; q < 4; ++q) s0[q * kSlot + k] = sanitize(src[k][f + q]);
    }
#endif
    // The last count % 4 frames, or all of them without SSE2.
    for (; j < count; ++j)
        for (std::size_t k = 0; k < channels; ++k) dst[j * kSlot + k] = sanitize(src[k][offset + j]);
}

}  // namespace

bool pushPlanar(AudioRing& ring, const float* const* sources, std::size_t channels, std::size_t n) noexcept {
    if (!ring.reserve(n)) return false;
    // Channels beyond the slot's width are left out; written, they would spill into the next
    // frame's slot.
    channels = std::min(channels, kSlot);
    const std::size_t start = static_cast<std::size_t>(ring.writeIndex.load(std::memory_order_relaxed) % ring.capacity);
    // The run is split where the ring wraps: with capacity 8, start 6 and n 5, two frames go to
    // slots 6 and 7, and the other three, from source offset 2, to slots 0 to 2. Without a wrap
    // the second run is empty.
    const std::size_t first = std::min(n, ring.capacity - start);
    writeRun(ring.samples.get() + start * kSlot, sources, channels, 0, first);
    writeRun(ring.samples.get(), sources, channels, first, n - first);
    ring.publish(n);
    return true;
}

bool pushSilence(AudioRing& ring, std::size_t channels, std::size_t n) noexcept {
    if (!ring.reserve(n)) return false;
    channels = std::min(channels, kSlot);
    const auto w = ring.writeIndex.load(std::memory_order_relaxed);
    for (std::size_t j = 0; j < n; ++j) std::memset(ring.slot(w + j), 0, channels * sizeof(float));
    ring.publish(n);
    return true;
}

}  // namespace tidewarden::audio
