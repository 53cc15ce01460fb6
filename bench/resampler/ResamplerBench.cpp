// Quality and speed of the stream's sample-rate converter, measured against libsamplerate in the
// same run. Quality: pass-band ripple to 20 kHz, rejection of what lies above the output Nyquist
// frequency (aliases when downsampling, images when upsampling) and the SNR of a 1 kHz sine.
// Speed: the same input in the streaming engine's 1024-frame chunks, as ratios against
// SINC_MEDIUM_QUALITY and SINC_BEST_QUALITY. Target: faster than SINC_MEDIUM_QUALITY.

#include "audio/MultichannelResampler.h"

#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tidewarden::audio::MultichannelResampler;

constexpr double kPi = 3.14159265358979323846;
// Half of this rate appears in quality() as the literal 24000, and the fold arithmetic there
// relies on it, so the two change together.
constexpr double kOutRate = 48000.0;
constexpr std::size_t kChunk = 1024;  // what the streaming engine reads from the ring at a time

// Lets quality() and secondsFor() drive both libraries through identical code. A converter carries
// filter state from one process() call to the next, so a new signal must begin with reset().
class Converter {
public:
    virtual ~Converter() = default;
    virtual void reset() = 0;
    // Appends every frame it can produce from `frames` frames of input to out.
    virtual void process(const float* in, std::size_t frames, std::vector<float>& out) = 0;
};

class Tidewarden final : public Converter {
public:
    Tidewarden(double inRate, int channels, bool plain) : r(inRate, kOutRate, channels) { r.setPlainKernelOnly(plain); }
    void reset() override { r.reset(); }
    void process(const float* in, std::size_t frames, std::vector<float>& out) override { r.process(in, frames, out); }

private:
    tidewarden::audio::MultichannelResampler r;
};

class LibSamplerate final : public Converter {
public:
    // 8192 frames of scratch hold far more than one chunk yields: 1024 frames at 44.1 kHz become
    // about 1115.
    LibSamplerate(double inRate, int channels, int type)
        : ch(channels),
          ratio(kOutRate / inRate),
          state(src_new(type, channels, &error), &src_delete),
          scratch(8192 * static_cast<std::size_t>(channels)) {
        if (!state) std::fprintf(stderr, "src_new failed: %s\n", src_strerror(error));
    }
    void reset() override { src_reset(state.get()); }
    void process(const float* in, std::size_t frames, std::vector<float>& out) override {
        // src_process may take only part of the input, so the rest is offered again until nothing
        // is left.
        while (frames > 0) {
            // Zeroing also clears end_of_input, so the library treats every chunk as mid-stream
            // and keeps back its tail. That tail is never flushed; fitTone() leaves out the ends
            // anyway.
            SRC_DATA d{};
            d.data_in = in;
            d.input_frames = static_cast<long>(frames);
            d.data_out = scratch.data();
            // The library counts in frames, while the vectors count in samples, hence the
            // divisions and multiplications by ch.
            d.output_frames = static_cast<long>(scratch.size() / static_cast<std::size_t>(ch));
            d.src_ratio = ratio;
            if (src_process(state.get(), &d) != 0) return;
            out.insert(out.end(), scratch.begin(), scratch.begin() + d.output_frames_gen * ch);
            in += d.input_frames_used * ch;
            frames -= static_cast<std::size_t>(d.input_frames_used);
            // Without progress on either side another call would repeat the same state forever.
            if (d.input_frames_used == 0 && d.output_frames_gen == 0) return;
        }
    }

private:
    int ch;
    double ratio;
    // Must stay declared before state: members are initialised in declaration order, and src_new
    // writes its error code here. Declared later, the code would be overwritten with 0 before the
    // constructor prints it.
    int error = 0;
    std::unique_ptr<SRC_STATE, SRC_STATE* (*)(SRC_STATE*)> state;
    std::vector<float> scratch;
};

