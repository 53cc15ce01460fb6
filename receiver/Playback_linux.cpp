#include "receiver/Playback.h"

#include "audio/SoundServerConnection.h"
#include "audio/SoundServerStream.h"
#include "audio/StreamRate.h"
#include "base/ThreadName.h"
#include "base/ThreadPriority.h"

#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tidewarden::receiver {
namespace {

constexpr double kWriteSeconds = 0.01;  // one write to the device: 10 ms
// Real-time priority for the device thread, below the sound servers' own (PulseAudio asks for 5,
// PipeWire for more): it feeds them and must not hold them up, but it must wake on time while the
// computer is busy with ordinary work, or the server's short buffer runs dry and what plays slips
// off its schedule.
constexpr int kDeviceThreadPriority = 4;

}  // namespace

std::unique_ptr<Playback> Playback::open(std::string* error, double latencySeconds) {
    // A short-lived connection answers whether a server is there before anything is received.
    const auto spec = audio::floatSampleSpec(audio::kStreamRate, 2);
    int code = 0;
    pa_simple* probe = pa_simple_new(nullptr, audio::kSoundServerClientName, PA_STREAM_PLAYBACK, nullptr, "probe",
                                     &spec, nullptr, nullptr, &code);
    if (probe == nullptr) {
        *error = "no sound server answers for playback (" + audio::soundServerReason(code) + ")";
        return nullptr;
    }
    pa_simple_free(probe);
    // The device stream starts now, in the usual shape, so a device that is slow to start is
    // running by the time the first audio arrives; a different first format restarts it.
    std::unique_ptr<Playback> playback(new Playback(latencySeconds));
    if (!playback->configure(audio::kStreamRate, 2, error)) return nullptr;
    return playback;
}

Playback::~Playback() { stopThread(false); }

double Playback::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

bool Playback::configure(std::uint32_t sampleRate, std::uint16_t channels, std::string* error) {
    if (!audio::streamShapeValid(sampleRate, channels)) {
        *error = "the stream's format cannot be played on this computer";
        return false;
    }
    if (thread_.joinable() && buffer_ && sampleRate == buffer_->sampleRate() && channels == buffer_->channels())
        return true;
    stopThread(false);
    if (buffer_) {
        const auto stats = buffer_->stats();
        earlierUnderruns_ += stats.underruns;
        earlierOverruns_ += stats.overruns;
        earlierWorst_ = std::max(earlierWorst_, stats.worstScheduleError);
    }
    audio::PlayoutBuffer::Settings settings;
    settings.sampleRate = sampleRate;
    settings.channels = channels;
    settings.targetSeconds = latency_;
    buffer_ = std::make_unique<audio::PlayoutBuffer>(settings);
    if (!buffer_->valid()) {
        buffer_.reset();
        *error = "the stream's format cannot be played on this computer";
        return false;
    }
    stopping_.store(false);
    draining_.store(false);
    failed_.store(false);
    failure_.clear();
    thread_ = std::thread([this, sampleRate, channels] {
        base::nameThisThread("tw-player");
        run(sampleRate, channels);
    });
    return true;
}

bool Playback::push(const float* interleaved, std::size_t frames, std::string* error) {
    if (failed_.load(std::memory_order_acquire)) {
        *error = failure_;
        return false;
    }
    if (buffer_) {
        lastPush_ = buffer_->pushedFrames();
        buffer_->push(interleaved, frames, now());
    }
    return true;
}

void Playback::scheduleLastPush(std::chrono::steady_clock::time_point playAt) {
    if (buffer_) buffer_->schedule(lastPush_, std::chrono::duration<double>(playAt - epoch_).count());
}

std::optional<Playback::ScheduleError> Playback::scheduleError() const {
    if (!buffer_) return std::nullopt;
    const auto stats = buffer_->stats();
    if (!stats.scheduled) return std::nullopt;
    return ScheduleError{stats.scheduleError, std::max(earlierWorst_, stats.worstScheduleError)};
}

void Playback::streamResumed() {
    if (buffer_) buffer_->resume();
}

void Playback::finish() { stopThread(true); }

void Playback::stopThread(bool drain) {
    if (!thread_.joinable()) return;
    if (drain) buffer_->finish();
    draining_.store(drain, std::memory_order_release);
    stopping_.store(true, std::memory_order_release);
    thread_.join();
}

std::string Playback::summary() const {
    std::uint64_t underruns = earlierUnderruns_, overruns = earlierOverruns_;
    long ppm = 0;
    if (buffer_) {
        const auto stats = buffer_->stats();
        underruns += stats.underruns;
        overruns += stats.overruns;
        ppm = std::lround(stats.drift * 1e6);
    }
    return "played: " + std::to_string(underruns) + " underruns, " + std::to_string(overruns) +
           " overruns, clock drift " + (ppm >= 0 ? "+" : "") + std::to_string(ppm) + " ppm";
}

// The device thread: the only one that talks to the sound server. pa_simple_write blocks until the
// server has room, which paces this loop by the device clock. Between the server's calls it only
// renders from the buffer: no lock, allocation or log of ours.
void Playback::run(std::uint32_t sampleRate, std::uint16_t channels) {
    const auto spec = audio::floatSampleSpec(sampleRate, channels);
    const std::size_t writeFrames = static_cast<std::size_t>(std::lround(sampleRate * kWriteSeconds));
    // Keep the server's own buffer short (three writes) so the player's buffer is what sets the
    // latency.
    const auto attr = audio::playbackBufferAttr(writeFrames * channels * 3 * sizeof(float));
    int code = 0;
    // Before the connection: the sound library's own thread, which carries our writes to the
    // server, is started by it and inherits the priority. Without the right to it, both run as
    // ordinary threads.
    base::requestRealtimeScheduling(kDeviceThreadPriority);
    // The stream's channels come in WAV order (L R C LFE, then pairs).
    const auto map = audio::wavChannelMap(channels);
    // The simple API's own connection and blocking writes: a write returns when the server has room,
    // which paces this thread by the device clock, and its latency report is what the buffer steers by.
    pa_simple* stream = pa_simple_new(nullptr, audio::kSoundServerClientName, PA_STREAM_PLAYBACK, nullptr,
                                      "received audio", &spec, &map, &attr, &code);
    if (stream == nullptr) {
        failure_ = "the sound server refused the playback stream (" + audio::soundServerReason(code) + ")";
        failed_.store(true, std::memory_order_release);
        return;
    }
    audio::PlayoutBuffer& buffer = *buffer_;
    std::vector<float> block(writeFrames * channels);
    bool drain = false;
    for (;;) {
        if (stopping_.load(std::memory_order_acquire)) {
            drain = draining_.load(std::memory_order_acquire);
            if (!drain || buffer.finished()) break;
        }
        // What the server still holds of earlier writes (its buffer and the device's latency).
        const pa_usec_t held = pa_simple_get_latency(stream, &code);
        const double device = held == static_cast<pa_usec_t>(-1) ? 0.0 : static_cast<double>(held) / 1e6;
        buffer.render(block.data(), writeFrames, device, now());
        if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &code) < 0) {
            failure_ = "playback failed (" + audio::soundServerReason(code) + ")";
            failed_.store(true, std::memory_order_release);
            drain = false;
            break;
        }
    }
    if (drain) pa_simple_drain(stream, &code);
    pa_simple_free(stream);
}

}  // namespace tidewarden::receiver
