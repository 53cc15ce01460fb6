#include "net/protocol/ProtocolInt24.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tidewarden::protocol {

#if defined(__x86_64__)

namespace {

// x * 2^23 is exact in single precision (only an overflow to infinity differs from the double
// product, and both clamp to the same bound); clamping to the integer bounds before rounding
// gives the same result as rounding first because rounding is monotone. cvtps2dq rounds under
// the MXCSR rounding mode, which is the thread's current rounding mode.
inline __m128i convert4(__m128 x) {
    __m128 v = _mm_mul_ps(x, _mm_set1_ps(8388608.0f));
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN -> +0
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-8388608.0f)), _mm_set1_ps(8388607.0f));
    return _mm_cvtps_epi32(v);
}

// Two 32-bit lanes (low lane first) -> their low 24 bits each, as 48 bits.
inline std::uint64_t pack2(std::uint64_t lanes) { return (lanes & 0xFFFFFFu) | ((lanes >> 8) & 0xFFFFFF000000u); }

// Eight samples -> 24 bytes.
inline void convert8(const float* in, std::uint8_t* out) {
    const __m128i a = convert4(_mm_loadu_ps(in));
    const __m128i b = convert4(_mm_loadu_ps(in + 4));
    const std::uint64_t q0 = pack2(static_cast<std::uint64_t>(_mm_cvtsi128_si64(a)));
    const std::uint64_t q1 = pack2(static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a))));
    const std::uint64_t q2 = pack2(static_cast<std::uint64_t>(_mm_cvtsi128_si64(b)));
    const std::uint64_t q3 = pack2(static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(b, b))));
    const std::uint64_t w[3] = {q0 | (q1 << 48), (q1 >> 16) | (q2 << 32), (q2 >> 32) | (q3 << 16)};
    std::memcpy(out, w, sizeof w);  // x86 is little-endian
}

// AVX2: 32 samples (96 bytes) per step. Each group of eight is converted and packed to 24
// bytes in six 32-bit words (words 0-2 and 4-6 after the in-lane shuffle); four groups are then
// permuted and blended into three full 32-byte stores. Returns how many samples it converted.
__attribute__((target("avx2"))) inline __m256i convert8Avx2(const float* in) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(in), _mm256_set1_ps(8388608.0f));
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN -> +0
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-8388608.0f)), _mm256_set1_ps(8388607.0f));
    // Per 128-bit lane: bytes 0-2 of each 32-bit sample, 12 bytes at the lane's start.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(_mm256_cvtps_epi32(v), pack);
}

__attribute__((target("avx2"))) std::size_t convertAvx2(const float* in, std::size_t count, std::uint8_t* out) {
    // Where each output word comes from: the packed words of a group are 0, 1, 2, 4, 5, 6.
    const __m256i first0 = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0);
    const __m256i then1 = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1);
    const __m256i rest1 = _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 0);
    const __m256i then2 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 4);
    const __m256i rest2 = _mm256_setr_epi32(5, 6, 0, 0, 0, 0, 0, 0);
    const __m256i then3 = _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i g0 = convert8Avx2(in + i), g1 = convert8Avx2(in + i + 8);
        const __m256i g2 = convert8Avx2(in + i + 16), g3 = convert8Avx2(in + i + 24);
        auto* o = reinterpret_cast<__m256i*>(out + 3 * i);
        _mm256_storeu_si256(o, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(g0, first0),
                                                  _mm256_permutevar8x32_epi32(g1, then1), 0xC0));
        _mm256_storeu_si256(o + 1, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(g1, rest1),
                                                      _mm256_permutevar8x32_epi32(g2, then2), 0xF0));
        _mm256_storeu_si256(o + 2, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(g2, rest2),
                                                      _mm256_permutevar8x32_epi32(g3, then3), 0xFC));
    }
    return i;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace

void floatToInt24(const float* in, std::size_t count, std::uint8_t* out) {
    // Mask every exception and clear the flags while converting (rounding raises inexact, a huge
    // sample raises overflow), and let denormals count as the numbers they are; the rounding
    // mode bits stay. Restoring the register afterwards leaves the caller's flags and masks
    // exactly as they were.
    const unsigned int saved = _mm_getcsr();
    constexpr unsigned int allMasks = 0x1F80u, allFlags = 0x003Fu, flushAndDaz = 0x8040u;
    _mm_setcsr((saved | allMasks) & ~(allFlags | flushAndDaz));

    std::size_t i = hasAvx2() ? convertAvx2(in, count, out) : 0;
    for (; i + 8 <= count; i += 8) convert8(in + i, out + 3 * i);
    if (const std::size_t rest = count - i; rest > 0) {
        float tail[8] = {};
        std::uint8_t bytes[24];
        std::memcpy(tail, in + i, rest * sizeof(float));
        convert8(tail, bytes);
        std::memcpy(out + 3 * i, bytes, rest * 3);
    }

    _mm_setcsr(saved);
}

#else

void floatToInt24(const float* in, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t v = 0;
        if (!std::isnan(in[i])) {
            // nearbyint rounds under the current mode and never raises inexact.
            const double r = std::nearbyint(static_cast<double>(in[i]) * 8388608.0);
            v = static_cast<std::int32_t>(std::clamp(r, -8388608.0, 8388607.0));
        }
        const auto u = static_cast<std::uint32_t>(v);
        out[3 * i] = static_cast<std::uint8_t>(u);
        out[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
    }
}

#endif

}  // namespace tidewarden::protocol
