#pragma once

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace tidewarden {

// Largest absolute sample of x[0..n). A NaN never wins the comparison, so it leaves the maximum
// alone (maxps returns its second operand when either is NaN, which is the running maximum).
inline float peakAbs(const float* x, std::size_t n) noexcept {
    std::size_t j = 0;
    float peak = 0.0f;
#if defined(__SSE2__)
    if (n >= 4) {
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 m = _mm_setzero_ps();
        for (; j + 4 <= n; j += 4) m = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + j), absMask), m);
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, m);
        for (float lane : lanes) peak = lane > peak ? lane : peak;
    }
#endif
    for (; j < n; ++j) {
        const float a = std::fabs(x[j]);
        peak = a > peak ? a : peak;
    }
    return peak;
}

}  // namespace tidewarden
