#include "cli/InputCapture.h"

#include "audio/RingWriter.h"

namespace tidewarden::cli {
namespace {

// On the capture thread: the block goes into the ring as a host block would.
void writeToRing(void* ring, const float* const* channels, std::size_t numChannels, std::size_t numFrames) {
    pushPlanar(*static_cast<AudioRing*>(ring), channels, numChannels, numFrames);
}

}  // namespace

std::optional<std::vector<InputSourceInfo>> listInputSources(std::string* error) {
    std::vector<SoundSource> sources;
    SoundServerFailure failure;
    if (!listSoundSources(sources, failure)) {
        *error = "no sound server answers (" + failure.reason + ")";
        return std::nullopt;
    }
    return sources;
}

std::unique_ptr<InputCapture> InputCapture::open(AudioRing& ring, const std::string& device, std::uint32_t sampleRate,
                                                 std::size_t channels, std::uint8_t layout, std::string* error) {
    SoundRecorder::Format format;
    format.source = device;
    format.streamName = "shared input";
    format.sampleRate = sampleRate;
    format.channels = channels;
    format.blockFrames = kBlockFrames;
    SoundServerFailure failure;
    auto recorder = SoundRecorder::open(format, writeToRing, &ring, failure);
    if (!recorder) {
        *error = "the audio input " + device + " cannot be opened (" + failure.reason + "); --input list shows the inputs";
        return nullptr;
    }
    std::unique_ptr<InputCapture> capture(new InputCapture(ring, channels, layout));
    capture->recorder_ = std::move(recorder);
    return capture;
}

void InputCapture::start() {
    ring_.setFormat(channels_, layout_);
    recorder_->start();
}

}  // namespace tidewarden::cli
