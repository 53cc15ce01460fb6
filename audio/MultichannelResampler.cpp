#include "audio/MultichannelResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Every kernel below must round exactly like the plain loop: this file is built without
// floating-point contraction (no fused multiply-add), see audio/CMakeLists.txt.

namespace tidewarden::audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kKaiserBeta = 8.6;
constexpr double kCutoffScale = 0.94;  // of the lower Nyquist frequency
constexpr int kTaps = MultichannelResampler::kTaps;
constexpr int kLead = MultichannelResampler::kLeadFrames;
constexpr std::int64_t kAhead = kTaps - kLead - 1;  // 32: newest input frame a tap reaches, from base
// Input frames taken into history at a time: one ring chunk of the streaming engine. Longer
// inputs are taken in pieces, so history keeps the capacity the constructor gave it.
constexpr std::size_t kPieceFrames = 1024;
// Most frames left in history after a trim: the next output frame reaches back 31 frames from its
// base, and its base + 32 has not arrived yet.
constexpr std::size_t kMaxKeptFrames = kTaps - 1;

// Modified Bessel function of the first kind, order 0, by its power series
// sum_k ((x/2)^2)^k / (k!)^2, stopped once a term falls below 1e-17 of the sum or after 63 terms.
double besselI0(double x) {
    const double q = (x / 2.0) * (x / 2.0);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 63; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        if (term < 1e-17 * sum) break;
        sum += term;
    }
    return sum;
}

std::vector<float> buildTable(double inRate, double outRate) {
    const double cutoff = std::min(outRate / inRate, 1.0) * kCutoffScale;
    const double i0Beta = besselI0(kKaiserBeta);
    const int phases = MultichannelResampler::kPhases;
    std::vector<float> table(static_cast<std::size_t>(phases + 1) * kTaps);
    double row[kTaps];
    for (int p = 0; p <= phases; ++p) {
        const double f = static_cast<double>(p) / phases;
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const double t = static_cast<double>(k - kLead) - f;
            const double arg = kPi * cutoff * t;
            const double sinc = std::abs(cutoff * t) < 1e-12 ? 1.0 : std::sin(arg) / arg;
            const double x = t / 32.0;
            const double w = std::abs(x) >= 1.0 ? 0.0 : besselI0(kKaiserBeta * std::sqrt(1.0 - x * x)) / i0Beta;
            row[k] = sinc * cutoff * w;
            sum += row[k];
        }
        for (int k = 0; k < kTaps; ++k)
            table[static_cast<std::size_t>(p) * kTaps + k] = static_cast<float>(row[k] / sum);
    }
    return table;
}

// Where output frame m sits on the input timeline: the first input frame its taps reach (absolute
// number), the table phase below it and the fraction towards the next phase.
struct Location {
    std::int64_t first;
    int phase;
    float frac;
};

inline Location locate(std::uint64_t m, double ratio) {
    const double position = static_cast<double>(m) * ratio + kLead;
    const double base = std::floor(position);
    const double phase = (position - base) * MultichannelResampler::kPhases;
    const int p = std::min(static_cast<int>(phase), MultichannelResampler::kPhases - 1);
    return {static_cast<std::int64_t>(base) - kLead, p, static_cast<float>(phase - p)};
}

// Vectors of the compiler (SSE on x86-64, NEON on ARM). Lane-wise float multiply and add round
// exactly like their scalar forms.
using V4 = float __attribute__((vector_size(16)));
using V2 = float __attribute__((vector_size(8)));

inline V4 load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// {a[0], a[1], b[0], b[1]}
inline V4 loadPairs(const float* a, const float* b) {
    V2 x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return __builtin_shufflevector(x, y, 0, 1, 2, 3);
}

// The 64 coefficients of one output frame, interpolated between phase p and p + 1:
// lo + (hi - lo) * frac per tap, in float.
inline void interpolate(const float* table, const Location& at, float* c) {
    const float* lo = table + static_cast<std::size_t>(at.phase) * kTaps;
    const float* hi = lo + kTaps;
    const V4 frac = {at.frac, at.frac, at.frac, at.frac};
    for (int k = 0; k < kTaps; k += 4) {
        const V4 l = load4(lo + k);
        store4(c + k, l + (load4(hi + k) - l) * frac);
    }
}

