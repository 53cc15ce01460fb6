#pragma once

#include <cstddef>

typedef struct SRC_STATE_tag SRC_STATE;

namespace tidewarden::audio {

// Interleaved float frames through libsamplerate at a speed that may change from call to call:
// libsamplerate glides from the previous call's ratio to the new one across a call's output, so a
// change is never a step. Speed is input frames per output frame (1.0002: consume 0.02 % faster).
//
// Everything is allocated by the constructor; process() and reset() never allocate or lock, so
// the thread that plays can call them.
class VariableResampler {
public:
    enum class Quality {
        sinc,    // band-limited (libsamplerate's medium sinc): what is played
        linear,  // linear interpolation: cheap, for simulations that only count frames
    };

    VariableResampler(std::size_t channels, Quality quality);
    ~VariableResampler();
    VariableResampler(const VariableResampler&) = delete;
    VariableResampler& operator=(const VariableResampler&) = delete;

    // False when libsamplerate refused the channel count; process() then produces nothing.
    bool valid() const noexcept { return state_ != nullptr; }
    std::size_t channels() const noexcept { return channels_; }

    // Forgets the history (the next output starts from silence before the next input).
    void reset() noexcept;

    struct Step {
        std::size_t used = 0;      // input frames taken
        std::size_t produced = 0;  // output frames written
    };
    // Takes up to inFrames frames from in and writes up to outFrames frames to out. The last
    // frames of input stay inside until more arrives, unless endOfInput says none will.
    Step process(const float* in, std::size_t inFrames, float* out, std::size_t outFrames, double speed,
                 bool endOfInput) noexcept;

private:
    std::size_t channels_;
    SRC_STATE* state_ = nullptr;
};

}  // namespace tidewarden::audio