// libsamplerate's own converter types start at 0, so the negative values cannot collide with one
// of them.
struct Kind {
    const char* name;
    int srcType;  // -1: ours (vector kernels), -2: ours (plain loop)
};
const Kind kOurs{"tidewarden", -1};
const Kind kOursPlain{"tidewarden plain loop", -2};
const Kind kMedium{"SINC_MEDIUM_QUALITY", SRC_SINC_MEDIUM_QUALITY};
const Kind kBest{"SINC_BEST_QUALITY", SRC_SINC_BEST_QUALITY};

std::unique_ptr<Converter> make(const Kind& kind, double inRate, int channels) {
    if (kind.srcType < 0) return std::make_unique<Tidewarden>(inRate, channels, kind.srcType == -2);
    return std::make_unique<LibSamplerate>(inRate, channels, kind.srcType);
}

// Feeds a whole signal in streaming-sized pieces, the last one shorter: 22050 mono frames go in as
// 21 chunks of 1024 and one of 546. The result lacks whatever the converter still holds back.
std::vector<float> convert(Converter& c, const std::vector<float>& in, int channels) {
    c.reset();
    std::vector<float> out;
    // The largest ratio used is 48000 / 44100, about 1.09, so the factor 1.2 avoids reallocation.
    out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * 1.2) + 65536);
    const std::size_t frames = in.size() / static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < frames; at += kChunk)
        c.process(in.data() + at * static_cast<std::size_t>(channels), std::min(kChunk, frames - at), out);
    return out;
}

// --- quality -------------------------------------------------------------------------------

constexpr double kAmplitude = 0.5;
constexpr double kSeconds = 0.5;
constexpr std::size_t kEdge = 512;  // output frames left out at each end (start-up, held-back tail)

std::vector<float> tone(double f, double rate, double seconds) {
    std::vector<float> v(static_cast<std::size_t>(rate * seconds));
    for (std::size_t j = 0; j < v.size(); ++j)
        v[j] = static_cast<float>(kAmplitude * std::sin(2 * kPi * f * static_cast<double>(j) / rate));
    return v;
}

// Least-squares fit of a sine of known frequency (free amplitude and phase) to y[from, to).
struct Fit {
    double gain;      // fitted amplitude / input amplitude
    double residual;  // mean power of what the sine does not explain, relative to the input tone
    double total;     // mean power of y, relative to the input tone
};

// Solves the 2x2 normal equations for a*cos + b*sin. Because the phase is free, the converter's
// delay does not count as error, and the output need not be aligned with the input.
Fit fitTone(const std::vector<float>& y, double f) {
    // With 1024 frames or fewer the window is empty, instead of its end falling before its start.
    const std::size_t from = kEdge, to = y.size() > 2 * kEdge ? y.size() - kEdge : kEdge;
    // y is at the output rate, whatever rate the tone was generated at.
    const double w = 2 * kPi * f / kOutRate;
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0, yy = 0;
    for (std::size_t m = from; m < to; ++m) {
        const double c = std::cos(w * static_cast<double>(m)), s = std::sin(w * static_cast<double>(m)), v = y[m];
        cc += c * c;
        ss += s * s;
        cs += c * s;
        yc += v * c;
        ys += v * s;
        yy += v * v;
    }
    const double det = cc * ss - cs * cs;
    const double a = det != 0 ? (yc * ss - ys * cs) / det : 0.0;
    const double b = det != 0 ? (ys * cc - yc * cs) / det : 0.0;
    // A second pass over the samples, because subtracting the fitted power from yy would lose a
    // residual 100 dB down among the rounding errors of two nearly equal sums.
    double res = 0;
    for (std::size_t m = from; m < to; ++m) {
        const double e = y[m] - a * std::cos(w * static_cast<double>(m)) - b * std::sin(w * static_cast<double>(m));
        res += e * e;
    }
    const double n = static_cast<double>(to - from);
    // Mean power of a sine is half its squared amplitude: 0.5 * 0.5 / 2 = 0.125.
    const double tonePower = kAmplitude * kAmplitude / 2;
    return {std::sqrt(a * a + b * b) / kAmplitude, res / n / tonePower, yy / n / tonePower};
}

