#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tidewarden::audio {

// Converts interleaved float frames (any channel count, 1 to 12 in practice) from the source
// rate to the stream rate with a windowed-sinc interpolator: 257 Kaiser-windowed phases of 64 taps,
// interpolated linearly between neighbouring phases. Equal rates pass the samples through bit for
// bit.
//
// Timeline: 31 zero frames precede the first real input frame, so the filter's centre tap of
// output frame m falls on input time m * ratio (counted from the first real frame): no time shift.
// An output frame is emitted once the newest input frame its taps reach has arrived, so 32 to 33
// input frames are held back.
//
// Used only on the stream server's queue; no internal locking. Everything is allocated by the
// constructor: process() never allocates, except when `out` lacks the capacity for what it appends
// (reserve maxOutputFrames() frames per call to rule that out).
class MultichannelResampler {
public:
    static constexpr int kPhases = 256;     // phase steps between two input frames
    static constexpr int kTaps = 64;        // taps per phase
    static constexpr int kLeadFrames = 31;  // zero frames before the first real input frame

    MultichannelResampler(double inRate, double outRate, int channels);

    // Forgets all history and restarts the timeline, as if newly constructed.
    void reset();

    // Consumes numFrames interleaved frames and appends every output frame that can now be computed
    // to `out` (interleaved, `channels` floats per frame). `out` is only appended to, never cleared.
    void process(const float* frames, std::size_t numFrames, std::vector<float>& out);

    // Upper bound of the frames one process() call with numFrames input frames can append.
    std::size_t maxOutputFrames(std::size_t numFrames) const noexcept;

    // Routes every output frame through the plain per-channel loop instead of the vectorised
    // kernels for 2 and for 8 or more channels. Both give bit-identical output; this exists so
    // that tests and the benchmark can hold the kernels against the plain loop.
    void setPlainKernelOnly(bool on) noexcept { plainOnly = on; }

    const double inRate;
    const double outRate;
    const int channels;
    const bool passthrough;  // |inRate - outRate| < 1e-6: samples are copied unchanged
    const double ratio;      // input frames per output frame

    // Filter coefficients, phase-major: phase p (fraction p / 256), tap k at [p * 64 + k].
    // Empty when passing through.
    const std::vector<float>& coefficients() const noexcept { return table; }
    // Input frames kept for output frames still to come (including the leading zero frames).
    std::size_t historyFrames() const noexcept;
    // Output frames produced since construction or reset().
    std::uint64_t producedFrames() const noexcept { return produced; }
    // Absolute input frame number of the oldest frame in history (the zero frames are 0 to 30).
    std::int64_t historyStartFrame() const noexcept { return historyStart; }

private:
    // Interpolates the coefficients of output frame m into c; returns its first input frame.
    const float* prepare(std::uint64_t m, float* c) const noexcept;
    // Compute output frames from, from + 1, ... (count of them) into dst; their taps lie in history.
    void renderPlain(std::uint64_t from, std::size_t count, float* dst) const noexcept;
    void renderStereo(std::uint64_t from, std::size_t count, float* dst) const noexcept;
    void renderWide(std::uint64_t from, std::size_t count, float* dst) const noexcept;
    // Number of output frames whose taps the frames in history cover now.
    std::size_t readyFrames() const noexcept;
    void trim();

    std::vector<float> table;
    std::vector<float> history;
    std::uint64_t produced = 0;
    std::int64_t historyStart = 0;
    bool plainOnly = false;
};

}  // namespace tidewarden::audio
