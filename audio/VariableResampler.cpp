/*
 * Wraps one libsamplerate converter, made in the constructor and freed in the destructor.
 * process() describes each call's buffers in an SRC_DATA and reports what was taken and written.
 */
#include "audio/VariableResampler.h"

#include <samplerate.h>

namespace tidewarden::audio {

VariableResampler::VariableResampler(std::size_t channels, Quality quality) : channels_(channels) {
    int error = 0;
    if (channels > 0 && channels <= 64)
        state_ = src_new(quality == Quality::sinc ? SRC_SINC_MEDIUM_QUALITY : SRC_LINEAR, static_cast<int>(channels),
                         &error);
}

VariableResampler::~VariableResampler() {
    if (state_ != nullptr) src_delete(state_);
}

void VariableResampler::reset() noexcept {
    if (state_ != nullptr) src_reset(state_);
}

VariableResampler::Step VariableResampler::process(const float* in, std::size_t inFrames, float* out,
                                                   std::size_t outFrames, double speed, bool endOfInput) noexcept {
    Step step;
    // Written as !(speed > 0.0) so that NaN is turned away along with zero and negative speeds.
    if (state_ == nullptr || !(speed > 0.0) || outFrames == 0) return step;
    static const float kNothing[64] = {};
    SRC_DATA data{};
    // A call without input may pass a null pointer; libsamplerate still gets a real one.
    data.data_in = inFrames > 0 ? in : kNothing;
    data.input_frames = static_cast<long>(inFrames);
    data.data_out = out;
    data.output_frames = static_cast<long>(outFrames);
    data.end_of_input = endOfInput ? 1 : 0;
    // The library's ratio is output per input, the inverse of speed: 1.25 becomes 0.8.
    data.src_ratio = 1.0 / speed;
    if (src_process(state_, &data) != 0) return step;
    step.used = static_cast<std::size_t>(data.input_frames_used);
    step.produced = static_cast<std::size_t>(data.output_frames_gen);
    return step;
}

}  // namespace tidewarden::audio