// One channel: sum over the taps in order, float accumulation from 0. Every kernel reproduces
// exactly this sequence of roundings per output sample.
inline float dot(const float* c, const float* src, std::size_t stride) {
    float s = 0.0f;
    for (int k = 0; k < kTaps; ++k) s += c[k] * src[static_cast<std::size_t>(k) * stride];
    return s;
}

// G groups of 4 adjacent channels of F output frames; each lane is one channel's running sum.
// c[f] and src[f] belong to frame f, out[f] receives it.
template <int G, int F>
inline void dotGroups(const float* const* c, const float* const* src, std::size_t stride, float* const* out) {
    V4 acc[F][G] = {};
    for (int k = 0; k < kTaps; ++k) {
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f) {
            const V4 ck = {c[f][k], c[f][k], c[f][k], c[f][k]};
            const float* x = src[f] + static_cast<std::size_t>(k) * stride;
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) acc[f][g] += ck * load4(x + 4 * g);
        }
    }
    for (int f = 0; f < F; ++f)
        for (int g = 0; g < G; ++g) store4(out[f] + 4 * g, acc[f][g]);
}

// Channels [from, ch) of F frames: blocks of 12, 8 or 4 in vectors, the last (fewer than 4) alone.
template <int F>
inline void dotWide(const float* const* c, const float* const* src, std::size_t ch, float* const* out) {
    std::size_t j = 0;
    const float* s[F];
    float* o[F];
    const auto at = [&](std::size_t offset) {
        for (int f = 0; f < F; ++f) {
            s[f] = src[f] + offset;
            o[f] = out[f] + offset;
        }
    };
    for (; j + 12 <= ch; j += 12) {
        at(j);
        dotGroups<3, F>(c, s, ch, o);
    }
    if (ch - j >= 8) {
        at(j);
        dotGroups<2, F>(c, s, ch, o);
        j += 8;
    } else if (ch - j >= 4) {
        at(j);
        dotGroups<1, F>(c, s, ch, o);
        j += 4;
    }
    for (; j < ch; ++j)
        for (int f = 0; f < F; ++f) out[f][j] = dot(c[f], src[f] + j, ch);
}

// Stereo, 2P output frames at once: vector q holds {L, R} of frame 2q and {L, R} of frame 2q + 1,
// so P independent accumulation chains are in flight. c[j] and src[j] belong to frame j.
template <int P>
inline void dotStereoFrames(const float (*c)[kTaps], const float* const* src, float* out) {
    V4 acc[P] = {};
    for (int k = 0; k < kTaps; k += 4) {
#pragma GCC unroll 4
        for (int q = 0; q < P; ++q) {
            const V4 a = load4(c[2 * q] + k);
            const V4 b = load4(c[2 * q + 1] + k);
            const float* x = src[2 * q] + 2 * k;
            const float* y = src[2 * q + 1] + 2 * k;
            acc[q] += __builtin_shufflevector(a, b, 0, 0, 4, 4) * loadPairs(x, y);
            acc[q] += __builtin_shufflevector(a, b, 1, 1, 5, 5) * loadPairs(x + 2, y + 2);
            acc[q] += __builtin_shufflevector(a, b, 2, 2, 6, 6) * loadPairs(x + 4, y + 4);
            acc[q] += __builtin_shufflevector(a, b, 3, 3, 7, 7) * loadPairs(x + 6, y + 6);
        }
    }
    for (int q = 0; q < P; ++q) store4(out + 4 * q, acc[q]);
}

}  // namespace

MultichannelResampler::MultichannelResampler(double inRate_, double outRate_, int channels_)
    : inRate(inRate_),
      outRate(outRate_),
      channels(channels_),
      passthrough(std::abs(inRate_ - outRate_) < 1e-6),
      ratio(inRate_ / outRate_) {
    if (passthrough) return;
    table = buildTable(inRate, outRate);
    history.reserve((kMaxKeptFrames + kPieceFrames) * static_cast<std::size_t>(channels));
    reset();
}

void MultichannelResampler::reset() {
    history.clear();
    if (passthrough) return;
    history.assign(static_cast<std::size_t>(kLead) * static_cast<std::size_t>(channels), 0.0f);
    produced = 0;
    historyStart = 0;
}

std::size_t MultichannelResampler::historyFrames() const noexcept {
    return channels > 0 ? history.size() / static_cast<std::size_t>(channels) : 0;
}

