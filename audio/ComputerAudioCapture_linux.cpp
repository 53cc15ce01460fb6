#include "audio/ComputerAudioCapture.h"

#include "audio/SoundServer.h"

#include <atomic>

namespace tidewarden {
namespace {

constexpr std::size_t kBlockFrames = 480;  // 10 ms at 48 kHz, like a host's block

}  // namespace

struct ComputerAudioCapture::Impl {
    Callback callback;
    void* context;
    std::unique_ptr<SoundRecorder> recorder;  // while started; replaced by the next start
    std::atomic<double> rate{48000.0};

    // On the capture thread: the recorder's planar stereo block, as left and right.
    static void forward(void* self, const float* const* channels, std::size_t, std::size_t numFrames) {
        const auto* impl = static_cast<const Impl*>(self);
        impl->callback(impl->context, channels[0], channels[1], static_cast<int>(numFrames));
    }
};

bool ComputerAudioCapture::isSupported() { return soundServerAnswers(); }

ComputerAudioCapture::ComputerAudioCapture(Callback callback, void* context) : impl(new Impl{callback, context, {}}) {}

ComputerAudioCapture::~ComputerAudioCapture() { stop(); }

bool ComputerAudioCapture::start(std::string& error) {
    if (isRunning()) return true;
    stop();  // a capture whose thread ended on an error is closed before the new one opens
    // The stream runs at the output's own rate: the server then only copies, and sampleRate()
    // tells the consumer which rate to resample from.
    OutputMonitor monitor;
    SoundServerFailure failure;
    if (!findOutputMonitor(monitor, failure)) {
        error = failure.text();
        return false;
    }
    SoundRecorder::Format format;
    format.source = monitor.source;
    format.streamName = "computer audio";
    format.sampleRate = monitor.sampleRate;
    format.channels = 2;
    format.blockFrames = kBlockFrames;
    auto recorder = SoundRecorder::open(format, &Impl::forward, impl.get(), failure);
    if (!recorder) {
        error = failure.text();
        return false;
    }
    impl->rate.store(monitor.sampleRate);
    impl->recorder = std::move(recorder);
    impl->recorder->start();
    return true;
}

void ComputerAudioCapture::stop() { impl->recorder.reset(); }

bool ComputerAudioCapture::isRunning() const { return impl->recorder && !impl->recorder->failed(); }

double ComputerAudioCapture::sampleRate() const { return impl->rate.load(); }

}  // namespace tidewarden
