#pragma once

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace tidewarden::audio {

// Largest absolute finite sample of x[0..n), for the level meter. Infinities and NaNs are left
// out: one of them would otherwise read as a level above full scale that never falls back (the
// stream itself still carries them as sent). A lane that is not below infinity (an infinity, or a
// NaN, which compares false) is masked to zero before the maximum.
inline float peakAbs(const float* x, std::size_t n) noexcept {
    std::size_t j = 0;
    float peak = 0.0f;
#if defined(__SSE2__)
    if (n >= 4) {
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 infinity = _mm_set1_ps(HUGE_VALF);
        __m128 m = _mm_setzero_ps();
        for (; j + 4 <= n; j += 4) {
            const __m128 a = _mm_and_ps(_mm_loadu_ps(x + j), absMask);
            m = _mm_max_ps(_mm_and_ps(a, _mm_cmplt_ps(a, infinity)), m);
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, m);
        for (float lane : lanes) peak = lane > peak ? lane : peak;
    }
#endif
    for (; j < n; ++j) {
        const float a = std::fabs(x[j]);
        peak = a > peak && a < HUGE_VALF ? a : peak;
    }
    return peak;
}

}  // namespace tidewarden::audio