std::size_t MultichannelResampler::maxOutputFrames(std::size_t numFrames) const noexcept {
    if (passthrough) return numFrames;
    // The bases of the frames one call emits start at or after the previous end - 32 and stay
    // below the new end - 32, so they span less than numFrames + 1 input frames.
    return static_cast<std::size_t>(std::ceil((static_cast<double>(numFrames) + 1.0) / ratio)) + 1;
}

std::size_t MultichannelResampler::readyFrames() const noexcept {
    const std::int64_t end = static_cast<std::int64_t>(historyFrames()) + historyStart;
    std::size_t n = 0;
    while (locate(produced + n, ratio).first + kLead + kAhead < end) ++n;
    return n;
}

void MultichannelResampler::process(const float* frames, std::size_t numFrames, std::vector<float>& out) {
    const std::size_t ch = static_cast<std::size_t>(channels);
    if (passthrough) {
        out.insert(out.end(), frames, frames + numFrames * ch);
        return;
    }
    // Taken in pieces so that history never outgrows what the constructor reserved.
    std::size_t done = 0;
    do {
        const std::size_t piece = std::min(numFrames - done, kPieceFrames);
        history.insert(history.end(), frames + done * ch, frames + (done + piece) * ch);
        done += piece;

        const std::size_t ready = readyFrames();
        if (ready > 0) {
            const std::size_t at = out.size();
            out.resize(at + ready * ch);
            float* dst = out.data() + at;
            if (!plainOnly && channels == 2) renderStereo(produced, ready, dst);
            else if (!plainOnly && channels >= 8) renderWide(produced, ready, dst);
            else renderPlain(produced, ready, dst);
            produced += ready;
        }
        trim();
    } while (done < numFrames);
}

void MultichannelResampler::trim() {
    const std::int64_t first = locate(produced, ratio).first;
    if (first <= historyStart) return;
    // With more than 64 input frames per output frame the next output may start beyond the newest
    // frame received: drop what is there and let the next trim skip the rest.
    const std::size_t have = historyFrames();
    const std::size_t drop = std::min(static_cast<std::size_t>(first - historyStart), have);
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(drop * static_cast<std::size_t>(channels)));
    historyStart += static_cast<std::int64_t>(drop);
}

const float* MultichannelResampler::prepare(std::uint64_t m, float* c) const noexcept {
    const Location at = locate(m, ratio);
    interpolate(table.data(), at, c);
    return history.data() + static_cast<std::size_t>(at.first - historyStart) * static_cast<std::size_t>(channels);
}

void MultichannelResampler::renderPlain(std::uint64_t from, std::size_t count, float* dst) const noexcept {
    const std::size_t ch = static_cast<std::size_t>(channels);
    alignas(16) float c[kTaps];
    for (std::size_t i = 0; i < count; ++i) {
        const float* src = prepare(from + i, c);
        for (std::size_t j = 0; j < ch; ++j) dst[i * ch + j] = dot(c, src + j, ch);
    }
}

// Stereo: eight output frames at a time (four vectors of two frames), the rest one by one.
void MultichannelResampler::renderStereo(std::uint64_t from, std::size_t count, float* dst) const noexcept {
    constexpr int kFrames = 8;
    alignas(16) float c[kFrames][kTaps];
    const float* src[kFrames];
    std::size_t i = 0;
    for (; i + kFrames <= count; i += kFrames) {
        for (int j = 0; j < kFrames; ++j) src[j] = prepare(from + i + static_cast<std::size_t>(j), c[j]);
        dotStereoFrames<kFrames / 2>(c, src, dst + i * 2);
    }
    renderPlain(from + i, count - i, dst + i * 2);
}

// Eight channels and more: the channels of a frame side by side in vectors, two frames at a time
// so that enough independent accumulation chains are in flight.
void MultichannelResampler::renderWide(std::uint64_t from, std::size_t count, float* dst) const noexcept {
    const std::size_t ch = static_cast<std::size_t>(channels);
    alignas(16) float c[2][kTaps];
    const float* coef[2] = {c[0], c[1]};
    const float* src[2];
    float* out[2];
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        for (int f = 0; f < 2; ++f) {
            src[f] = prepare(from + i + static_cast<std::size_t>(f), c[f]);
            out[f] = dst + (i + static_cast<std::size_t>(f)) * ch;
        }
        dotWide<2>(coef, src, ch, out);
    }
    if (i < count) {
        src[0] = prepare(from + i, c[0]);
        out[0] = dst + i * ch;
        dotWide<1>(coef, src, ch, out);
    }
}

}  // namespace tidewarden::audio