// Takes a power ratio, so callers double the result for an amplitude gain: a gain of 0.5 gives
// -3.01, doubled -6.02 dB. The floor turns silence into -300 dB instead of minus infinity.
double dB(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// Builds a fresh mono converter per tone, so no filter state leaks between measurements.
Fit measure(const Kind& kind, double inRate, double f, double seconds = kSeconds) {
    auto c = make(kind, inRate, 1);
    return fitTone(convert(*c, tone(f, inRate, seconds), 1), f);
}

void quality(const Kind& kind, double inRate) {
    // Pass band: gain from 20 Hz to 20 kHz.
    double lo = 1e9, hi = -1e9, lo18 = 1e9, hi18 = -1e9;
    std::vector<double> freqs{20, 50, 100, 200, 500};
    for (double f = 1000; f <= 20000; f += 500) freqs.push_back(f);
    for (const double f : freqs) {
        const double g = 2 * dB(measure(kind, inRate, f).gain);
        lo = std::min(lo, g);
        hi = std::max(hi, g);
        if (f <= 18000) {
            lo18 = std::min(lo18, g);
            hi18 = std::max(hi18, g);
        }
    }
    const double at20k = 2 * dB(measure(kind, inRate, 20000).gain);
    // Zero means not reached yet, and keeps only the first crossing. It is also what gets printed
    // if the gain never falls that far within the sweep.
    double edge01 = 0, edge3 = 0;
    // Stops below both Nyquist frequencies; for 44.1 kHz input the last tone is 22 kHz.
    for (double f = 10000; f < 24000 && f < inRate / 2; f += 100) {
        const double g = 2 * dB(measure(kind, inRate, f).gain);
        if (edge01 == 0 && g < -0.1) edge01 = f;
        if (edge3 == 0 && g < -3.0) edge3 = f;
    }

    // Above the output Nyquist frequency: downsampling folds input tones there back into the band
    // (everything that comes out is alias); upsampling leaves images of in-band tones there
    // (everything the fitted tone does not explain).
    double worstAll = -1e9, worstAudible = -1e9;
    if (inRate > kOutRate) {
        // A tone at f folds to 48000 - f: 24125 Hz lands on 23875 Hz. The offset of 125 keeps the
        // sweep off 24 kHz itself, where tone and alias coincide.
        for (double f = 24000 + 125; f < inRate / 2 - 100; f += 250) {
            // Uses total, not residual: sampled at 48 kHz, a 30 kHz sine matches its 18 kHz alias,
            // so the fit would explain away the very alias being measured.
            const double level = dB(measure(kind, inRate, f).total);
            worstAll = std::max(worstAll, level);
            if (f >= 28000) worstAudible = std::max(worstAudible, level);  // alias at or below 20 kHz
        }
    } else {
        for (double f = 1000; f <= 20000; f += 500)
            worstAll = std::max(worstAll, dB(measure(kind, inRate, f).residual));
    }

    const Fit sine = measure(kind, inRate, 1000.0, 2.0);
    std::printf(
        "  %-22s ripple to 20 kHz %.4f dB (%+.4f .. %+.4f), to 18 kHz %.4f dB  at 20 kHz %+.3f dB  "
        "-0.1 dB at %.1f kHz  -3 dB at %.1f kHz\n",
        kind.name, hi - lo, lo, hi, hi18 - lo18, at20k, edge01 / 1000, edge3 / 1000);
    if (inRate > kOutRate)
        std::printf(
            "  %-22s aliases: worst %.1f dB (tones 24 kHz .. Nyquist), %.1f dB (tones >= 28 kHz, alias <= 20 kHz)\n",
            "", worstAll, worstAudible);
    else std::printf("  %-22s images and spurs: worst %.1f dB (tones 1 .. 20 kHz)\n", "", worstAll);
    // The residual is relative to the input tone; dividing by the squared gain refers it to the
    // tone that came out. A residual of 1e-10 at unity gain prints as 100 dB.
    std::printf("  %-22s 1 kHz sine at -6 dBFS: SNR %.1f dB\n", "", -dB(sine.residual / (sine.gain * sine.gain)));
}

// --- speed ---------------------------------------------------------------------------------

double secondsFor(const Kind& kind, double inRate, int channels, const std::vector<float>& input, int reps) {
    // Construction and reset() stay outside the timed span, so only conversion is measured.
    auto c = make(kind, inRate, channels);
    std::vector<float> out;
    // Room for far more than one chunk's output; clear() keeps the capacity, so the timed loop
    // does not reallocate.
    out.reserve(65536 * static_cast<std::size_t>(channels));
    double best = 1e9;
    const std::size_t frames = input.size() / static_cast<std::size_t>(channels);
    for (int r = 0; r < reps; ++r) {
        c->reset();
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < frames; at += kChunk) {
            out.clear();  // the engine cuts packets and compacts after every read
            c->process(input.data() + at * static_cast<std::size_t>(channels), std::min(kChunk, frames - at), out);
        }
        // Other load can only lengthen a run, so the shortest is the closest to the true cost.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Returns whether the vector-kernel converter beat SINC_MEDIUM_QUALITY; the other two timings are
// only printed. In the ratios 2.00x means twice the time: 100 ms against 50 ms.
bool speed(double inRate, int channels) {
    constexpr double kAudioSeconds = 10.0;
    // The fixed seed gives every contender, and every run of the program, the same noise.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> input(static_cast<std::size_t>(inRate * kAudioSeconds) * static_cast<std::size_t>(channels));
    for (auto& x : input) x = dist(rng);

    const double ours = secondsFor(kOurs, inRate, channels, input, 5);
    const double plain = secondsFor(kOursPlain, inRate, channels, input, 3);
    const double medium = secondsFor(kMedium, inRate, channels, input, 3);
    const double best = secondsFor(kBest, inRate, channels, input, 2);
    std::printf(
        "  %2d ch: tidewarden %7.1f ms (%5.0fx real time) | plain loop %.2fx slower | "
        "SINC_MEDIUM %.2fx slower | SINC_BEST %.2fx slower\n",
        channels, ours * 1000, kAudioSeconds / ours, plain / ours, medium / ours, best / ours);
    return ours < medium;
}

}  // namespace

int main() {
    // 44.1 kHz exercises the upsampling branch of quality(), the other two the alias branch.
    const double rates[] = {44100.0, 88200.0, 96000.0};
    std::printf("Resampler quality (mono tone of amplitude 0.5, %.1f s per tone, edges of %zu frames left out)\n",
                kSeconds, kEdge);
    for (const double inRate : rates) {
        std::printf("%.0f -> 48000 Hz\n", inRate);
        for (const Kind* kind : {&kOurs, &kMedium, &kBest}) quality(*kind, inRate);
    }
    std::printf(
        "\nResampler speed (10 s of noise in %zu-frame chunks, best of several runs; ratios are times "
        "against tidewarden in this run)\n",
        kChunk);
    bool met = true;
    for (const double inRate : rates) {
        std::printf("%.0f -> 48000 Hz\n", inRate);
        for (const int channels : {2, 6, 12}) {
            const bool faster = speed(inRate, channels);
            // 6 and 12 channels are reported but do not decide the target.
            if (channels == 2) met = met && faster;
        }
    }
    std::printf("\ntarget (stereo faster than SINC_MEDIUM_QUALITY at 44.1, 88.2 and 96 kHz): %s\n",
                met ? "met" : "NOT met");
    // A missed target shows only in the text; the exit code stays 0.
    return 0;
}
