#include "cli/InputCapture.h"

#include "audio/RingWriter.h"

#include <pthread.h>

#include <algorithm>

namespace tidewarden::cli {
namespace {

using Clock = std::chrono::steady_clock;

// While the input records, the watch thread looks at its recorder this often.
constexpr auto kRecordingCheck = std::chrono::milliseconds(50);

// On the capture thread: the block goes into the ring as a host block would.
void writeToRing(void* ring, const float* const* channels, std::size_t numChannels, std::size_t numFrames) {
    audio::pushPlanar(*static_cast<audio::AudioRing*>(ring), channels, numChannels, numFrames);
}

}  // namespace

std::optional<std::vector<audio::SoundSource>> listInputSources(std::string* error) {
    std::vector<audio::SoundSource> sources;
    audio::SoundServerFailure failure;
    if (!audio::listSoundSources(sources, failure)) {
        *error = "no sound server answers (" + failure.reason + ")";
        return std::nullopt;
    }
    return sources;
}

InputCapture::InputCapture(audio::AudioRing& ring, audio::SoundRecorder::Format format, std::uint8_t layout,
                           Options options)
    : ring_(ring), format_(std::move(format)), layout_(layout), options_(options) {}

std::unique_ptr<InputCapture> InputCapture::open(audio::AudioRing& ring, const std::string& device,
                                                 std::uint32_t sampleRate, std::size_t channels, std::uint8_t layout,
                                                 std::string* error, Options options) {
    audio::SoundRecorder::Format format;
    format.source = device;
    format.streamName = "shared input";
    format.sampleRate = sampleRate;
    format.channels = channels;
    format.blockFrames = kBlockFrames;
    std::unique_ptr<InputCapture> capture(new InputCapture(ring, format, layout, options));
    audio::SoundServerFailure failure;
    capture->recorder_ = audio::SoundRecorder::open(format, writeToRing, &ring, failure, &capture->stopping_);
    if (!capture->recorder_) {
        *error =
            "the audio input " + device + " cannot be opened (" + failure.reason + "); --input list shows the inputs";
        return nullptr;
    }
    return capture;
}

InputCapture::~InputCapture() { stop(); }

void InputCapture::start() {
    if (watcher_.joinable() || stopping_.load()) return;
    ring_.setFormat(format_.channels, layout_);
    recorder_->start();
    watcher_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tw-input-watch");  // for top -H and profilers
        watch();
    });
}

void InputCapture::stop() {
    {
        const std::lock_guard guard(wakeLock);
        stopping_.store(true);
    }
    wake.notify_all();
    if (watcher_.joinable()) watcher_.join();
    recorder_.reset();  // stops its thread: nothing writes the ring after this
}

InputCapture::Status InputCapture::status() const {
    const std::lock_guard guard(statusLock);
    return status_;
}

void InputCapture::setStatus(bool recording, const std::string& reason) {
    const std::lock_guard guard(statusLock);
    if (status_.recording == recording && status_.reason == reason) return;
    status_.recording = recording;
    status_.reason = reason;
    ++status_.changes;
}

// The watch thread: waits while the input records; once it is gone, writes silence at the block
// pace and opens the input again every lookAgainEvery until it is back.
void InputCapture::watch() {
    const double rate = format_.sampleRate;
    Clock::time_point silenceFrom{}, nextLook{};
    std::uint64_t silenceFrames = 0;
    std::unique_lock lock(wakeLock);
    while (!stopping_.load()) {
        const auto now = Clock::now();
        if (recorder_ != nullptr) {
            if (!recorder_->failed()) {
                wake.wait_for(lock, kRecordingCheck);
                continue;
            }
            // Its thread has ended: from here on this thread is the ring's one producer.
            recorder_.reset();
            setStatus(false, "Reading the input failed (the input went away)");
            silenceFrom = now;
            silenceFrames = 0;
            nextLook = now + options_.lookAgainEvery;
        }
        // The silent blocks due by now; held up for more than a second (a suspended machine, a
        // slow sound server), counted from now instead of sent in a burst.
        const double due = std::chrono::duration<double>(now - silenceFrom).count() * rate;
        if (due > static_cast<double>(silenceFrames) + rate) {
            silenceFrom = now;
            silenceFrames = 0;
        }
        while (static_cast<double>(silenceFrames + kBlockFrames) <= due) {
            audio::pushSilence(ring_, format_.channels, kBlockFrames);
            silenceFrames += kBlockFrames;
        }
        if (now >= nextLook) {
            lock.unlock();  // opening may wait for the server; stop() cancels the wait
            audio::SoundServerFailure failure;
            auto again = audio::SoundRecorder::open(format_, writeToRing, &ring_, failure, &stopping_);
            lock.lock();
            if (again != nullptr && !stopping_.load()) {
                recorder_ = std::move(again);
                recorder_->start();
                setStatus(true, {});
                continue;
            }
            setStatus(false, failure.text());
            nextLook = Clock::now() + options_.lookAgainEvery;
        }
        const auto nextBlock = silenceFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                 static_cast<double>(silenceFrames + kBlockFrames) / rate));
        wake.wait_until(lock, std::min(nextBlock, nextLook));
    }
}

}  // namespace tidewarden::cli
